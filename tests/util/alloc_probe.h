#pragma once
// Records the operator-new requests of the test program: how many, the largest single one, and
// the peak of the bytes held through operator new, so a test can show that a pass allocates
// nothing, or that an input does not turn into a huge buffer or into memory out of proportion to
// its size. The counts are atomic: the worker pool's threads allocate too. The replacement lives in
// alloc_probe.cpp, apart from any code that allocates, so the compiler never pairs its malloc with
// a caller's delete. Under ThreadSanitizer, whose runtime owns operator new, a hook of its
// allocator records instead.
#include <cstddef>

namespace dlaunch::test {

// Requests so far.
long allocations();

void reset_largest_alloc();
size_t largest_alloc();

// From now on, peak_alloc() counts the most bytes held at once beyond those held now.
void reset_peak_alloc();
size_t peak_alloc();

}  // namespace dlaunch::test
