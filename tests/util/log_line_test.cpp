#include <gtest/gtest.h>

#include "support/test_env.h"
#include "util/eutil.h"

namespace dlaunch {
namespace {

class LogLine : public test::TestEnv {};

TEST_F(LogLine, StampTagAndValues) {
    // 2024-01-31 09:05:07.123 local time
    EXPECT_EQ(Eutil::date(), "20240131 09:05:07.123 ");
    Eutil::logError("load err =>", "a/b.bin");
    ASSERT_EQ(console_->lines.size(), 1u);
    EXPECT_EQ(console_->lines[0].text, "20240131 09:05:07.123 E load err => a/b.bin");
}

}  // namespace
}  // namespace dlaunch
