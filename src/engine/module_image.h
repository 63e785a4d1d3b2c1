#pragma once
// The bytes of a module in an anonymous memory file, which dlopen reads through /proc/self/fd/N,
// with a read-only view of them. Filling the file with write() costs no page faults; decoding
// into a mapping of it would fault in every page. Any thread; move-only; the destructor closes the
// file and its view. A loaded object needs neither (what dlopen mapped keeps its own hold on the
// file's pages), so the runtimes let the image go once it is loaded.
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "engine/export.h"

namespace dlaunch::engine {

class DLAUNCH_EXPORT ModuleImage {
  public:
    // A memory file named `label` holding a copy of `bytes`. When it cannot be made (out of file
    // descriptors or memory) the image keeps a plain copy instead and the reason in error();
    // loading such an image fails with that reason.
    ModuleImage(std::span<const uint8_t> bytes, const char* label);
    ~ModuleImage();
    ModuleImage(ModuleImage&& other) noexcept;
    ModuleImage& operator=(ModuleImage&& other) noexcept;
    ModuleImage(const ModuleImage&) = delete;
    ModuleImage& operator=(const ModuleImage&) = delete;

    // Valid while the image lives.
    std::span<const uint8_t> bytes() const { return {data_, size_}; }
    // The memory file; -1 when it could not be made.
    int fd() const { return fd_; }
    // Why there is no memory file; empty when there is one.
    const std::string& error() const { return error_; }

  private:
    void reset();

    int fd_ = -1;
    const uint8_t* data_ = nullptr;  // the view of the file, or of fallback_
    size_t size_ = 0;
    bool mapped_ = false;
    std::string error_;
    std::vector<uint8_t> fallback_;
};

}  // namespace dlaunch::engine
