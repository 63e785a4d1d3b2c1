#include "util/alloc_probe.h"

#include <atomic>
#include <cstdlib>
#include <new>

#if defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define DLAUNCH_SANITIZER_OWNS_NEW 1
#include <sanitizer/allocator_interface.h>
#endif
#endif

namespace {

std::atomic<size_t> g_largest{0};

void record(size_t n) {
    size_t seen = g_largest.load(std::memory_order_relaxed);
    while (n > seen && !g_largest.compare_exchange_weak(seen, n, std::memory_order_relaxed)) {
    }
}

}  // namespace

#ifdef DLAUNCH_SANITIZER_OWNS_NEW
// ThreadSanitizer's runtime defines operator new itself, so a replacement would not link; its
// allocator reports every request (malloc's too) to this hook instead.
namespace {
void on_alloc(const volatile void*, size_t n) {
    record(n);
}
void on_free(const volatile void*) {}
const int g_hooked = __sanitizer_install_malloc_and_free_hooks(on_alloc, on_free);
}  // namespace
#else
void* operator new(size_t n) {
    record(n);
    if (void* p = std::malloc(n ? n : 1)) return p;
    throw std::bad_alloc();
}

void operator delete(void* p) noexcept {
    std::free(p);
}

void operator delete(void* p, size_t) noexcept {
    std::free(p);
}
#endif

namespace dlaunch::test {

void reset_largest_alloc() {
    g_largest = 0;
}

size_t largest_alloc() {
    return g_largest.load();
}

}  // namespace dlaunch::test
