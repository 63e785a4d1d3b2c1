// Callbacks that change or destroy the structure that is calling them. These tests assert little
// beyond counts: their point is that AddressSanitizer sees no access to freed memory.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "runtime/bevent.h"
#include "runtime/e_task.h"
#include "runtime/error_records.h"
#include "support/test_env.h"

namespace dlaunch {
namespace {

using ::testing::IsEmpty;

class Lifetimes : public test::TestEnv {
  protected:
    void SetUp() override {
        TestEnv::SetUp();
        drop_tasks();
    }
    void TearDown() override {
        drop_tasks();
        TestEnv::TearDown();
    }
    static void drop_tasks() {
        E_task::_update.clear();
        E_task::_later.clear();
        E_task::_frame.clear();
    }
    std::vector<std::string> errors() const { return test::error_records(*console_); }

    // A capture big enough to live on the heap, so a freed callable shows up under ASan.
    const std::string payload = std::string(64, 'p');
    int ran = 0;
};

TEST_F(Lifetimes, BusHandlersThatGrowTheirOwnEvent) {
    Bevent bus;
    // Each of the first handlers adds many more, so the list reallocates under every call.
    for (int k = 0; k < 3; ++k)
        bus.add(5, [this, &bus, s = payload] {
            for (int i = 0; i < 100; ++i)
                bus.add(5, [this, s] { return ++ran, static_cast<int32_t>(s.size() == 64); });
            return static_cast<int32_t>(s.size() == 64);  // 1: drop myself
        });
    EXPECT_EQ(bus.call(5), 3);
    EXPECT_EQ(ran, 0);
    EXPECT_EQ(bus.size(5), 300);
    EXPECT_EQ(bus.call(5), 300);
    EXPECT_EQ(ran, 300);
    EXPECT_EQ(bus.size(5), 0);
}

TEST_F(Lifetimes, BusHandlerThatResetsOrDestroysTheBus) {
    struct Case {
        const char* name;
        void (*drop)(std::unique_ptr<Bevent>& bus);
    } cases[] = {
        {"reset", [](std::unique_ptr<Bevent>& bus) { bus->reset(); }},
        {"erase its list", [](std::unique_ptr<Bevent>& bus) { bus->data.erase(5); }},
        {"replace its list",
         [](std::unique_ptr<Bevent>& bus) { bus->data[5] = std::vector<Rtn_int>(1); }},
        {"destroy the bus", [](std::unique_ptr<Bevent>& bus) { bus.reset(); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ran = 0;
        auto bus = std::make_unique<Bevent>();
        auto drop = c.drop;
        bus->add(5, [this] { return ++ran, 0; });
        bus->add(5, [this, &bus, drop, s = payload] {
            drop(bus);
            ran += static_cast<int>(s.size());  // the callable outlives its list
            return 1;
        });
        bus->add(5, [this] { return ++ran, 0; });
        // Also from inside another event's dispatch: the outer one must stop cleanly too.
        bus->add(6, [&bus] { return bus->call(5); });
        bus->call(6);
        EXPECT_EQ(ran, 1 + 64);  // the third handler never runs
        if (bus) {
            EXPECT_LE(bus->size(5), 1);
            bus->call(5);
        }
    }
}

TEST_F(Lifetimes, TaskActionsThatAddAndRemoveActions) {
    // Frame: adds many frame actions, then removes itself while it runs.
    Action frame;
    frame = [this, &frame, s = payload] {
        for (int i = 0; i < 50; ++i) E_task::addFrame([this] { ++ran; });
        E_task::remFrame(frame);
        frame = nullptr;  // the only other owner goes too
        ran += static_cast<int>(s.size()) - 64;
    };
    E_task::addFrame(frame);
    // Update: adds many update and later actions and removes itself.
    Action update;
    update = [this, &update, s = payload] {
        for (int i = 0; i < 50; ++i) {
            E_task::addUpdate([this] { ++ran; });
            E_task::addLater([this] { ++ran; });
        }
        E_task::remUpdate(update);
        update = nullptr;
        ran += static_cast<int>(s.size()) - 64;
    };
    E_task::addUpdate(update);
    // Later: re-adds itself and adds many later actions.
    int rounds = 0;
    Action later;
    later = [this, &later, &rounds, s = payload] {
        if (++rounds < 3) E_task::addLater(later);
        for (int i = 0; i < 50; ++i) E_task::addLater([this] { ++ran; });
        ran += static_cast<int>(s.size()) - 64;
    };
    E_task::addLater(later);

    E_task::update();  // frame: 50 added; update: 50 + 50 added; later: itself + 50 later ones
    EXPECT_EQ(ran, 50);
    EXPECT_EQ(E_task::_frame.size(), 50u);
    EXPECT_EQ(E_task::_update.size(), 50u);
    E_task::update();  // one frame action, 50 update actions, 50 + 1 later ones
    EXPECT_EQ(ran, 50 + 1 + 50 + 50);
    E_task::exit();  // flushes the last round: itself and 50
    EXPECT_EQ(ran, 50 + 1 + 50 + 50 + 50);
    EXPECT_EQ(rounds, 3);
    EXPECT_THAT(errors(), IsEmpty());
}

TEST_F(Lifetimes, DelegateOutlivesTheObjectThatHeldIt) {
    // Called through a copy while the original is destroyed.
    std::unique_ptr<Action> original;
    original = std::make_unique<Action>([this, &original, s = payload] {
        original.reset();
        ran += static_cast<int>(s.size());
    });
    const Action copy = *original;
    copy();
    EXPECT_FALSE(original);
    EXPECT_EQ(ran, 64);

    // The only holder destroys itself during its own call.
    std::optional<Action> self;
    self.emplace([this, &self, s = payload] {
        self.reset();
        ran += static_cast<int>(s.size());
    });
    (*self)();
    EXPECT_FALSE(self.has_value());
    EXPECT_EQ(ran, 128);
}

}  // namespace
}  // namespace dlaunch
