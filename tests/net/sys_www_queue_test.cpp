// The download manager's queue: when requests start, the order in which transfers finish, and
// the requests that stop, stopAll and the host's destruction remove.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "engine/host_bridge.h"
#include "net/www_fixture.h"
#include "runtime/e_api.h"

namespace dlaunch {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

class WwwQueueTest : public test::WwwTest {};

TEST_F(WwwQueueTest, StartsOneRequestPerFrameUpToMaxLoaderAndTheNextOnlyAfterAFinish) {
    spend_budget_at_once();
    for (const char* u : {"http://h/1", "http://h/2", "http://h/3", "http://h/4", "http://h/5"})
        www_->load(u, calls_.fn(u));

    std::vector<size_t> started;
    for (int i = 0; i < 4; ++i) {
        frame();
        started.push_back(http_->count());
    }
    EXPECT_THAT(started, ElementsAre(1, 2, 3, 3));
    EXPECT_THAT(requested(), ElementsAre("http://h/1", "http://h/2", "http://h/3"));

    // An ended transfer still holds its place until a step has finished it.
    http_->at(1).succeed("ok");
    frame();
    EXPECT_EQ(http_->count(), 3u);
    EXPECT_THAT(calls_.tags(), ElementsAre("http://h/2"));
    frame();
    EXPECT_THAT(requested(), ElementsAre("http://h/1", "http://h/2", "http://h/3", "http://h/4"));
    EXPECT_THAT(waiting(), ElementsAre("http://h/5"));
}

TEST_F(WwwQueueTest, LoadNowPutsTheRequestBeforeEveryWaitingOne) {
    struct Case {
        const char* name;
        std::vector<const char*> queued;
        bool loadNow;
        std::vector<std::string> order;
    } const cases[] = {
        {"ahead of two", {"a", "b"}, true, {"n", "a", "b"}},
        {"on an empty queue", {}, true, {"n"}},
        {"without loadNow", {"a", "b"}, false, {"a", "b", "n"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        www_->stopAll();
        for (const char* u : c.queued) www_->load(u);
        www_->load("n", nullptr, "", c.loadNow);
        EXPECT_EQ(waiting(), c.order);
    }
}

// Later loaders are newer: a step walks them newest first; with its budget spent after one
// finish, the older ended ones wait a frame, and so do the progress events behind them.
TEST_F(WwwQueueTest, LoadersEndingInOneFrameFinishOnePerFrameNewestFirst) {
    spend_budget_at_once();
    www_->load("http://h/c", calls_.fn("c"));
    www_->load("http://h/a", calls_.fn("a"));
    www_->load("http://h/b", calls_.fn("b"));
    frames_until_requests(3);

    http_->at(0).announce(100);
    http_->at(0).deliver(50);
    http_->at(1).succeed("aa");
    http_->at(2).succeed("bbb");

    frame();
    EXPECT_THAT(calls_.tags(), ElementsAre("b"));
    frame();
    EXPECT_THAT(calls_.tags(), ElementsAre("b", "a", "c@500"));
    frame();
    EXPECT_THAT(calls_.tags(), ElementsAre("b", "a", "c@500"));
}

// Within the budget a step takes every ended transfer and fills each freed place at once; a
// budget of 1 us still starts and finishes one a frame. Three places: 50 transfers that each end
// a frame after their start take 18 frames, not 51.
TEST_F(WwwQueueTest, AStepStartsAndFinishesTransfersUntilTheQueueOrTheBudgetIsSpent) {
    struct Case {
        const char* name;
        bool tight;
        int frames;
    } const cases[] = {{"roomy budget", false, 18}, {"1 us", true, 51}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        calls_.all.clear();
        const size_t before = http_->count();
        if (c.tight) {
            engine::HostBridge::install_settings(std::string(engine::host_config_class),
                                                 {{"frame_budget_us", "1"}});
            // The clock moves 1 us per reading: every check after the first start finds it spent.
            www_->workClockUs = [this] { return ++work_us_; };
        }
        for (int i = 0; i < 50; ++i) www_->load("http://h/" + std::to_string(i), calls_.fn("f"));
        int frames = 0;
        // The fake's requests end when the script says so: each frame, every running one does.
        while (calls_.all.size() < 50 && frames < 200) {
            frame();
            ++frames;
            EXPECT_GE(http_->count() - before, std::min<size_t>(50, static_cast<size_t>(frames)));
            for (size_t i = before; i < http_->count(); ++i)
                if (http_->at(i).running()) http_->at(i).succeed("x");
        }
        EXPECT_EQ(calls_.all.size(), 50u);
        EXPECT_EQ(frames, c.frames);
    }
}

struct Sink {
    int calls = 0;
    void on(C_wwwData&) { ++calls; }
    void other(C_wwwData&) { ++calls; }
};

TEST_F(WwwQueueTest, StopRemovesWaitingRequestsByUrlAndCallbackButNeverARunningOne) {
    Sink sink;
    const Fn_www_getData cb1(&sink, &Sink::on), cb2(&sink, &Sink::other);
    www_->maxLoader = 1;
    www_->load("r", cb1);
    frame();
    C_wwwreq* x1 = www_->load("x", cb1);
    www_->load("y", cb1);
    C_wwwreq* x2 = www_->load("x", cb2);
    C_wwwreq* x3 = www_->load("x", Fn_www_getData(&sink, &Sink::on));

    // Running requests are out of reach.
    EXPECT_FALSE(www_->stop("r", nullptr));
    EXPECT_FALSE(www_->stop("r", cb1));
    EXPECT_EQ(www_->getWWW("r"), nullptr);

    // With a callback: the one nearest the tail, compared by function and object.
    EXPECT_EQ(www_->getWWW("x"), x3);
    EXPECT_TRUE(www_->stop("x", cb1));
    EXPECT_EQ(www_->getWWW("x"), x2);
    EXPECT_FALSE(www_->stop("x", Fn_www_getData([](C_wwwData&) {})));
    EXPECT_THAT(waiting(), ElementsAre("x", "y", "x"));

    // Without one: all of that URL.
    EXPECT_TRUE(www_->stop("x", nullptr));
    EXPECT_FALSE(www_->stop("x", nullptr));
    EXPECT_EQ(www_->getWWW("x"), nullptr);
    EXPECT_THAT(waiting(), ElementsAre("y"));
    EXPECT_EQ(www_->_pool.size(), 3u);
    EXPECT_EQ(www_->_pool.back()->url, "");
    (void)x1;

    http_->at(0).succeed();
    frames(3);
    EXPECT_THAT(requested(), ElementsAre("r", "y"));
    EXPECT_EQ(sink.calls, 1);  // r's final report only
}

TEST_F(WwwQueueTest, StopAllAbortsEverythingAndNothingIsReportedLater) {
    spend_budget_at_once();
    for (const char* u : {"a", "b", "c", "d"}) www_->load(u, calls_.fn(u));
    frames_until_requests(2);
    http_->at(0).announce(10);
    http_->at(0).deliver(5);  // a progress event due
    http_->at(1).succeed("done");

    EXPECT_FALSE(www_->stopAll());

    EXPECT_THAT(waiting(), IsEmpty());
    EXPECT_THAT(www_->_loader, IsEmpty());
    for (const auto& r : http_->requests()) {
        EXPECT_TRUE(r->disposed) << r->url;
        EXPECT_TRUE(r->destroyed) << r->url;
    }
    EXPECT_TRUE(http_->at(0).aborted);
    EXPECT_EQ(http_->in_flight(), 0u);
    frames(5);
    EXPECT_THAT(calls_.all, IsEmpty());
    EXPECT_EQ(http_->count(), 2u);

    // Everything went back to the pools and is used again.
    EXPECT_EQ(www_->_pool.size(), 4u);
    EXPECT_EQ(www_->_loader_pool.size(), 2u);
    www_->load("e", calls_.fn("e"));
    EXPECT_EQ(www_->_pool.size(), 3u);
    frame();
    EXPECT_EQ(www_->_loader_pool.size(), 1u);
    http_->last().succeed("e!");
    frame();
    EXPECT_THAT(calls_.tags(), ElementsAre("e"));
}

TEST_F(WwwQueueTest, CallbacksMayCallBackIntoTheManager) {
    spend_budget_at_once();
    // A final report that queues the next request: it starts in a later frame.
    www_->load("http://h/1", [&](C_wwwData& d) {
        calls_.fn("1")(d);
        www_->load("http://h/2", calls_.fn("2"));
    });
    frame();
    http_->last().succeed();
    frame();
    EXPECT_EQ(http_->count(), 1u);
    frame();
    EXPECT_THAT(requested(), ElementsAre("http://h/1", "http://h/2"));

    // A progress event that stops everything ends the step: the older loader, due an event
    // too, is no longer there.
    www_->load("http://h/3", [&](C_wwwData& d) {
        calls_.fn("3")(d);
        www_->stopAll();
    });
    frame();
    for (size_t i : {1u, 2u}) {
        http_->at(i).announce(10);
        http_->at(i).deliver(5);
    }
    frame();
    frames(2);
    EXPECT_THAT(calls_.tags(), ElementsAre("1", "3@500"));
    EXPECT_TRUE(www_->_loader.empty());
}

TEST_F(WwwQueueTest, DestroyingTheHostStopsEverythingWithoutCallbacks) {
    spend_budget_at_once();
    E_api::loader = www_;
    www_->load("a", calls_.fn("a"));
    www_->load("b", calls_.fn("b"));
    frame();

    host_->destroy();

    EXPECT_EQ(E_api::loader, nullptr);
    EXPECT_TRUE(http_->at(0).aborted);
    EXPECT_TRUE(http_->at(0).destroyed);
    frames(3);
    EXPECT_EQ(http_->count(), 1u);
    EXPECT_THAT(calls_.all, IsEmpty());
}

}  // namespace
}  // namespace dlaunch
