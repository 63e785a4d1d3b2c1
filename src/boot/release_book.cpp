/*
 * Keeps the release records in the key-value store and the manifests as files named by digest. A
 * start runs from begin_start to whichever of mark_healthy and take_back_try comes first, since
 * that one closes the process-wide flag both of them test. Both find their digest again through
 * release.current, so they depend on what begin_start wrote there. A process that dies in between
 * leaves its raised try count behind, which the boot loader compares with its limit.
 */
#include "boot/release_book.h"

#include <exception>

#include "config/e_ini.h"
#include "engine/files.h"
#include "engine/key_value_store.h"
#include "io/ufile.h"
#include "util/eutil.h"
#include "util/parse_number.h"

namespace dlaunch {

namespace {

// Held in memory only: after a crash the next process begins with no open start, so it cannot
// clear the crashed one's try.
bool g_open = false;

engine::KeyValueStore& store() {
    return engine::KeyValueStore::shared();
}

// A missing key and a failed store both come back as an empty text, so callers need only one test
// for "no record".
std::string read(const std::string& key) {
    try {
        return store().get(key, "");
    } catch (const std::exception& e) {
        Eutil::log2fileErr("[release] cannot read", key, e);
        return {};
    }
}

void write(const std::string& key, const std::string& value) {
    try {
        // Storing nothing removes the key, which is how mark_healthy and take_back_try bring a try
        // count back to 0.
        if (value.empty())
            store().remove(key);
        else
            store().set(key, value);
    } catch (const std::exception& e) {
        Eutil::log2fileErr("[release] cannot record", key, value, e);
    }
}

bool is_digest(const std::string& name) {
    if (name.size() != 64) return false;
    for (const char c : name)
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    return true;
}

}  // namespace

std::string ReleaseBook::digest_of(std::span<const uint8_t> manifest) {
    return Eutil::sha256_bytes(manifest);
}

std::string ReleaseBook::name(const std::string& version, const std::string& digest) {
    return "\"" + version + "\" (" + digest.substr(0, 12) + ")";
}

std::string ReleaseBook::saved_dir() {
    return E_ini::rootData + "_releases/";
}

std::optional<Bytes> ReleaseBook::saved_manifest(const std::string& digest) {
    const std::string file = saved_dir() + digest;
    try {
        // A missing file is an ordinary answer and is not logged; only a failed read is.
        if (!engine::files().is_file(file)) return std::nullopt;
        return engine::files().read(file);
    } catch (const std::exception& e) {
        Eutil::log2fileErr("[release] cannot read the saved manifest", file, e);
        return std::nullopt;
    }
}

std::vector<std::string> ReleaseBook::saved() {
    std::vector<std::string> out;
    try {
        if (!engine::files().is_dir(saved_dir())) return out;
        for (const engine::DirEntry& e : engine::files().list(saved_dir()))
            if (!e.is_dir && is_digest(e.name)) out.push_back(e.name);
    } catch (const std::exception& e) {
        Eutil::log2fileErr("[release] cannot list the saved manifests", saved_dir(), e);
    }
    return out;
}

std::string ReleaseBook::current() {
    return read("release.current");
}

std::string ReleaseBook::good() {
    return read("release.good");
}

std::string ReleaseBook::version(const std::string& digest) {
    return read("release.version." + digest);
}

int32_t ReleaseBook::tries(const std::string& digest) {
    const std::string n = read("release.tries." + digest);
    // No count and an unreadable count both give 0, so a damaged record lets a release start
    // rather than blocking it.
    if (n.empty()) return 0;
    try {
        return parse_number::int32(n);
    } catch (const std::exception&) {
        return 0;
    }
}

bool ReleaseBook::bad(const std::string& digest) {
    return read("release.bad." + digest) == "1";
}

void ReleaseBook::mark_bad(const std::string& digest) {
    write("release.bad." + digest, "1");
}

void ReleaseBook::begin_start(const std::string& digest, const std::string& version,
                              std::span<const uint8_t> manifest) {
    const std::string file = saved_dir() + digest;
    try {
        Ufile::tryCreatDirectory(saved_dir());
        // The name is the digest of the content, so a file already there need not be written again
        // at each start.
        if (!engine::files().is_file(file)) Ufile::write_atomic(file, manifest);
    } catch (const std::exception& e) {
        // Without it this release cannot be fallen back to; it still boots.
        Eutil::log2fileErr("[release] cannot save the manifest", file, e);
    }
    write("release.current", digest);
    write("release.version." + digest, version);
    // With 2 tries stored this writes 3; if that start crashes and the limit is 3, the next boot
    // refuses the release.
    write("release.tries." + digest, std::to_string(tries(digest) + 1));
    g_open = true;
}

bool ReleaseBook::start_open() {
    return g_open;
}

std::optional<std::string> ReleaseBook::mark_healthy() {
    if (!g_open) return std::nullopt;
    // Closed before the store is consulted, so a second call returns nothing even if this one
    // finds no current release.
    g_open = false;
    const std::string d = current();
    if (d.empty()) return std::nullopt;
    // Read before release.good is overwritten below. It may be empty, which still tells the caller
    // that a start was open.
    std::string before = good();
    write("release.good", d);
    write("release.tries." + d, "");
    return before;
}

void ReleaseBook::take_back_try() {
    if (!g_open) return;
    g_open = false;
    const std::string d = current();
    if (d.empty()) return;
    const int32_t n = tries(d) - 1;
    // A count of 3 goes back to 2; 1 gives 0, which removes the key, as does the -1 that follows
    // from an unreadable count.
    write("release.tries." + d, n > 0 ? std::to_string(n) : "");
}

void ReleaseBook::forget_all() {
    try {
        engine::KeyValueStore& s = store();
        // The prefixes are spelled out because a plain "release." would also match the seq
        // records. The saved manifest files stay.
        for (const char* prefix : {"release.current", "release.good", "release.version.",
                                   "release.tries.", "release.bad."})
            for (const std::string& key : s.keys_with_prefix(prefix)) s.remove(key);
    } catch (const std::exception& e) {
        Eutil::log2fileErr("[release] cannot forget the release records", e);
    }
}

}  // namespace dlaunch
