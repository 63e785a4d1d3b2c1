// The download manager's speed meter, sampled by the step while transfers are active.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "net/www_fixture.h"

namespace dlaunch {
namespace {

using engine::LogKind;
using ::testing::ElementsAre;

class WwwSpeedTest : public test::WwwTest {};

TEST_F(WwwSpeedTest, TheMeterSmoothsSamplesAndStartsOverAfterAGapOfMoreThanFiveSeconds) {
    E_ini::log = 2;
    struct Case {
        int64_t pause;  // from the last sample to the first step that sees the next transfer
        int32_t speed;
    } const cases[] = {
        {4900, 6},  // a zero sample halves the speed
        {5001, 0},  // starts over
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.pause);
        www_->_speed = C_www_speed{};
        console_->lines.clear();
        const int64_t t = clock_->local_ms();

        www_->load("http://h/a");
        frame();
        engine::FakeHttpRequest& a = http_->last();
        clock_->set(t + 100);
        frame();  // the first sample only starts the meter
        EXPECT_EQ(www_->_speed.last_time, t + 100);

        a.deliver(10000);
        clock_->set(t + 1100);
        frame();
        EXPECT_EQ(www_->getSpeed(), 5);  // (0 + 10000 / 1000) / 2
        a.deliver(20000);
        clock_->set(t + 1400);
        frame();  // within the period: no sample
        EXPECT_EQ(www_->getSpeed(), 5);
        clock_->set(t + 2100);
        frame();
        EXPECT_EQ(www_->getSpeed(), 12);  // (5 + 20000 / 1000) / 2
        a.succeed();
        clock_->set(t + 2200);
        frame();
        EXPECT_EQ(www_->_speed.succTotal, 30000u);
        EXPECT_TRUE(www_->_loader.empty());

        // Idle steps do not sample.
        clock_->set(t + 2100 + c.pause - 100);
        www_->load("http://h/b");
        frame();
        EXPECT_EQ(www_->getSpeed(), 12);
        clock_->set(t + 2100 + c.pause);
        frame();
        EXPECT_EQ(www_->getSpeed(), c.speed);
        www_->stopAll();

        std::vector<std::string> speed_lines;
        for (const std::string& l : lines(LogKind::info))
            if (l.starts_with(" 当前下载速度")) speed_lines.push_back(l);
        std::vector<std::string> expected = {" 当前下载速度 0.04 Mb/s 10000 0",
                                             " 当前下载速度 0.10 Mb/s 30000 0"};
        if (c.speed != 0) expected.push_back(" 当前下载速度 0.05 Mb/s 0 0");
        EXPECT_EQ(speed_lines, expected);
    }
}

}  // namespace
}  // namespace dlaunch
