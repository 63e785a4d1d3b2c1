// Dispatch and the frame passes must not allocate once their lists have reached their working
// size. util/alloc_probe.cpp counts them for this test program.
#include <gtest/gtest.h>

#include "runtime/bevent.h"
#include "runtime/e_task.h"
#include "support/test_env.h"
#include "util/alloc_probe.h"

namespace dlaunch {
namespace {

class Allocation : public test::TestEnv {
  protected:
    void TearDown() override {
        E_task::_update.clear();
        E_task::_later.clear();
        E_task::_frame.clear();
        TestEnv::TearDown();
    }
    // Allocations made by f.
    template <class F>
    static long count(F f) {
        const long before = test::allocations();
        f();
        return test::allocations() - before;
    }
    int ran = 0;
};

TEST_F(Allocation, NestedDispatchAllocatesNothing) {
    Bevent bus;
    for (int i = 0; i < 20; ++i) bus.add(6, [this] { return ++ran, 0; });
    for (int i = 0; i < 20; ++i)
        bus.add(5, [this, &bus] {
            ++ran;
            bus.call(6);
            return 0;
        });
    bus.add(5, [this] { return ++ran, 1; });  // one-shot: removed during the dispatch
    EXPECT_EQ(count([&] { EXPECT_EQ(bus.call(5), 21); }), 0);
    EXPECT_EQ(ran, 21 + 20 * 20);
}

TEST_F(Allocation, FrameAllocatesNothingAtWorkingSize) {
    Action later;
    later = [this, &later] {
        ++ran;
        E_task::addLater(later);
    };
    for (int i = 0; i < 10; ++i) {
        E_task::addUpdate([this] { ++ran; });
        E_task::addFrame([this] { ++ran; });
    }
    E_task::addLater(later);
    E_task::update();  // the lists and the snapshot reach their size
    ran = 0;
    EXPECT_EQ(count([] {
                  for (int i = 0; i < 5; ++i) E_task::update();
              }),
              0);
    EXPECT_EQ(ran, 5 * (1 + 10 + 1));
}

}  // namespace
}  // namespace dlaunch
