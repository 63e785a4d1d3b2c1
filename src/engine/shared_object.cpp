#include "engine/shared_object.h"

#include <dlfcn.h>

#include <cstring>

#include "engine/elf_image.h"

namespace dlaunch::engine {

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

std::optional<SharedObject> SharedObject::open(ModuleImage& image, int mode, std::string& error) {
    if (image.fd() < 0) {
        error = image.error();
        return std::nullopt;
    }
    const std::string path = "/proc/self/fd/" + std::to_string(image.fd());
    ::dlerror();
    void* handle = ::dlopen(path.c_str(), mode);
    if (handle == nullptr) {
        const char* why = ::dlerror();
        error = why ? why : "dlopen failed";
        return std::nullopt;  // the image closes its file: a refused object is not left mapped
    }
    SharedObject so(handle, image.fd(), image.bytes());
    image.release();
    return so;
}

void* SharedObject::symbol(const char* name) const {
    return ::dlsym(handle_, name);
}

bool SharedObject::same_bytes(std::span<const uint8_t> bytes) const {
    return bytes.size() == view_.size() &&
           (bytes.empty() || std::memcmp(view_.data(), bytes.data(), bytes.size()) == 0);
}

void SharedObject::close() {
    if (handle_ != nullptr) ::dlclose(handle_);
    handle_ = nullptr;
}

}  // namespace dlaunch::engine
