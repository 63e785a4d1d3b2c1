// The boot's bodies have byte limits: the remote query's answer, the manifest and its signature
// file. A body past its limit is a failed transfer whose record names the address and the limit.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <ostream>
#include <string>

#include "boot/boot_env.h"
#include "support/signing.h"

namespace dlaunch {
namespace {

using ::testing::AllOf;
using ::testing::Contains;
using ::testing::HasSubstr;

// One limited body: the host setting that limits it, which of the three bodies it is, and the tip
// its failure leads to.
struct LimitRow {
    const char* name;
    const char* setting;
    enum Body { answer, manifest, signature } body;
    const char* tip;  // on the launch screen once failures have gone on for 3 s
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in LimitRow's namespace.
void PrintTo(const LimitRow& row, std::ostream* os) {
    *os << row.name;
}

class BodyLimitTest : public test::BootEnv, public ::testing::WithParamInterface<LimitRow> {
  protected:
    // The game published with a signed manifest.
    void publish_signed() {
        // Settings are installed by boot(), so the key has to be in place before it.
        settings_["manifest_key"] = key_.public_key_base64();
        publish_game();
        serve_manifest();
        // The manifest is written a second time here, and the signature holds only if both writes
        // give the same bytes. The modules must be published before either.
        server_.routes[sig_path()].body = key_.envelope(test::bytes_of(manifest_file()));
    }
    static std::string path_of(LimitRow::Body b) {
        return b == LimitRow::answer     ? extend_path()
               : b == LimitRow::manifest ? versionh_path()
                                         : sig_path();
    }
    test::SigningKey key_;
};

TEST_P(BodyLimitTest, ABodyPastItsLimitIsAFailedTransferNamingTheAddressAndTheLimit) {
    const LimitRow& row = GetParam();
    settings_[row.setting] = "16";
    publish_signed();
    // One byte over the limit. This replaces the good body, so it must follow publish_signed();
    // the other two bodies stay valid under their default limits.
    server_.routes[path_of(row.body)].body = std::string(17, '{');
    boot();
    // Long enough to pass the 3 s after which the tip appears: 122 frames of 33 ms.
    run_ms(4000);
    const auto gets = server_.of(path_of(row.body));
    ASSERT_FALSE(gets.empty());
    // A single record must hold both the full address, query included, and the limit; a parse
    // error on the braces would not match.
    EXPECT_THAT(errors(),
                Contains(AllOf(HasSubstr(gets.front().url), HasSubstr("limit of 16 bytes"))));
    EXPECT_THAT(tip(), HasSubstr(row.tip));
    EXPECT_FALSE(launched());
}

// The row's name becomes the test's suffix, so it must be unique and made of letters, digits or
// underscores.
INSTANTIATE_TEST_SUITE_P(
    Rows, BodyLimitTest,
    ::testing::Values(LimitRow{"answer", "max_answer_bytes", LimitRow::answer, "net error,retry："},
                      LimitRow{"manifest", "max_manifest_bytes", LimitRow::manifest,
                               " 404 # retry:_versionh"},
                      LimitRow{"signature", "max_signature_bytes", LimitRow::signature,
                               " 404 # retry:_versionh.sig"}),
    [](const ::testing::TestParamInfo<LimitRow>& info) { return info.param.name; });

TEST_F(BodyLimitTest, TheDefaultsLetALargeAnswerAndASignatureThrough) {
    // The filler is 921600 bytes, which with its JSON wrapping stays under the default of 1048576.
    server_.routes[extend_path()].body =
        R"({"data":{"note":")" + std::string(900 * 1024, 'x') + R"("}})";
    publish_signed();
    boot();
    ASSERT_TRUE(run_until([&] { return launched(); }, 100));
    const auto requests = http_->requests();
    for (const auto& r : requests) {
        SCOPED_TRACE(r->url);
        const std::string path = test::ContentServer::path_of(r->url);
        // Other requests, such as the modules', are compared with their own limit and so pass
        // whatever it is.
        const uint64_t expected = path == extend_path()     ? 1u << 20
                                  : path == versionh_path() ? 64u << 20
                                  : path == sig_path()      ? 4096u
                                                            : r->byte_limit;
        EXPECT_EQ(r->byte_limit, expected);
    }
}

}  // namespace
}  // namespace dlaunch
