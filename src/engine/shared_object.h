#pragma once
// A shared object loaded from a module image (an anonymous memory file), opened with dlopen
// through /proc/self/fd/N. Main thread only.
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
    // the object's initialisers run here. The object keeps only what dlopen mapped: the pages
    // of the memory file outside the loadable segments are given back here, and the image's
    // memory file and view may be released as soon as this returns.
    // On failure returns nothing and puts the reason in `error` (the image's own error when it
    // has no memory file, dlerror's text when dlopen refused); nothing stays loaded then.
    static std::optional<SharedObject> open(const ModuleImage& image, int mode, std::string& error);

    void* handle() const { return handle_; }

    // The address of `name` in this object or its dependencies; null when there is none.
    void* symbol(const char* name) const;

    // Unloads the object (dlclose).
    void close();

  private:
    explicit SharedObject(void* handle) : handle_(handle) {}

    void* handle_ = nullptr;
};

}  // namespace dlaunch::engine
