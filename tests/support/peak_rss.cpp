/*
 * Measures memory through /proc/self: the constructor resets the peak and records the current
 * size, and rise compares the later peak with it.
 */
#include "support/peak_rss.h"

#include <fstream>
#include <stdexcept>
#include <string>

namespace dlaunch::test {

namespace {

size_t status_bytes(const std::string& key) {
    std::ifstream f("/proc/self/status");
    // The kernel gives these values in kB, hence the factor 1024.
    for (std::string line; std::getline(f, line);)
        if (line.starts_with(key)) return std::stoul(line.substr(key.size())) * 1024;
    throw std::runtime_error("no " + key + " in /proc/self/status");
}

}  // namespace

PeakRss::PeakRss() {
    std::ofstream("/proc/self/clear_refs") << "5";  // resets the peak mark
    start_ = status_bytes("VmRSS:");
}

size_t PeakRss::rise() const {
    const size_t peak = status_bytes("VmHWM:");
    // Clamped because an unsigned difference would wrap.
    return peak > start_ ? peak - start_ : 0;
}

}  // namespace dlaunch::test
