#pragma once
// Records what the test program asks of operator new: its largest single request, and the most
// bytes it held at once, so a test can show that an input does not turn into a huge buffer or a
// buffer held twice. The replacement lives in alloc_probe.cpp, apart from any code that
// allocates, so the compiler never pairs its malloc with a caller's delete.
#include <cstddef>

namespace dlaunch::test {

void reset_largest_alloc();
size_t largest_alloc();

// Starts a stretch: peak_held() then says how many bytes above those held now were held at
// once since.
void reset_peak_held();
size_t peak_held();

}  // namespace dlaunch::test
