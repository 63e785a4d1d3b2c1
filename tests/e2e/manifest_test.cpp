// Whole boots around the manifest: what a cold and a warm boot fetch and keep, and the manifests
// a boot must refuse before any downloaded code runs.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <random>
#include <span>

#include "boot/eversion_hybrid.h"
#include "e2e/e2e.h"
#include "support/signing.h"
#include "util/eutil.h"

namespace dlaunch::test {
namespace {

using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;

// Only a view: the string must outlive every use of the span.
std::span<const uint8_t> bytes_of(const std::string& s) {
    return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

// The length comes from the iterators, so zero bytes inside a binary manifest survive the copy.
std::string text_of(const Bytes& b) {
    return {b.begin(), b.end()};
}

using Manifest = E2e;

// Both boots share the default data folder, which is what makes the second one warm.
TEST_F(Manifest, ColdBootCachesEveryFileByNameAndDigestAndWarmBootFetchesOnlyTheManifest) {
    const test::Run cold = boot();
    ASSERT_EQ(cold.code, 0) << cold.err;
    EXPECT_THAT(cold.err, HasSubstr("[sample game] Main.startGameHotFix: the game started"));
    EXPECT_THAT(cold.err, HasSubstr(kGameStarted));
    EXPECT_THAT(cold.err, HasSubstr(kPictureArrived));
    EXPECT_THAT(requests_with("/android/_ads/logo.png"), Not(IsEmpty()));
    // The picture is kept under its plain path outside _d, so it is compared here and not among
    // the modules below.
    EXPECT_EQ(read_file(path("data/_ads/logo.png")), picture_);
    EXPECT_EQ(cache_files(), modules_);
    for (const std::string& m : modules_) {
        SCOPED_TRACE(m);
        EXPECT_EQ(read_file(path("data/_d/" + m)), content_.at(m));
    }
    EXPECT_EQ(unverified_files(path("data/_d")), "");

    // The server's request list keeps growing across boots, so this count marks where the warm
    // boot's lines begin.
    const size_t before = server_.request_lines().size();
    const test::Run warm = boot();
    ASSERT_EQ(warm.code, 0) << warm.err;
    EXPECT_THAT(warm.err, HasSubstr(kGameStarted));
    // The picture comes from the copy the cold boot left, so it is not among the requests.
    EXPECT_THAT(warm.err, HasSubstr(kPictureArrived));
    const std::vector<std::string> lines = server_.request_lines();
    std::vector<std::string> paths;
    // Queries carry changing stamps, so each line is cut at '?': "GET /sd/extend?a=1" becomes "GET
    // /sd/extend". A line without one stays whole, because find gives npos. Sorting then leaves
    // the order of requests out of the comparison.
    for (size_t i = before; i < lines.size(); ++i)
        paths.push_back(lines[i].substr(0, lines[i].find('?')));
    std::sort(paths.begin(), paths.end());
    EXPECT_EQ(paths, (std::vector<std::string>{"GET /android/_versionh",
                                               "GET /android/_versionh.sig", "GET /sd/extend"}));
}

// Each row breaks one link: no signature, a signature by another key, or changed bytes under the
// genuine signature. A data folder per row keeps one boot's log and cache from satisfying the
// checks of the next.
TEST_F(Manifest, ABadlySignedManifestIsRefusedAndTheGameNeverStarts) {
    const std::string manifest = content_.at("_versionh");
    const std::string signature = content_.at("_versionh.sig");
    // The boots are still given key_, so an envelope made by this key is well formed but does not
    // match.
    SigningKey other;
    std::string tampered = manifest;
    // XOR with a nonzero value always changes the byte, while the length stays the same.
    tampered[tampered.size() / 2] = static_cast<char>(tampered[tampered.size() / 2] ^ 0x5a);
    struct Row {
        const char* name;
        std::string versionh;
        std::optional<std::string> sig;  // nothing: the server answers 404
        const char* record;
    };
    const Row rows[] = {
        {"unsigned", manifest, std::nullopt, " 404 # retry:_versionh.sig"},
        {"wrongly signed", manifest, other.envelope(bytes_of(manifest)),
         "[hybrid] release refused by its signature check:"},
        {"tampered", tampered, signature, "[hybrid] release refused by its sha256 check:"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const std::string data = std::string("data-") + row.name;
        server_.set_body("/android/_versionh", row.versionh);
        if (row.sig)
            server_.set_body("/android/_versionh.sig", *row.sig);
        else
            server_.set_status("/android/_versionh.sig", 404);
        const size_t before = requests_with("/android/").size();
        const test::Run r = boot(data, 6);
        EXPECT_EQ(r.code, 2) << r.err;
        EXPECT_THAT(r.err, Not(HasSubstr(kGameStarted)));
        EXPECT_THAT(r.err, Not(HasSubstr("Main.startGameHotFix")));
        EXPECT_THAT(app_log(data), HasSubstr(row.record));
        // Refused before any module was asked for, so nothing of it is in the cache.
        for (const std::string& m : modules_) EXPECT_THAT(requests_with(m), IsEmpty()) << m;
        EXPECT_THAT(cache_files(data), IsEmpty());
        // Shows that this boot did reach the server; without it, a launcher that failed at once
        // would pass the checks for absent requests.
        EXPECT_GT(requests_with("/android/").size(), before);
    }
}

TEST_F(Manifest, RandomBytesWithoutAKeyAskForAnUpdateAndAreNotFetchedAgain) {
    // A fixed seed makes the same 2000 bytes on every run, so a failure can be repeated.
    std::mt19937 random(7);
    std::string noise(2000, '\0');
    for (char& c : noise) c = static_cast<char>(random());
    server_.set_body("/android/_versionh", noise);
    // The last argument leaves out manifest_key, which is why no signature is requested below.
    const test::Run r = boot("data", 6, false);
    EXPECT_EQ(r.code, 2) << r.err;
    EXPECT_THAT(r.out, HasSubstr("need update app"));
    EXPECT_THAT(r.err, Not(HasSubstr(kGameStarted)));
    // The match is by substring and would count "_versionh.sig" as well, so one line means a
    // single fetch of the manifest and nothing beside it.
    EXPECT_EQ(requests_with("/android/_versionh").size(), 1u);
    EXPECT_THAT(requests_with("/android/_versionh.sig"), IsEmpty());
    const std::string log = app_log();
    EXPECT_THAT(log, HasSubstr("the manifest is not verified: no signing key is configured"));
    EXPECT_THAT(log, HasSubstr("资源版本格式读取错误"));
}

TEST_F(Manifest, AHostileEntryRefusesTheManifestAndNothingIsWrittenOutsideTheData) {
    // The digest and the length 4 are right for the body "evil", so a refusal cannot come from
    // mismatched content, only from the entry's name.
    const std::string evil_md5 = Eutil::md5("evil");
    Eversion_hybrid hostile;
    hostile.version_api = "1";
    hostile.add_aot("../evil", evil_md5, 4);
    // A genuine entry stands beside the bad one, to show that the whole manifest is refused and
    // not just one line of it. Its digest is the part of the cache name after the last '_';
    // searching from the end matters for names with underscores of their own, as "a_b.so_12" must
    // give "12".
    const std::string game = module("Assembly-CSharp.so_");
    hostile.add_hotfix("Assembly-CSharp.so", game.substr(game.rfind('_') + 1),
                       static_cast<int32_t>(content_.at(game).size()));
    const std::string versionh = text_of(hostile.write_file(path("hostile/_versionh")));
    // The manifest is validly signed by this key, so the signature check lets it through to the
    // check of its entries.
    SigningKey signer;
    server_.set_body("/android/_versionh", versionh);
    server_.set_body("/android/_versionh.sig", signer.envelope(bytes_of(versionh)));
    // The file is served under both the resolved and the literal address, so a launcher that did
    // ask for it would get the bytes rather than a 404, and the later checks would notice.
    server_.set_body("/evil_" + evil_md5, "evil");
    server_.set_body("/android/../evil_" + evil_md5, "evil");

    // The fixture's key is left out because the boot has to trust the signer made above; its
    // public key is appended instead.
    std::vector<std::string> args = host_args("data", 6, false);
    args.push_back("--set");
    args.push_back("manifest_key=" + signer.public_key_base64());
    const test::Run r = boot(args);
    EXPECT_EQ(r.code, 2) << r.err;
    EXPECT_THAT(r.out, HasSubstr("need update app"));
    EXPECT_THAT(r.err, Not(HasSubstr(kGameStarted)));
    EXPECT_THAT(app_log(), HasSubstr("hostile manifest entry"));
    EXPECT_THAT(requests_with("evil"), IsEmpty());
    // The genuine module must not be requested either, although its entry is correct.
    EXPECT_THAT(requests_with("Assembly-CSharp"), IsEmpty());
    EXPECT_THAT(cache_files(), IsEmpty());
    // Nowhere in the test folder or next to it.
    for (const auto& e : std::filesystem::recursive_directory_iterator(dir()))
        EXPECT_THAT(e.path().filename().string(), Not(HasSubstr("evil"))) << e.path();
    const std::filesystem::path parent = std::filesystem::path(dir()).parent_path().parent_path();
    EXPECT_FALSE(std::filesystem::exists(parent / ("evil_" + evil_md5)));
}

}  // namespace
}  // namespace dlaunch::test
