#include "engine/module_image.h"

#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

namespace dlaunch::engine {

namespace {

bool write_all(int fd, std::span<const uint8_t> bytes) {
    size_t done = 0;
    while (done < bytes.size()) {
        // write() may take fewer bytes than asked, so each round resumes at `done`: if 4096 of
        // 10000 bytes go in, the next call offers the remaining 5904.
        const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        done += static_cast<size_t>(n);
    }
    return true;
}

}  // namespace

ModuleImage::ModuleImage(std::span<const uint8_t> bytes, const char* label) : size_(bytes.size()) {
    fd_ = ::memfd_create(label, MFD_CLOEXEC);
    if (fd_ < 0) {
        error_ = std::string("memfd_create: ") + std::strerror(errno);
    } else if (!write_all(fd_, bytes)) {
        error_ = std::string("write to memory file: ") + std::strerror(errno);
    } else if (size_ > 0) {
        void* view = ::mmap(nullptr, size_, PROT_READ, MAP_SHARED, fd_, 0);
        if (view == MAP_FAILED) {
            error_ = std::string("map memory file: ") + std::strerror(errno);
        } else {
            data_ = static_cast<const uint8_t*>(view);
            mapped_ = true;
        }
    }
    if (error_.empty()) return;
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
    fallback_.assign(bytes.begin(), bytes.end());
    data_ = fallback_.data();
}

ModuleImage::~ModuleImage() {
    reset();
}

ModuleImage::ModuleImage(ModuleImage&& other) noexcept {
    *this = std::move(other);
}

ModuleImage& ModuleImage::operator=(ModuleImage&& other) noexcept {
    if (this == &other) return *this;
    reset();
    fd_ = std::exchange(other.fd_, -1);
    size_ = std::exchange(other.size_, 0);
    mapped_ = std::exchange(other.mapped_, false);
    error_ = std::move(other.error_);
    // A vector's buffer moves with it, so a view of the fallback copy stays valid.
    fallback_ = std::move(other.fallback_);
    data_ = std::exchange(other.data_, nullptr);
    return *this;
}

void ModuleImage::reset() {
    if (mapped_) ::munmap(const_cast<uint8_t*>(data_), size_);
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
    mapped_ = false;
    data_ = nullptr;
    size_ = 0;
}

}  // namespace dlaunch::engine
