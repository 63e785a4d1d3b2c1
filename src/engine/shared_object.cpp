#include "engine/shared_object.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <unordered_map>
#include <utility>
#include <vector>

#include "engine/elf_image.h"

namespace dlaunch::engine {

namespace {

// Successful loads through each descriptor number. dlopen answers a path that names an object
// already loaded with that object, without opening the file; a module's memory file is closed
// once it is loaded, so its number comes back for later files, and each load needs a path no
// earlier load used.
std::unordered_map<int, uint32_t>& loads_through() {
    static std::unordered_map<int, uint32_t> loads;
    return loads;
}

// /proc/self/fd/N the first time; the k-th reuse of N puts k in binary between /proc/self/ and
// fd/N, "./" for a one and "/" for a zero: a prefix-free code, so distinct counts give distinct
// paths, at most 64 characters longer, that all resolve to the same descriptor.
std::string fresh_path(int fd) {
    const uint32_t k = loads_through()[fd];
    std::string path = "/proc/self/";
    for (uint32_t bit = 0x80000000u; bit != 0; bit >>= 1)
        if (k >= bit) path += (k & bit) != 0 ? "./" : "/";
    return path + "fd/" + std::to_string(fd);
}

// Gives back the pages of the memory file that dlopen did not map (section tables, symbols and
// debug information the loader never reads): the mappings keep the file alive after its
// descriptor is closed, and with it every page written to it. The mapped pages stay: they are
// the module's code and data. Best effort; a file that cannot be punched keeps its pages.
void release_unmapped(const ModuleImage& image) {
    const std::span<const uint8_t> bytes = image.bytes();
    const auto page = static_cast<uint64_t>(::sysconf(_SC_PAGESIZE));
    std::vector<std::pair<uint64_t, uint64_t>> kept;
    for (const auto& [offset, size] : ElfImage(bytes).load_ranges())
        kept.emplace_back(offset / page * page, (offset + size + page - 1) / page * page);
    std::sort(kept.begin(), kept.end());
    uint64_t from = 0;
    const auto punch = [&](uint64_t end) {
        if (end > from)
            ::fallocate(image.fd(), FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE,
                        static_cast<off_t>(from), static_cast<off_t>(end - from));
    };
    // Whole pages only: a hole in part of a page zeroes it but keeps it.
    const uint64_t last = (bytes.size() + page - 1) / page * page;
    for (const auto& [start, end] : kept) {
        punch(std::min(start, last));
        from = std::max(from, end);
    }
    punch(last);
}

}  // namespace

const char* SharedObject::image_problem(std::span<const uint8_t> bytes) {
    switch (ElfImage(bytes).fault(host_elf_target())) {
        case ElfFault::none:
            return nullptr;
        case ElfFault::not_elf:
            return "not a shared object";
        case ElfFault::other_target:
        case ElfFault::not_shared_object:
        case ElfFault::bad_headers:
            return "not a shared object of this platform";
        case ElfFault::headers_cut:
            return "cut short: its headers end past the end of the bytes";
        case ElfFault::segment_cut:
            return "cut short: a loadable segment ends past the end of the bytes";
        case ElfFault::bad_dynamic:
            return "its dynamic table lacks what dlopen reads (string, symbol or hash table)";
    }
    return "not a shared object";
}

std::optional<SharedObject> SharedObject::open(const ModuleImage& image, int mode,
                                               std::string& error) {
    if (image.fd() < 0) {
        error = image.error();
        return std::nullopt;
    }
    const std::string path = fresh_path(image.fd());
    ::dlerror();
    void* handle = ::dlopen(path.c_str(), mode);
    if (handle == nullptr) {
        const char* why = ::dlerror();
        error = why ? why : "dlopen failed";
        return std::nullopt;
    }
    ++loads_through()[image.fd()];
    release_unmapped(image);
    return SharedObject(handle);
}

void* SharedObject::symbol(const char* name) const {
    return ::dlsym(handle_, name);
}

void SharedObject::close() {
    // The handle is nulled afterwards, so a second close() does nothing.
    if (handle_ != nullptr) ::dlclose(handle_);
    handle_ = nullptr;
}

}  // namespace dlaunch::engine
