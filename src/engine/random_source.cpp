#include "engine/random_source.h"

#include <sys/random.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

namespace dlaunch::engine {

std::vector<uint8_t> random_bytes(size_t n) {
    std::vector<uint8_t> out(n);
    size_t got = 0;
    while (got < n) {
        const ssize_t r = getrandom(out.data() + got, n - got, 0);
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0)
            throw std::runtime_error(
                std::string("the system's random source (getrandom) failed: ") +
                std::strerror(errno));
        got += static_cast<size_t>(r);
    }
    return out;
}

std::string random_hex(size_t n) {
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out;
    out.reserve(n * 2);
    for (const uint8_t b : random_bytes(n)) {
        out += kHex[b >> 4];
        out += kHex[b & 15];
    }
    return out;
}

}  // namespace dlaunch::engine
