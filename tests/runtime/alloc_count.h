#pragma once
// Counts the operator-new requests of the test program, so a test can show that a pass
// allocates nothing. The replacement lives in alloc_count.cpp, apart from any code that
// allocates, so the compiler never pairs its malloc with a caller's delete; under
// ThreadSanitizer a hook of its allocator counts instead. The count is atomic: the worker
// pool's threads allocate too.
namespace dlaunch::test {

long allocations();

}  // namespace dlaunch::test
