// Ufile's lookups of packaged and cached files: a writable root first, then the packaged assets.
#include <memory>
#include <stdexcept>
#include <string>

#include "config/e_ini.h"
#include "engine/path_rules.h"
#include "engine/url_loader.h"
#include "io/ufile.h"
#include "io/ufile_item.h"
#include "util/eutil.h"

namespace dlaunch {

namespace {

// Paths from the game become paths under the roots, so one that would leave them is refused.
bool refused(const char* op, const std::string& path) {
    if (path_rules::stays_in_folder(path)) return false;
    Eutil::log2fileErr(std::string("[") + op + "] refused a path outside the roots:", path);
    return true;
}

// Shared ownership lets the callback and the queued write hold the same bytes without a copy.
BytesRef read_whole(const std::string& path) {
    return std::make_shared<Bytes>(Ufile::ReadAllBytes(path));
}

}  // namespace

void Ufile::check_load(const std::shared_ptr<Ufile_item>& file, const Fn_load_check& complete) {
    if (!file || !complete)
        throw std::invalid_argument("check_load: an entry and a callback are required");
    const std::string n = file->name + "_" + file->md5;
    const std::string dst = E_ini::rootData + n;
    Eutil::log2assert(E_ini::log > 1, "开始检测文件", dst);
    if (Exists(dst)) {
        // The file is read before the callback is entered, so a FileError leaves check_load with
        // the callback never called.
        complete(n, read_whole(dst), 0);
        return;
    }
    if (E_ini::isAndroid) {
        // Adapts the loader routine's two-argument answer to the three-argument one: null bytes
        // become code -1, others code 0.
        const Fn_load_bytes found = [complete](const std::string& path, const BytesRef& b) {
            complete(path, b, b ? 0 : -1);
        };
        android_host("check_load", dst)
            .start_routine(_load_www_ar(E_ini::rootSource + n, dst, n, found));
        return;
    }
    const std::string src = E_ini::rootSource + n;
    if (!Exists(src)) {
        complete(n, nullptr, -1);
        return;
    }
    const BytesRef b = read_whole(src);
    // Calling __copy_b directly starts the write at once: it counts in num but does not wait for
    // num_max as writeBytesAsync would. The worker reads these same bytes, so they must not be
    // changed until the write has ended.
    __copy_b(dst, b, true);
    complete(n, b, 0);
}

void Ufile::load_local(const std::string& path, const Fn_load_bytes& complete) {
    if (!complete) throw std::invalid_argument("load_local '" + path + "': a callback is required");
    // The roots are joined to the path by plain concatenation, so this test must come before
    // either full path is built.
    if (refused("load_local", path)) {
        complete(path, nullptr);
        return;
    }
    const std::string base = E_ini::rootBase + path;
    if (Exists(base)) {
        complete(path, read_whole(base));
        return;
    }
    if (E_ini::isAndroid) {
        android_host("load_local", path)
            .start_routine(_load_www_ar(E_ini::rootSource + path, base, path, complete));
        return;
    }
    // Off Android the packaged assets are plain files, cheap to read again: no copy.
    const std::string src = E_ini::rootSource + path;
    complete(path, Exists(src) ? read_whole(src) : nullptr);
}

void Ufile::read_copy(const std::string& path, const Fn_load_bytes& complete) {
    if (refused("read_copy", path)) {
        if (complete) complete(path, nullptr);
        return;
    }
    const std::string data = E_ini::rootData + path;
    // Stays null when neither root has the file, and the final call passes that on as the answer.
    BytesRef bytes;
    if (Exists(data)) {
        bytes = read_whole(data);
    } else if (E_ini::isAndroid) {
        android_host("read_copy", path)
            .start_routine(_load_www_ar(E_ini::rootSource + path, data, path, complete));
        return;
    } else if (const std::string src = E_ini::rootSource + path; Exists(src)) {
        bytes = read_whole(src);
        __copy_b(data, bytes, true);
    }
    if (complete) complete(path, bytes);
}

engine::Component::Step Ufile::_load_www_ar(const std::string& src, const std::string& dst,
                                            const std::string& path,
                                            const Fn_load_bytes& complete) {
    // The step runs repeatedly and keeps its loader between calls; the outer shared pointer makes
    // copies of the step use one loader. The first call creates it, later ones return false until
    // it is done, and the last answers and returns true.
    auto loader = std::make_shared<std::unique_ptr<engine::UrlLoader>>();
    return [src, dst, path, complete, loader]() -> bool {
        if (!*loader) {
            *loader = std::make_unique<engine::UrlLoader>(src);
            return false;
        }
        if (!(*loader)->is_done()) return false;
        BytesRef bytes = std::make_shared<Bytes>((*loader)->take_bytes());
        // Taken before the reset below destroys the loader.
        const std::string error = (*loader)->error();
        loader->reset();
        // The queue's worker creates the folder of `dst`, so the frame does no file work here.
        if (!bytes->empty()) {
            // The write counts itself here because the fetch was not counted; _copy_www_ar counts
            // at its first step and therefore passes false.
            __copy_b(dst, bytes, true);
        } else {
            Eutil::log2assert(E_ini::log > 1, "[_copy_www_real]", src, " bytesLength=0", error);
            // An empty result is answered as null and queues no write, so nothing is left at the
            // destination.
            bytes = nullptr;
        }
        if (complete) complete(path, bytes);
        return true;
    };
}

}  // namespace dlaunch
