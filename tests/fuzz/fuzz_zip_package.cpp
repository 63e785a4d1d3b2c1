// The zip package reader behind the URL loader's jar: locations. The input is the package, held
// in a memory file; its members are read by the names the seeds use and one it lacks.
#include <sys/mman.h>
#include <unistd.h>

#include <string>

#include "engine/files.h"
#include "engine/url_loader.h"
#include "fuzz_env.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    dlaunch::fuzz::quiet();
    static const int fd = memfd_create("fuzz-package.zip", 0);
    if (fd < 0) __builtin_trap();
    if (ftruncate(fd, 0) != 0 || pwrite(fd, data, size, 0) != static_cast<ssize_t>(size))
        __builtin_trap();
    const std::string package = "/proc/self/fd/" + std::to_string(fd);
    for (const char* member : {"assets/a.txt", "assets/b.bin", "assets/missing"}) {
        try {
            (void)dlaunch::engine::read_package_member(package, member, "jar:file://fuzz!/");
        } catch (const dlaunch::engine::FileError&) {
        }
    }
    return 0;
}
