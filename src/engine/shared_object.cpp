#include "engine/shared_object.h"

#include <dlfcn.h>
#include <elf.h>
#include <link.h>

#include <cstring>

namespace dlaunch::engine {

const char* SharedObject::image_problem(std::span<const uint8_t> bytes) {
    // Whether `count` items of `item_size` bytes from `offset` lie inside the bytes.
    const auto fits = [&](uint64_t offset, uint64_t count, uint64_t item_size) {
        return offset <= bytes.size() &&
               (item_size == 0 || count <= (bytes.size() - offset) / item_size);
    };
    ElfW(Ehdr) eh;
    if (bytes.size() < sizeof eh) return "not a shared object";
    std::memcpy(&eh, bytes.data(), sizeof eh);
    if (std::memcmp(eh.e_ident, ELFMAG, SELFMAG) != 0) return "not a shared object";
    if (eh.e_ident[EI_CLASS] != (sizeof(void*) == 8 ? ELFCLASS64 : ELFCLASS32) ||
        eh.e_type != ET_DYN || eh.e_phentsize != sizeof(ElfW(Phdr)))
        return "not a shared object of this platform";
    if (!fits(eh.e_phoff, eh.e_phnum, sizeof(ElfW(Phdr))) ||
        (eh.e_shnum != 0 && !fits(eh.e_shoff, eh.e_shnum, eh.e_shentsize)))
        return "cut short: its headers end past the end of the bytes";
    for (size_t i = 0; i < eh.e_phnum; ++i) {
        ElfW(Phdr) ph;
        std::memcpy(&ph, bytes.data() + eh.e_phoff + i * sizeof ph, sizeof ph);
        if (ph.p_type == PT_LOAD && !fits(ph.p_offset, ph.p_filesz, 1))
            return "cut short: a loadable segment ends past the end of the bytes";
    }
    return nullptr;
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
