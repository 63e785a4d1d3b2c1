// The release book's pure part: how records name a release.
#include "boot/release_book.h"

#include <gtest/gtest.h>

#include <string>

#include "util/bytes.h"

namespace dlaunch {
namespace {

TEST(ReleaseBookName, IsTheVersionQuotedWithTheFirstTwelveDigitsOfTheDigest) {
    const std::string manifest = "a manifest";
    const std::string digest = ReleaseBook::digest_of(Bytes(manifest.begin(), manifest.end()));
    ASSERT_EQ(digest.size(), 64u);
    EXPECT_EQ(ReleaseBook::name("1.2.3", digest), "\"1.2.3\" (" + digest.substr(0, 12) + ")");
    EXPECT_EQ(ReleaseBook::name("", "0123456789abcdef"), "\"\" (0123456789ab)");
    EXPECT_EQ(ReleaseBook::name("v", "abc"), "\"v\" (abc)");
}

}  // namespace
}  // namespace dlaunch
