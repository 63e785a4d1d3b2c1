#pragma once
// An allocator whose construction without a value leaves the element as it is (default-
// initialised), so a vector of bytes can be sized for content about to be written without first
// filling it with zeros, and storage that is never written is never touched.
#include <memory>
#include <utility>

namespace dlaunch::engine {

template <class T>
class DefaultInitAllocator : public std::allocator<T> {
  public:
    using value_type = T;
    template <class U>
    struct rebind {
        using other = DefaultInitAllocator<U>;
    };

    DefaultInitAllocator() noexcept = default;
    template <class U>
    DefaultInitAllocator(const DefaultInitAllocator<U>&) noexcept {}

    template <class U>
    void construct(U* p) noexcept(noexcept(::new (static_cast<void*>(p)) U)) {
        ::new (static_cast<void*>(p)) U;
    }
    template <class U, class... Args>
    void construct(U* p, Args&&... args) {
        ::new (static_cast<void*>(p)) U(std::forward<Args>(args)...);
    }
};

}  // namespace dlaunch::engine
