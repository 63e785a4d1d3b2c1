#include "runtime/alloc_count.h"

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
std::atomic<long> g_allocations{0};
}

#ifdef DLAUNCH_SANITIZER_OWNS_NEW
// ThreadSanitizer's runtime defines operator new itself, so a replacement would not link; its
// allocator reports every request (malloc's too) to this hook instead.
namespace {
void on_alloc(const volatile void*, size_t) {
    g_allocations.fetch_add(1, std::memory_order_relaxed);
}
void on_free(const volatile void*) {}
const int g_hooked = __sanitizer_install_malloc_and_free_hooks(on_alloc, on_free);
}  // namespace
#else
void* operator new(std::size_t n) {
    g_allocations.fetch_add(1, std::memory_order_relaxed);
    if (void* p = std::malloc(n ? n : 1)) return p;
    throw std::bad_alloc();
}

void operator delete(void* p) noexcept {
    std::free(p);
}

void operator delete(void* p, std::size_t) noexcept {
    std::free(p);
}
#endif

namespace dlaunch::test {

long allocations() {
    return g_allocations.load(std::memory_order_relaxed);
}

}  // namespace dlaunch::test
