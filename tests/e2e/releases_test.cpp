// Signed releases end to end, with the real publisher and launcher: a device never goes back to
// an older release however properly signed, refuses an expired or swapped one, accepts either of
// two configured keys, and takes the publisher's rollback and resign; prune keeps exactly what
// the kept releases need; a publish that died between the manifest and its envelope leaves a
// folder that devices refuse and the next publish repairs.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <span>

#include "e2e/e2e.h"
#include "support/signing.h"

namespace dlaunch::test {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

std::span<const uint8_t> bytes_of(const std::string& s) {
    return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

int64_t now_utc_s() {
    using namespace std::chrono;
    return duration_cast<seconds>(system_clock::now().time_since_epoch()).count();
}

class Releases : public E2e {
  protected:
    // The sample published again into the content folder as version `version`, `extra` flags
    // added.
    void publish_version(const std::string& version, std::vector<std::string> extra = {},
                         const std::string& assembly = SAMPLE_ASSEMBLY,
                         const std::string& out = "content") {
        std::vector<std::string> args = {
            "--out", path(out),       "--version-api", version, "--key", path("manifest.pem"),
            "--aot", SAMPLE_METADATA, "--hotfix",      assembly};
        args.insert(args.end(), extra.begin(), extra.end());
        publisher(args);
    }
    // Serves the content folder's top-level files as they are now.
    void serve_folder(const std::string& out = "content") {
        for (const std::string& name : list_dir(path(out)))
            if (name != "_releases")
                server_.set_body("/android/" + name, read_file(path(out + "/" + name)));
    }
    // Serves release `seq` from the history: its manifest (kept under its SHA-256) and envelope.
    void serve_release(uint64_t seq) {
        const std::string h = path("content/_releases/" + std::to_string(seq) + "/");
        for (const std::string& name : list_dir(h))
            if (name.starts_with("_versionh_"))
                server_.set_body("/android/_versionh", read_file(h + name));
        server_.set_body("/android/_versionh.sig", read_file(h + "_versionh.sig"));
    }
    // A boot of device `data`, whose keys are `keys` (by default the publisher's); `offline`
    // false keeps it from starting its good release without a manifest.
    test::Run boot_device(const std::string& data, const std::string& keys = {},
                          bool offline = true) {
        std::vector<std::string> args = host_args(data, 8, false);
        if (!offline) {
            args.push_back("--set");
            args.push_back("offline_after_s=0");
        }
        args.push_back("--set");
        args.push_back("manifest_key=" + (keys.empty() ? key_ : keys));
        args.push_back("--set");
        args.push_back("log=1");  // the version record
        return boot(args);
    }
    void expect_started(const test::Run& r, const std::string& version) {
        EXPECT_EQ(r.code, 0) << r.err;
        EXPECT_THAT(r.err, HasSubstr(kGameStarted));
        EXPECT_THAT(app_log_of(r), HasSubstr(" Hot： " + version + " "));
    }
    void expect_refused(const test::Run& r, const std::string& data, const std::string& record) {
        EXPECT_EQ(r.code, 2) << r.err;
        EXPECT_THAT(r.err, Not(HasSubstr(kGameStarted)));
        EXPECT_THAT(app_log(data), HasSubstr(record));
    }
    // The version record goes to the console, which the program writes to stderr.
    static const std::string& app_log_of(const test::Run& r) { return r.err; }
};

TEST_F(Releases, ADeviceNeverGoesBackToAnOlderReleaseNorTakesAnotherUnderTheSameSeq) {
    publish_version("2");
    serve_folder();
    expect_started(boot_device("data"), "2");

    serve_release(1);  // properly signed, but older than what this device saw
    expect_refused(boot_device("data", {}, false), "data",
                   "seq 1 is older than seq 2, accepted before");

    serve_release(2);  // the same release again
    expect_started(boot_device("data"), "2");

    // Another manifest under seq 2, from a folder whose history knows nothing of this one.
    publish_version("2-other", {"--seq", "2"}, SAMPLE_ASSEMBLY, "elsewhere");
    serve_folder("elsewhere");
    expect_refused(boot_device("data", {}, false), "data",
                   "seq 2 vouches for another manifest than the one accepted with it");
    // A new device has seen neither: it takes it.
    expect_started(boot_device("fresh"), "2-other");
}

TEST_F(Releases, ExpiredEnvelopesAreRefusedPastTheGraceAndEitherOfTwoKeysSigns) {
    // A second key the build ships beside the publisher's (a rotation in progress).
    const SigningKey second;
    const std::string keys = second.public_key_base64() + ", " + key_;
    const std::string manifest = content_.at("_versionh");
    struct Row {
        const char* data;
        int64_t expires;
        const char* record;  // empty: accepted
    } const rows[] = {
        {"expired", now_utc_s() - 2 * 86400, "release refused by its expires check:"},
        {"within-grace", now_utc_s() - 3600, ""},
        {"valid", now_utc_s() + 86400, ""},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.data);
        server_.set_body("/android/_versionh.sig",
                         second.envelope(bytes_of(manifest), 1, row.expires));
        const test::Run r = boot_device(row.data, keys);
        if (*row.record)
            expect_refused(r, row.data, row.record);
        else
            expect_started(r, "1");
    }
    // The publisher's own envelope boots under the same two keys.
    serve_content();
    expect_started(boot_device("publisher-signed", keys), "1");
}

TEST_F(Releases, RollbackAndResignAreAcceptedByADeviceThatSawTheNewerSeq) {
    publish_version("2");
    serve_folder();
    expect_started(boot_device("data"), "2");

    const test::Run back = publisher(
        {"rollback", "--out", path("content"), "--to", "1", "--key", path("manifest.pem")});
    // No new release: release 1 again, under the next seq of the envelope.
    EXPECT_THAT(back.out, testing::StartsWith("_versionh.sig seq 3: release 1 ("));
    serve_folder();
    expect_started(boot_device("data"), "1");

    const test::Run renewed = publisher(
        {"resign", "--out", path("content"), "--key", path("manifest.pem"), "--expires-in", "7"});
    EXPECT_EQ(renewed.out, "_versionh.sig seq 4\n");
    serve_folder();
    expect_started(boot_device("data"), "1");

    const test::Run listed = publisher({"releases", "--out", path("content")});
    EXPECT_EQ(count_of(listed.out, "\n"), 2u);
    EXPECT_THAT(listed.out, testing::MatchesRegex("1 [^\n]* 1 [^\n]* live\n2 [^\n]*\n"));
    EXPECT_THAT(listed.out, testing::Not(testing::EndsWith(" live\n")));
    const test::Run shown = publisher({"show", path("content/_versionh.sig")});
    EXPECT_THAT(shown.out, testing::StartsWith("seq 4\nexpires "));
}

TEST_F(Releases, PruneKeepsWhatTheKeptReleasesNeedAndNothingElse) {
    // Version 2 ships another assembly file (the same module with one byte more at its end).
    const std::string longer = path("Assembly-CSharp.so");
    write_file(longer, read_file(SAMPLE_ASSEMBLY) + std::string(1, '\0'));
    publish_version("2", {}, longer);
    const std::vector<std::string> before = list_dir(path("content"));
    // Two assemblies, the patch and the raw patch between them and their indexes, one metadata
    // file, manifest, envelope, history.
    EXPECT_EQ(before.size(), 10u);
    const auto patch = std::find_if(before.begin(), before.end(),
                                    [](const std::string& n) { return n.ends_with(".zpatch"); });
    ASSERT_NE(patch, before.end());
    const std::string raw = patch->substr(0, patch->size() - 7) + ".rpatch";
    EXPECT_THAT(before, testing::Contains(raw));

    // The live release and one other: nothing goes.
    const test::Run kept_one = publisher({"prune", "--out", path("content"), "--keep", "1"});
    EXPECT_EQ(kept_one.out, "");
    const test::Run pruned = publisher({"prune", "--out", path("content"), "--keep", "0"});
    // The patch from the removed file goes with it, and the index no longer lists it.
    EXPECT_EQ(pruned.out,
              module("Assembly-CSharp.so_") + "\n" + raw + "\n" + *patch + "\n_releases/1/\n");
    EXPECT_EQ(read_file(path("content/_patches")), "");
    EXPECT_EQ(read_file(path("content/_patches2")), "");
    EXPECT_EQ(list_dir(path("content/_releases")), std::vector<std::string>{"2"});
    std::vector<std::string> after = list_dir(path("content"));
    EXPECT_EQ(after.size(), 7u);
    // Every file release 2 lists is still there, so a device boots it.
    serve_folder();
    expect_started(boot_device("data"), "2");
    EXPECT_THAT(requests_with(module("Assembly-CSharp.so_")), testing::IsEmpty());
}

TEST_F(Releases, APublishThatDiedBeforeItsEnvelopeIsRefusedUntilTheNextPublishRepairsIt) {
    // The new manifest is live, the envelope still the old one's.
    publish_version("2", {}, SAMPLE_ASSEMBLY, "scratch");
    write_file(path("content/_versionh"), read_file(path("scratch/_versionh")));
    serve_folder();
    expect_refused(boot_device("data", {}, false), "data", "release refused by its sha256 check:");

    publish_version("3");
    serve_folder();
    const test::Run r = boot_device("data");
    expect_started(r, "3");
    EXPECT_THAT(read_file(path("content/_versionh.sig")), HasSubstr("\nseq 2\n"));
}

}  // namespace
}  // namespace dlaunch::test
