#pragma once
// Bpool<T>: a stack of reusable objects of one type; the object freed last is handed out first.
// Elements are held as std::shared_ptr<T>, the way the game holds its objects: a handle is
// shared between the pool and its users, an absent entry is a null handle, and membership
// (free, isFree) compares handles, i.e. object identity. T needs a public constructor without
// arguments. Derive to override _use/_free. Main thread only; nothing is guarded. Failures of
// hooks and callbacks pass to the caller of alloc/free.
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "engine/delegate.h"

namespace dlaunch {

template <class T>
class Bpool {
  public:
    using Ptr = std::shared_ptr<T>;
    using Callback = engine::Delegate<void(const Ptr&)>;

    Bpool() = default;
    // Empties the stack (clear): no callback runs.
    virtual ~Bpool() { clear(); }
    // Copies would share objects between two pools.
    Bpool(const Bpool&) = delete;
    Bpool& operator=(const Bpool&) = delete;

    // A label for the owner; the pool never reads it.
    std::string name;
    // Optional; called for every object handed out, after _use (prepare it here).
    Callback onUse;
    // Optional; called for every object taken back, before _free (reset it here).
    Callback onFree;

    // The top of the stack, skipping and discarding null entries, or a new T when none is left.
    // New and reused objects alike go through _use and onUse. If either throws, the object is
    // lost to the pool and the failure passes to the caller.
    Ptr alloc() {
        Ptr o;
        while (!o && !_pool.empty()) {
            o = std::move(_pool.back());
            _pool.pop_back();
        }
        if (!o) o = std::make_shared<T>();
        _use(o);
        if (onUse) onUse(o);
        return o;
    }

    // Takes o back unless it is in the stack already (false then: a double free).
    bool free(const Ptr& o) {
        if (isFree(o)) return false;
        freeQ(o);
        return true;
    }

    // Takes o back without the double-free check: onFree, _free, then the push. When either
    // throws, o is not pushed. A null o is pushed without hooks (nothing to reset); alloc
    // discards it.
    void freeQ(Ptr o) {
        if (o) {
            if (onFree) onFree(o);
            _free(o);
        }
        _pool.push_back(std::move(o));
    }

    // Whether o is in the stack now (a linear search).
    bool isFree(const Ptr& o) const {
        for (const Ptr& p : _pool)
            if (p == o) return true;
        return false;
    }

    // Takes back every element of ret with freeQ, from the last to the first, so that alloc
    // hands them out again in list order, and leaves ret empty. When a hook throws, ret keeps
    // the elements not yet taken back. ret must not be the pool's own stack.
    void freeList(std::vector<Ptr>& ret) {
        while (!ret.empty()) {
            Ptr o = std::move(ret.back());
            ret.pop_back();
            freeQ(std::move(o));
        }
    }

    // Drops every object in the stack; no hook or callback runs.
    void clear() { _pool.clear(); }

    int32_t size() const { return static_cast<int32_t>(_pool.size()); }

  protected:
    // The free objects; the back is the top, handed out next.
    std::vector<Ptr> _pool;

    // Called for every object taken back, after onFree.
    virtual void _free(const Ptr& o) { (void)o; }
    // Called for every object handed out, before onUse.
    virtual void _use(const Ptr& o) { (void)o; }
};

}  // namespace dlaunch
