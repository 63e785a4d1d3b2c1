#pragma once
// A weak reference to a component that reads as null once the component (or its object) is
// destroyed, so holders that outlive a scene never touch a dead component. A pointer obtained
// from it is valid until that component is destroyed. Main thread only.
#include <cstddef>
#include <memory>

#include "engine/component.h"

namespace dlaunch::engine {

template <class T>
class Ref {
  public:
    Ref() = default;
    Ref(std::nullptr_t) {}
    // A component that is not on an object yet (not owned by a scene) gives a null reference.
    Ref(T* c) : ptr_(c) {
        if (c) weak_ = c->weak();
    }

    T* get() const {
        const std::shared_ptr<Component> live = weak_.lock();
        return live && live->alive() ? ptr_ : nullptr;
    }
    T* operator->() const { return get(); }
    T& operator*() const { return *get(); }
    explicit operator bool() const { return get() != nullptr; }

    friend bool operator==(const Ref& a, const Ref& b) { return a.get() == b.get(); }
    friend bool operator==(const Ref& a, const T* b) { return a.get() == b; }

  private:
    std::weak_ptr<Component> weak_;
    T* ptr_ = nullptr;
};

}  // namespace dlaunch::engine
