#pragma once
// The hot-update runtime: loads the supplementary metadata of the game's ahead-of-time code
// before the game's assemblies. A metadata file is a native shared object loaded globally
// (RTLD_NOW | RTLD_GLOBAL), so the assemblies loaded after it resolve their symbols against it.
// Failures are result codes, never exceptions. Process-wide; main thread only. Loaded metadata
// stays for the rest of the process.
#include <cstdint>
#include <span>
#include <string>

#include "engine/export.h"
#include "engine/module_image.h"

namespace dlaunch::engine {

// How metadata must relate to the code it supplements. Native metadata carries its own symbols,
// so both modes load alike here; the mode is checked and named for the logs.
enum class MetadataMode : int {
    consistent = 1,  // describes exactly what the build holds
    super_set = 2,   // may describe more than the build holds; the mode the boot uses
};

class DLAUNCH_EXPORT HotfixRuntime {
  public:
    enum Code : int {
        ok = 0,
        bad_mode = 1,           // not a MetadataMode
        not_shared_object = 2,  // not a whole shared object of this platform: empty, cut short...
        load_failed = 3,        // dlopen refused it, e.g. an undefined symbol; see last_error()
        duplicate = 4,          // the same bytes were loaded before
    };

    // Loads one metadata file from its bytes. Returns ok or the code of the failure, with its
    // text in last_error(); nothing stays loaded after a failure.
    static int load_metadata(std::span<const uint8_t> bytes, MetadataMode mode);
    // The same for bytes already in a memory file, which is closed once this returns: the loaded
    // module keeps no copy of its bytes.
    static int load_metadata(ModuleImage image, MetadataMode mode);
    // The same with the image's digest() taken beforehand (on a worker): the load then reads
    // none of the bytes itself. An empty digest is taken here.
    static int load_metadata(ModuleImage image, MetadataMode mode, std::string sha256);
    // What a load knows a duplicate by: the SHA-256 of the bytes (raw, not hex); empty when it
    // cannot be made (out of memory), and such a file is never a duplicate. Any thread.
    static std::string digest(std::span<const uint8_t> bytes);

    // A name for every code ("ok", "load_failed", ...); "unknown" for other values.
    static const char* code_name(int code);
    // "consistent", "super_set"; "unknown" for other values.
    static const char* mode_name(MetadataMode mode);

    // Why the last load failed (dlerror's text where there is one); empty after a success.
    static const std::string& last_error();
};

}  // namespace dlaunch::engine
