#include "io/ufile.h"

#include <algorithm>
#include <cerrno>
#include <nlohmann/json.hpp>

#include "engine/files.h"
#include "engine/json_reader.h"
#include "util/byte_array.h"
#include "util/eutil.h"
#include "util/guarded_call.h"

namespace dlaunch {

namespace {

std::span<const uint8_t> as_bytes(std::string_view s) {
    return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

std::string join(const std::string& dir, const std::string& name) {
    // An empty folder yields the bare name, so the result stays relative and does not turn into a
    // path from the root.
    if (dir.empty() || dir.ends_with('/') || dir.ends_with('\\')) return dir + name;
    return dir + "/" + name;
}

// The index after the UTF-8 character at i, so "?" stands for one character, not one byte.
size_t next_char(std::string_view s, size_t i) {
    // UTF-8 continuation bytes have the form 10xxxxxx and are skipped: for the two bytes C3 A9 at
    // index 0 the result is 2.
    ++i;
    while (i < s.size() && (static_cast<uint8_t>(s[i]) & 0xC0) == 0x80) ++i;
    return i;
}

// File-name patterns: "*" matches any run of characters, "?" exactly one, all else itself.
bool wildcard_match(std::string_view pattern, std::string_view name) {
    size_t p = 0, n = 0;
    // star is the index of the last "*" in the pattern, and resume is how far into the name it has
    // matched. For "*.json" against "a.b.json", the first dot matches but "b" is not "j", so the
    // star takes more characters until resume is 3 and ".json" fits the rest. Going back to the
    // last star is enough; earlier ones never need to be retried.
    size_t star = std::string_view::npos, resume = 0;
    while (n < name.size()) {
        if (p < pattern.size() && pattern[p] == '*') {
            star = p++;
            resume = n;
        } else if (p < pattern.size() && pattern[p] == '?') {
            ++p;
            n = next_char(name, n);
        } else if (p < pattern.size() && pattern[p] == name[n]) {
            ++p;
            ++n;
        } else if (star != std::string_view::npos) {
            // Let the last "*" take one more character and try again from there.
            p = star + 1;
            resume = next_char(name, resume);
            n = resume;
        } else {
            return false;
        }
    }
    while (p < pattern.size() && pattern[p] == '*') ++p;
    // The name is used up, so pattern left over beyond trailing stars would need characters that
    // are not there.
    return p == pattern.size();
}

struct Listed {
    std::string name;
    std::string path;
};

// Files first, then each sub-folder's files when `child`, in the backend's order.
void walk(engine::FileBackend& fs, const std::string& dir, bool child, std::vector<Listed>& out) {
    std::vector<std::string> subs;
    for (engine::DirEntry& e : fs.list(dir)) {
        // Joined before the name is moved from below.
        std::string path = join(dir, e.name);
        if (!e.is_dir)
            out.push_back({std::move(e.name), std::move(path)});
        else if (child)
            subs.push_back(std::move(path));
    }
    for (const std::string& sub : subs) walk(fs, sub, child, out);
}

void append_reversed(const std::vector<const Listed*>& found, std::vector<std::string>& ret) {
    // Counts down with an unsigned index; the test comes before the decrement takes effect in the
    // body, so an empty list runs no pass. Files walked as a, b, sub/c come out as sub/c, b, a.
    for (size_t i = found.size(); i-- > 0;) {
        std::string p = found[i]->path;
        std::replace(p.begin(), p.end(), '\\', '/');
        ret.push_back(std::move(p));
    }
}

}  // namespace

bool Ufile::Exists(const std::string& path) {
    return engine::files().is_file(path);
}

void Ufile::Delete(const std::string& path) {
    engine::files().remove_file(path);
}

void Ufile::del(const std::string& file) {
    auto& fs = engine::files();
    // A missing file is passed over silently here, while Delete hands the path to the backend
    // unchecked.
    if (fs.is_file(file)) fs.remove_file(file);
}

void Ufile::Move(const std::string& sourceFileName, const std::string& destFileName) {
    // The rename replaces the destination in one step, so a move that fails (a missing source)
    // never costs the file already there.
    auto& fs = engine::files();
    try {
        fs.rename(sourceFileName, destFileName);
        return;
    } catch (const engine::FileError& e) {
        // Only a rename across file systems falls through to the copy; any other failure goes to
        // the caller.
        if (e.code() != EXDEV) throw;
    }
    // Another file system (a data folder on a card, a tmpfs): a rename cannot cross it, so the
    // bytes are copied beside the destination first and renamed into place there, and the
    // source goes last, once the destination holds the whole file.
    const std::string tmp = engine::unique_temp_path(destFileName);
    try {
        fs.copy(sourceFileName, tmp);
        fs.rename(tmp, destFileName);
    } catch (const engine::FileError&) {
        try {
            if (fs.is_file(tmp)) fs.remove_file(tmp);
        } catch (const std::exception&) {
            // The copy's failure is the one the caller needs to see.
        }
        throw;
    }
    // If this throws, the destination is already complete and the source is still there, so the
    // caller sees a failure with both files present.
    fs.remove_file(sourceFileName);
}

void Ufile::Copy(const std::string& sourceFileName, const std::string& destFileName) {
    engine::files().copy(sourceFileName, destFileName);
}

void Ufile::WriteAllText(const std::string& path, std::string_view text) {
    engine::files().write(path, as_bytes(text));
}

void Ufile::AppendAllText(const std::string& path, std::string_view content) {
    engine::files().append(path, as_bytes(content));
}

Bytes Ufile::ReadAllBytes(const std::string& path) {
    return engine::files().read(path);
}

void Ufile::WriteAllBytes(const std::string& path, const Bytes& bytes) {
    engine::files().write(path, bytes);
}

void Ufile::WriteAllBytes2(const std::string& path, const Bytes& b) {
    // Called for its side effect of creating the folder, which must exist before the temporary
    // file is written. It throws for a new path without a slash.
    dir_path(path);
    write_atomic(path, b);
}

void Ufile::write_atomic(const std::string& path, std::span<const uint8_t> bytes,
                         FolderSync folder) {
    // Held for the whole write, which may run on a worker while the backend is replaced.
    const std::shared_ptr<engine::FileBackend> backend = engine::files_backend();
    engine::FileBackend& fs = *backend;
    const std::string tmp = engine::unique_temp_path(path);
    bool written = false;
    try {
        // Synced before the rename: a file system may keep a rename and lose the bytes under it.
        fs.write_new_synced(tmp, bytes);
        written = true;
        fs.rename(tmp, path);
    } catch (const engine::FileError& e) {
        try {
            if (fs.is_file(tmp)) fs.remove_file(tmp);
        } catch (const std::exception&) {
            // The first failure is the one the caller needs to see.
        }
        // The temporary name means nothing to the caller; name the file it asked for.
        if (!written && e.code() != 0) throw engine::FileError("write", path, e.code());
        throw;
    }
    if (folder == FolderSync::now) fs.sync_dir(folder_of(path));
}

std::string Ufile::folder_of(const std::string& path) {
    const size_t slash = path.rfind('/');
    if (slash == std::string::npos) return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

bool Ufile::dir_path(const std::string& path) {
    auto& fs = engine::files();
    if (fs.is_file(path)) return true;
    if (path.find('/') == std::string::npos)
        throw engine::FileError("create the folder of", path, "the path has no folder part");
    const std::string folder = folder_of(path);
    if (!fs.is_dir(folder)) fs.create_dirs(folder);
    return false;
}

bool Ufile::tryCreatDirectory(const std::string& path) {
    auto& fs = engine::files();
    // True is returned only when this call had to create the folder.
    if (fs.is_dir(path)) return false;
    fs.create_dirs(path);
    return true;
}

void Ufile::dir_new(const std::string& dir) {
    auto& fs = engine::files();
    // Whatever the folder held is deleted, so the caller ends up with an empty one.
    if (fs.is_dir(dir)) fs.remove_tree(dir);
    fs.create_dirs(dir);
}

void Ufile::copy_dir(const std::string& src, std::string dst,
                     const std::vector<std::string>* ignore, bool child) {
    auto& fs = engine::files();
    // The targets below are formed by plain concatenation and rely on this slash.
    if (!dst.ends_with('/')) dst += '/';
    if (!fs.is_dir(dst)) fs.create_dirs(dst);
    // Listed once and used by both loops: this level's files are copied first, then the
    // sub-folders, each from the last entry to the first.
    const std::vector<engine::DirEntry> entries = fs.list(src);
    for (size_t i = entries.size(); i-- > 0;) {
        const engine::DirEntry& e = entries[i];
        if (e.is_dir) continue;
        const size_t dot = e.name.rfind('.');
        // The extension keeps its dot, so ignore entries must too: "a.tar.gz" gives ".gz". A name
        // without a dot gives an empty string, which an empty ignore entry would match.
        const std::string ext = dot == std::string::npos ? "" : e.name.substr(dot);
        if (ignore && std::find(ignore->begin(), ignore->end(), ext) != ignore->end()) continue;
        fs.copy(join(src, e.name), dst + e.name);
    }
    if (!child) return;
    for (size_t i = entries.size(); i-- > 0;) {
        const engine::DirEntry& e = entries[i];
        if (e.is_dir) copy_dir(join(src, e.name), dst + e.name, ignore, true);
    }
}

void Ufile::copyFiles(const std::string& src, const std::string& dst,
                      const std::vector<std::string>& filenames) {
    auto& fs = engine::files();
    if (!fs.is_dir(dst)) fs.create_dirs(dst);
    for (const std::string& name : filenames) {
        // No separator is added, so dst and src must end with one. With dst "out/" and the name
        // "a/b.txt" the target is "out/a/b.txt", and dir_path creates "out/a" for it.
        const std::string target = dst + name;
        dir_path(target);
        fs.copy(src + name, target);
    }
}

std::vector<std::string> Ufile::file_ls(const std::string& dir, const std::vector<std::string>* ext,
                                        std::vector<std::string>* ret, bool child) {
    std::vector<std::string> own;
    // With ret given, matches are appended to it and the returned copy also holds what was there
    // before, even when the folder does not exist.
    std::vector<std::string>& list = ret ? *ret : own;
    auto& fs = engine::files();
    if (!fs.is_dir(dir)) return list;

    std::vector<Listed> files;
    walk(fs, dir, child, files);

    // A single "*.*" or ".*" anywhere in the list turns filtering off, as does a null or empty
    // list. Only that unfiltered mode drops ".meta" files.
    const bool pattern_mode =
        ext && !ext->empty() && std::none_of(ext->begin(), ext->end(), [](const std::string& p) {
            return p == "*.*" || p == ".*";
        });
    std::vector<const Listed*> found;
    if (pattern_mode) {
        // Each pattern makes its own pass, so results are grouped by pattern and a file that
        // matches two patterns is listed twice.
        for (const std::string& pattern : *ext) {
            found.clear();
            for (const Listed& f : files)
                if (wildcard_match(pattern, f.name)) found.push_back(&f);
            append_reversed(found, list);
        }
    } else {
        for (const Listed& f : files)
            if (!f.path.ends_with(".meta")) found.push_back(&f);
        append_reversed(found, list);
    }
    return list;
}

ByteArray* Ufile::byte_fileRead(const std::string& f) {
    auto& fs = engine::files();
    if (!fs.is_file(f)) return nullptr;
    try {
        // Decoded before the array is touched, so a failure here leaves its contents alone. The
        // pointer returned is to Eutil's own array, which the caller must not delete.
        Bytes payload = Eutil::byte_decode(fs.read(f));
        ByteArray& shared = Eutil::byteArray();
        shared.setBytes(std::move(payload));
        return &shared;
    } catch (...) {
        Eutil::log2fileErr(f, std::current_exception());
        return nullptr;
    }
}

void Ufile::byte_fileWrite(const std::string& f, const ByteArray& bs) {
    std::span<const uint8_t> content;
    // Only the first getLength() bytes of the buffer are stored. A null source leaves the span
    // empty, and that is still encoded and written.
    if (const BytesRef& src = bs.getSource())
        content = std::span<const uint8_t>(*src).first(static_cast<size_t>(bs.getLength()));
    engine::files().write(f, Eutil::byte_encode(content));
}

std::optional<nlohmann::json> Ufile::file_decode(const Bytes& b) {
    std::optional<nlohmann::json> o;
    // The result is assigned only after read_cbor returns, so a parse that throws leaves it empty.
    call_guarded([&b, &o] { o = engine::read_cbor(b); });
    return o;
}

void Ufile::file_encode(const std::string& file, const nlohmann::json& o) {
    // Serialised first, so a value that cannot be stored leaves the old file alone.
    const Bytes bytes = nlohmann::json::to_cbor(o);
    write_atomic(file, bytes);
}

}  // namespace dlaunch
