/*
 * Gathers a record per frame in memory and formats them all in one pass in write(). add_work()
 * amends the newest record, so it has to follow the frame() call it belongs to.
 */
#include "frame_stats.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <limits>

#include "engine/files.h"

namespace dlaunch::host {

namespace {
uint32_t clamp_us(int64_t us) {
    if (us < 0) return 0;
    constexpr int64_t most = std::numeric_limits<uint32_t>::max();
    // Caps at 4294967295 instead of wrapping, so an overlong frame can't look short.
    return static_cast<uint32_t>(us < most ? us : most);
}
}  // namespace

void FrameStats::frame(int64_t number, int64_t work_us, boot_step::Step step) {
    frames_.push_back({number, clamp_us(work_us), step});
}

void FrameStats::add_work(int64_t work_us) {
    // Summed in 64 bits before clamping: 4294967290 + 10 gives 4294967300, stored as 4294967295.
    if (!frames_.empty())
        frames_.back().work_us = clamp_us(int64_t{frames_.back().work_us} + work_us);
}

bool FrameStats::write() const {
    std::string text;
    text.reserve(frames_.size() * 24);
    for (const Frame& f : frames_) {
        text += std::to_string(f.number);
        text += ' ';
        text += std::to_string(f.work_us);
        text += ' ';
        text += boot_step::name(f.step);
        text += '\n';
    }
    const std::string temp = engine::unique_temp_path(path_);
    std::string why;
    if (std::FILE* out = std::fopen(temp.c_str(), "wb")) {
        // With no frames both sides are 0, which counts as success and leaves an empty file.
        const bool wrote = std::fwrite(text.data(), 1, text.size(), out) == text.size();
        // Saved now because fclose() may overwrite errno before the message is made.
        const int write_errno = errno;
        const bool closed = std::fclose(out) == 0;
        if (!wrote || !closed)
            why = std::strerror(wrote ? errno : write_errno);
        else if (std::rename(temp.c_str(), path_.c_str()) != 0)
            why = std::strerror(errno);
        // Reached with the target not replaced; only the temporary file is cleared away.
        if (!why.empty()) std::remove(temp.c_str());
    } else {
        why = std::strerror(errno);
    }
    if (why.empty()) return true;
    std::fprintf(stderr, "dlaunch: --frame-stats: cannot write '%s': %s\n", path_.c_str(),
                 why.c_str());
    return false;
}

}  // namespace dlaunch::host
