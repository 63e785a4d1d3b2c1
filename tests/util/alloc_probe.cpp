#include "util/alloc_probe.h"

#include <malloc.h>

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

std::atomic<long> g_count{0};
std::atomic<size_t> g_largest{0};
// Bytes held, counted as the allocator's usable size of each block, so a block subtracts on
// delete exactly what it added on new.
std::atomic<size_t> g_held{0};
std::atomic<size_t> g_peak{0};
std::atomic<size_t> g_base{0};

void raise(std::atomic<size_t>& to, size_t n) {
    size_t seen = to.load(std::memory_order_relaxed);
    while (n > seen && !to.compare_exchange_weak(seen, n, std::memory_order_relaxed)) {
    }
}

}  // namespace

#ifdef DLAUNCH_SANITIZER_OWNS_NEW
// ThreadSanitizer's runtime defines operator new itself, so a replacement would not link; its
// allocator reports every request (malloc's too) to these hooks instead.
namespace {
void on_alloc(const volatile void* p, size_t n) {
    g_count.fetch_add(1, std::memory_order_relaxed);
    raise(g_largest, n);
    const size_t size = __sanitizer_get_allocated_size(const_cast<const void*>(p));
    raise(g_peak, g_held.fetch_add(size, std::memory_order_relaxed) + size);
}
void on_free(const volatile void* p) {
    g_held.fetch_sub(__sanitizer_get_allocated_size(const_cast<const void*>(p)),
                     std::memory_order_relaxed);
}
const int g_hooked = __sanitizer_install_malloc_and_free_hooks(on_alloc, on_free);
}  // namespace
#else
void* operator new(size_t n) {
    g_count.fetch_add(1, std::memory_order_relaxed);
    raise(g_largest, n);
    if (void* p = std::malloc(n ? n : 1)) {
        raise(g_peak, g_held.fetch_add(malloc_usable_size(p), std::memory_order_relaxed) +
                          malloc_usable_size(p));
        return p;
    }
    throw std::bad_alloc();
}

void operator delete(void* p) noexcept {
    if (p) g_held.fetch_sub(malloc_usable_size(p), std::memory_order_relaxed);
    std::free(p);
}

void operator delete(void* p, size_t) noexcept {
    operator delete(p);
}

// The other forms that pair with the ones above (std::get_temporary_buffer asks with nothrow and
// returns with a plain delete), so no block is made by one allocator and freed by another.
void* operator new(size_t n, const std::nothrow_t&) noexcept {
    try {
        return operator new(n);
    } catch (...) {
        return nullptr;
    }
}

void operator delete(void* p, const std::nothrow_t&) noexcept {
    operator delete(p);
}

void* operator new[](size_t n) {
    return operator new(n);
}

void* operator new[](size_t n, const std::nothrow_t& t) noexcept {
    return operator new(n, t);
}

void operator delete[](void* p) noexcept {
    operator delete(p);
}

void operator delete[](void* p, size_t) noexcept {
    operator delete(p);
}

void operator delete[](void* p, const std::nothrow_t&) noexcept {
    operator delete(p);
}

#endif

namespace dlaunch::test {

long allocations() {
    return g_count.load(std::memory_order_relaxed);
}

void reset_largest_alloc() {
    g_largest = 0;
}

size_t largest_alloc() {
    return g_largest.load();
}

void reset_peak_alloc() {
    g_base = g_held.load();
    g_peak = g_base.load();
}

size_t peak_alloc() {
    const size_t peak = g_peak.load(), base = g_base.load();
    return peak > base ? peak - base : 0;
}

}  // namespace dlaunch::test
