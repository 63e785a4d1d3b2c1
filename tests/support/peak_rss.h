#pragma once
// The process's peak resident memory over one stretch of a test: what an operation really
// touched, the memory of C libraries included. The kernel's peak mark is reset at the start.
#include <cstddef>

namespace dlaunch::test {

class PeakRss {
  public:
    // Starts the stretch: the peak is set back to the resident memory now.
    PeakRss();
    // How far the peak rose above the resident memory at the start, in bytes.
    size_t rise() const;

  private:
    size_t start_;
};

}  // namespace dlaunch::test
