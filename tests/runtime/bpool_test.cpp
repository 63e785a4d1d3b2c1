/*
 * Checks an object pool that hands its last freed entry out first and creates an object when it
 * has none to reuse. A recording subclass writes the virtual hooks and the public callbacks into
 * one log, so tests can compare their order and also show that none ran. Pool size and pointer
 * identity tell whether an object was reused, lost or stored twice, also when a callback throws.
 */
#include "runtime/bpool.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

namespace dlaunch {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

struct Item {
    int uses = 0;
};
using ItemPtr = std::shared_ptr<Item>;

// Records every hook and callback, in order.
class RecordingPool : public Bpool<Item> {
  public:
    RecordingPool() {
        onUse = [this](const ItemPtr& o) {
            ++o->uses;
            log.push_back("onUse");
        };
        onFree = [this](const ItemPtr&) { log.push_back("onFree"); };
    }
    std::vector<std::string> log;

  protected:
    void _free(const ItemPtr&) override { log.push_back("_free"); }
    void _use(const ItemPtr&) override { log.push_back("_use"); }
};

TEST(Bpool, AllocCreatesWhenEmptyAndReusesTheLastFreed) {
    RecordingPool pool;
    const ItemPtr a = pool.alloc();
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(a->uses, 1);
    // On the way out the virtual hook runs before the callback; on the way back, as checked below,
    // onFree runs before _free.
    EXPECT_THAT(pool.log, ElementsAre("_use", "onUse"));
    pool.log.clear();

    const ItemPtr b = pool.alloc();
    EXPECT_NE(a, b);
    pool.log.clear();
    EXPECT_TRUE(pool.free(a));
    EXPECT_TRUE(pool.free(b));
    EXPECT_THAT(pool.log, ElementsAre("onFree", "_free", "onFree", "_free"));
    EXPECT_EQ(pool.alloc(), b);
    EXPECT_EQ(pool.alloc(), a);
    EXPECT_EQ(a->uses, 2);
    EXPECT_EQ(pool.size(), 0);
}

TEST(Bpool, FreeRefusesADoubleFreeFreeQDoesNot) {
    RecordingPool pool;
    const ItemPtr a = pool.alloc();
    EXPECT_FALSE(pool.isFree(a));
    EXPECT_TRUE(pool.free(a));
    EXPECT_TRUE(pool.isFree(a));
    pool.log.clear();
    // The refusal comes before the hooks, so the log stays empty and the pool keeps its single
    // entry.
    EXPECT_FALSE(pool.free(a));
    EXPECT_THAT(pool.log, IsEmpty());
    EXPECT_EQ(pool.size(), 1);

    // freeQ skips the check for an entry already in the pool, so a is stored twice and two callers
    // then receive the same object.
    pool.freeQ(a);
    EXPECT_EQ(pool.size(), 2);
    EXPECT_EQ(pool.alloc(), a);
    EXPECT_EQ(pool.alloc(), a);
    EXPECT_EQ(pool.size(), 0);
}

TEST(Bpool, FreeListIsHandedOutAgainInListOrder) {
    Bpool<Item> pool;
    std::vector<ItemPtr> list = {pool.alloc(), pool.alloc(), pool.alloc()};
    // A copy, because freeList empties the vector it is given. Its elements are taken from the
    // back, which leaves the first one on top for the next alloc.
    const std::vector<ItemPtr> kept = list;
    pool.freeList(list);
    EXPECT_THAT(list, IsEmpty());
    EXPECT_EQ(pool.size(), 3);
    for (const ItemPtr& o : kept) EXPECT_EQ(pool.alloc(), o);
}

TEST(Bpool, NullEntriesAreSkippedWithoutHooks) {
    RecordingPool pool;
    const ItemPtr a = pool.alloc();
    pool.free(a);
    pool.freeQ(nullptr);
    pool.freeQ(nullptr);
    // The entries are a, null, null, so a null does count towards the size until alloc discards
    // it.
    EXPECT_EQ(pool.size(), 3);
    pool.log.clear();
    EXPECT_EQ(pool.alloc(), a);  // both nulls above it are discarded
    EXPECT_EQ(pool.size(), 0);
    EXPECT_THAT(pool.log, ElementsAre("_use", "onUse"));

    pool.freeQ(nullptr);
    // With nothing but a null in the pool, alloc discards it and falls back to creating an object.
    EXPECT_NE(pool.alloc(), nullptr);
    EXPECT_EQ(pool.size(), 0);
}

TEST(Bpool, ClearRunsNoCallbacks) {
    RecordingPool pool;
    pool.free(pool.alloc());
    // Takes out the object freed just above and returns it, so the pool holds one object here, not
    // two.
    pool.free(pool.alloc());
    pool.log.clear();
    pool.clear();
    EXPECT_EQ(pool.size(), 0);
    EXPECT_THAT(pool.log, IsEmpty());
}

TEST(Bpool, FailingCallbacksReachTheCallerAndKeepTheObjectOut) {
    Bpool<Item> pool;
    const ItemPtr a = pool.alloc();
    pool.onFree = [](const ItemPtr&) { throw std::runtime_error("reset failed"); };
    EXPECT_THROW(pool.free(a), std::runtime_error);
    EXPECT_FALSE(pool.isFree(a));

    // freeList stops at the failing element and keeps the ones not yet taken back.
    const ItemPtr b = pool.alloc(), c = pool.alloc();
    std::vector<ItemPtr> list = {b, c};
    EXPECT_THROW(pool.freeList(list), std::runtime_error);
    // c was taken off the list before its callback threw, so it is now in neither the list nor the
    // pool; b was not reached.
    EXPECT_THAT(list, ElementsAre(b));
    EXPECT_EQ(pool.size(), 0);

    pool.onFree = nullptr;
    pool.onUse = [](const ItemPtr&) { throw std::runtime_error("prepare failed"); };
    pool.free(a);
    // alloc takes a out of the pool before onUse throws and does not put it back, hence the size
    // of 0.
    EXPECT_THROW(pool.alloc(), std::runtime_error);
    EXPECT_EQ(pool.size(), 0);
}

}  // namespace
}  // namespace dlaunch
