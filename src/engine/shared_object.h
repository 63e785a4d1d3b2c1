#pragma once
// A shared object loaded from a module image (an anonymous memory file), opened with dlopen
// through /proc/self/fd/N. Main thread only.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "engine/module_image.h"

namespace dlaunch::engine {

class SharedObject {
  public:
    // Why the bytes cannot be a whole shared object of this platform (not ELF, another class,
    // machine or type, headers or loadable segments past the end, a dynamic table without the
    // tables dlopen reads), or null when they may be one.
    // dlopen does not check that segments lie inside the file: a cut-short image would load
    // and fault later, when its missing pages are touched.
    static const char* image_problem(std::span<const uint8_t> bytes);

    // Loads `image`, whose bytes passed image_problem, with dlopen and `mode` (RTLD_* flags);
    // the object's initialisers run here, and it takes the image's memory file and view over.
    // On failure returns nothing and puts the reason in `error` (the image's own error when it
    // has no memory file, dlerror's text when dlopen refused); nothing stays loaded then.
    static std::optional<SharedObject> open(ModuleImage& image, int mode, std::string& error);

    void* handle() const { return handle_; }
    size_t size() const { return view_.size(); }

    // The address of `name` in this object or its dependencies; null when there is none.
    void* symbol(const char* name) const;

    // Whether this object was loaded from exactly these bytes.
    bool same_bytes(std::span<const uint8_t> bytes) const;

    // Unloads the object (dlclose); its memory file and view stay, see fd_.
    void close();

  private:
    SharedObject(void* handle, int fd, std::span<const uint8_t> view)
        : handle_(handle), fd_(fd), view_(view) {}

    void* handle_ = nullptr;
    // Never closed once dlopen succeeded: dlopen matches objects by name, so a later memory file
    // given the same number would be answered with this object while it may still be mapped.
    // Held, never read.
    [[maybe_unused]] int fd_ = -1;
    // The read-only view of the memory file, kept with it.
    std::span<const uint8_t> view_;
};

}  // namespace dlaunch::engine
