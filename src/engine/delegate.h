#pragma once
// The one comparable callback type. A delegate bound to an object and a member function equals
// every other delegate of the same function on the same object; a plain function pointer equals
// delegates of the same function; a delegate made from a lambda equals only its own copies.
#include <cstring>
#include <functional>
#include <memory>
#include <type_traits>
#include <typeinfo>
#include <utility>

namespace dlaunch::engine {

template <class Sig>
class Delegate;

template <class R, class... A>
class Delegate<R(A...)> {
  public:
    Delegate() = default;
    Delegate(std::nullptr_t) {}

    // From a lambda or any other callable object: equal only to copies of this delegate.
    template <class F, class = std::enable_if_t<!std::is_same_v<std::decay_t<F>, Delegate> &&
                                                std::is_invocable_r_v<R, F&, A...> &&
                                                !std::is_pointer_v<std::decay_t<F>>>>
    Delegate(F&& f) : fn_(std::make_shared<Fn>(std::forward<F>(f))) {}

    // From a free function: equal to every delegate of the same function.
    Delegate(R (*f)(A...)) {
        if (!f) return;
        fn_ = std::make_shared<Fn>(f);
        set_key(nullptr, f, &typeid(f));
    }

    // From an object and one of its member functions.
    template <class T>
    Delegate(T* obj, R (T::*m)(A...)) {
        fn_ = std::make_shared<Fn>(
            [obj, m](A... a) -> R { return (obj->*m)(std::forward<A>(a)...); });
        set_key(obj, m, &typeid(m));
    }
    template <class T>
    Delegate(T* obj, R (T::*m)(A...) const) {
        fn_ = std::make_shared<Fn>(
            [obj, m](A... a) -> R { return (obj->*m)(std::forward<A>(a)...); });
        set_key(obj, m, &typeid(m));
    }

    explicit operator bool() const { return fn_ != nullptr; }

    // Safe even when the call destroys this delegate (a handler that removes itself from the
    // list that holds it): the callable is kept alive until the call returns.
    R operator()(A... a) const {
        if (!fn_) throw std::bad_function_call();
        std::shared_ptr<Fn> keep = fn_;
        return (*keep)(std::forward<A>(a)...);
    }

    friend bool operator==(const Delegate& x, const Delegate& y) {
        if (x.fn_ == y.fn_) return true;
        if (!x.fn_ || !y.fn_ || !x.key_.type || !y.key_.type) return false;
        return x.key_.obj == y.key_.obj && *x.key_.type == *y.key_.type &&
               std::memcmp(x.key_.bytes, y.key_.bytes, sizeof x.key_.bytes) == 0;
    }

  private:
    using Fn = std::function<R(A...)>;

    struct Key {
        const void* obj = nullptr;
        const std::type_info* type = nullptr;  // null: identity is the callable itself
        unsigned char bytes[2 * sizeof(void*)] = {};
    };

    template <class P>
    void set_key(const void* obj, P p, const std::type_info* type) {
        static_assert(sizeof(P) <= sizeof(Key::bytes),
                      "member pointer too large for a delegate key");
        key_.obj = obj;
        key_.type = type;
        std::memcpy(key_.bytes, &p, sizeof(P));
    }

    std::shared_ptr<Fn> fn_;
    Key key_;
};

}  // namespace dlaunch::engine
