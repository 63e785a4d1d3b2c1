#include "util/alloc_probe.h"

#include <malloc.h>

#include <atomic>
#include <cstdlib>
#include <new>

namespace {
std::atomic<size_t> g_largest{0};
std::atomic<size_t> g_held{0};
std::atomic<size_t> g_peak{0};
std::atomic<size_t> g_base{0};

void raise_to(std::atomic<size_t>& mark, size_t n) {
    size_t seen = mark.load(std::memory_order_relaxed);
    while (n > seen && !mark.compare_exchange_weak(seen, n, std::memory_order_relaxed)) {
    }
}
}  // namespace

void* operator new(size_t n) {
    raise_to(g_largest, n);
    void* p = std::malloc(n ? n : 1);
    if (!p) throw std::bad_alloc();
    const size_t size = malloc_usable_size(p);
    raise_to(g_peak, g_held.fetch_add(size, std::memory_order_relaxed) + size);
    return p;
}

void operator delete(void* p) noexcept {
    if (p) g_held.fetch_sub(malloc_usable_size(p), std::memory_order_relaxed);
    std::free(p);
}

void operator delete(void* p, size_t) noexcept {
    operator delete(p);
}

namespace dlaunch::test {

void reset_largest_alloc() {
    g_largest = 0;
}

size_t largest_alloc() {
    return g_largest.load();
}

void reset_peak_held() {
    g_base = g_held.load();
    g_peak = g_base.load();
}

size_t peak_held() {
    return g_peak.load() - g_base.load();
}

}  // namespace dlaunch::test
