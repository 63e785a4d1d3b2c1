// dlaunch-publish's release tracks, run as a program on temporary folders: every envelope it
// writes reads back and verifies as a device reads it, its seq grows per track, the version-1
// files follow what production gives everyone, and what cannot be done is refused with the
// folder untouched.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "apps/programs.h"
#include "engine/elf_image.h"
#include "support/test_env.h"
#include "util/ed25519.h"
#include "util/eutil.h"
#include "util/gzip_resync.h"
#include "util/patch_index.h"
#include "util/raw_patch.h"
#include "util/release_envelope.h"
#include "util/track_envelope.h"

namespace dlaunch {
namespace {

using ::testing::HasSubstr;
namespace fs = std::filesystem;

std::span<const uint8_t> bytes_of(const std::string& s) {
    return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

int64_t now_utc_s() {
    using namespace std::chrono;
    return duration_cast<seconds>(system_clock::now().time_since_epoch()).count();
}

class PublishTracks : public test::TestEnv {
  protected:
    void SetUp() override {
        test::TestEnv::SetUp();
        const test::Run r = publish({"keygen", "--out", path("key.pem")});
        ASSERT_EQ(r.code, 0) << r.err;
        std::string b64 = r.out;
        while (!b64.empty() && b64.back() == '\n') b64.pop_back();
        key_ = *Ed25519::base64_decode(b64);
    }
    test::Run publish(std::vector<std::string> args) {
        args.insert(args.begin(), DLAUNCH_PUBLISH);
        return test::run_program(args, dir());
    }
    // A command on the folder with the key, expected to succeed.
    test::Run command(const std::string& name, std::vector<std::string> args) {
        args.insert(args.begin(), {name, "--out", out(), "--key", path("key.pem")});
        const test::Run r = publish(args);
        EXPECT_EQ(r.code, 0) << r.err;
        return r;
    }
    // Publishes version `v`, whose assembly differs from the others by its last bytes.
    test::Run publish_version(int v, std::vector<std::string> extra = {}) {
        const std::string m = path("v" + std::to_string(v) + "/Assembly-CSharp.so");
        if (!fs::exists(m))
            test::write_file(m, test::read_file(SAMPLE_ASSEMBLY) + std::string(v, 'x'));
        std::vector<std::string> args = {"--out",           out(),   "--version-api",
                                         std::to_string(v), "--key", path("key.pem"),
                                         "--hotfix",        m};
        args.insert(args.end(), extra.begin(), extra.end());
        const test::Run r = publish(args);
        EXPECT_EQ(r.code, 0) << r.err;
        return r;
    }
    std::string out() { return path("root/android"); }
    // The track's envelope as a device reads it, checked against the publisher's key.
    TrackEnvelope envelope(const std::string& track) {
        const std::string text = test::read_file(out() + "/_tracks/" + track + ".sig");
        std::string why;
        std::optional<TrackEnvelope> e = TrackEnvelope::read(bytes_of(text), 4096, why);
        EXPECT_TRUE(e) << why << "\n" << text;
        if (!e) return {};
        EXPECT_TRUE(e->signed_by_one_of({key_}));
        EXPECT_EQ(e->game, "mygame");
        EXPECT_EQ(e->pf, "android");
        EXPECT_EQ(e->track, track);
        // Every release it names is served under its content address, with those bytes.
        for (const auto* p : {&e->release, e->base ? &*e->base : nullptr}) {
            if (!p) continue;
            const std::string m = release_manifest(p->release);
            EXPECT_EQ(Eutil::sha256_bytes(bytes_of(m)), p->sha256) << p->release;
            EXPECT_TRUE(fs::exists(out() + "/_releases/" + std::to_string(p->release) +
                                   "/_versionh_" + p->sha256));
            // And its digest file, by the line naming it: a row per module, each the SHA-256 of
            // the file served.
            const std::optional<std::string> digests =
                e->extension(p == &e->release ? "digests" : "base_digests");
            if (!fs::exists(digests_file(p->release))) {
                EXPECT_FALSE(digests) << p->release;
                continue;
            }
            const std::string text = test::read_file(digests_file(p->release));
            EXPECT_EQ(digests, std::optional(Eutil::sha256_bytes(bytes_of(text))));
            std::istringstream rows(text);
            for (std::string name, md5, sha, length; rows >> name >> md5 >> sha >> length;)
                EXPECT_EQ(
                    Eutil::sha256_bytes(bytes_of(test::read_file(out() + "/" + name + "_" + md5))),
                    sha)
                    << name;
        }
        return *e;
    }
    // Release R's digest file, "" when it has none.
    std::string digests_file(uint64_t r) {
        const std::string h = out() + "/_releases/" + std::to_string(r) + "/";
        for (const std::string& n : test::list_dir(h))
            if (n.starts_with("_sha256_")) return h + n;
        return {};
    }
    std::string release_manifest(uint64_t r) {
        const std::string h = out() + "/_releases/" + std::to_string(r) + "/";
        for (const std::string& n : test::list_dir(h))
            if (n.starts_with("_versionh_")) return test::read_file(h + n);
        ADD_FAILURE() << "no manifest in " << h;
        return {};
    }
    // The version-1 envelope, verified, and the manifest it vouches for.
    ReleaseEnvelope v1() {
        std::string why;
        std::optional<ReleaseEnvelope> e =
            ReleaseEnvelope::read(bytes_of(test::read_file(out() + "/_versionh.sig")), why);
        EXPECT_TRUE(e) << why;
        if (!e) return {};
        EXPECT_TRUE(e->signed_by_one_of({key_}));
        EXPECT_EQ(Eutil::sha256_bytes(bytes_of(test::read_file(out() + "/_versionh"))), e->sha256);
        return *e;
    }
    // Every file of the folder with its bytes (locks aside).
    std::map<std::string, std::string> snapshot() {
        std::map<std::string, std::string> files;
        if (!fs::exists(out())) return files;
        for (const auto& f : fs::recursive_directory_iterator(out()))
            if (f.is_regular_file() && f.path().extension() != ".lock")
                files[f.path().string()] = test::read_file(f.path().string());
        return files;
    }

    Bytes key_;
};

TEST_F(PublishTracks, AStagedReleaseIsWidenedHaltedAndCompletedUnderAGrowingSeq) {
    publish_version(1, {"--game", "mygame"});
    TrackEnvelope e = envelope("production");
    EXPECT_EQ(e.seq, 1u);
    EXPECT_EQ(e.release.release, 1u);
    EXPECT_EQ(e.rollout, 10000u);
    EXPECT_FALSE(e.base);
    EXPECT_NEAR(static_cast<double>(e.expires - now_utc_s()), 30.0 * 86400, 120);
    EXPECT_EQ(e.target, engine::host_elf_target().name);
    const TrackEnvelope::Pointer first = e.release;
    EXPECT_EQ(v1().seq, 1u);
    EXPECT_EQ(v1().sha256, first.sha256);

    // The game is kept: later publishes need no --game. Half a percent is 50 basis points.
    publish_version(2, {"--rollout", "0.5"});
    const std::string old_launchers = test::read_file(out() + "/_versionh.sig");
    e = envelope("production");
    EXPECT_EQ(e.seq, 2u);
    EXPECT_EQ(e.release.release, 2u);
    EXPECT_EQ(e.rollout, 50u);
    ASSERT_TRUE(e.base);
    EXPECT_EQ(*e.base, first);
    EXPECT_NEAR(static_cast<double>(e.expires - now_utc_s()), 7.0 * 86400, 120);
    const TrackEnvelope::Pointer second = e.release;

    struct Step {
        std::string command;
        std::vector<std::string> args;
        uint32_t rollout;
    } const steps[] = {
        {"rollout", {"--track", "production", "--to", "10"}, 1000},
        {"halt", {}, 0},
        {"rollout", {"--to", "12.34"}, 1234},
    };
    uint64_t seq = 2;
    for (const Step& s : steps) {
        SCOPED_TRACE(s.command + " " + std::to_string(s.rollout));
        command(s.command, s.args);
        e = envelope("production");
        EXPECT_EQ(e.seq, ++seq);
        EXPECT_EQ(e.release, second);
        EXPECT_EQ(e.rollout, s.rollout);
        EXPECT_EQ(e.base, std::optional(first));
        // Launchers that read no track keep the base.
        EXPECT_EQ(test::read_file(out() + "/_versionh.sig"), old_launchers);
    }
    const test::Run shown = publish({"show", out() + "/_tracks/production.sig"});
    EXPECT_EQ(shown.code, 0) << shown.err;
    EXPECT_THAT(shown.out, HasSubstr("track production\nseq 5\n"));
    EXPECT_THAT(shown.out, HasSubstr("\nrollout 1234\nbase 1 " + first.sha256 + "\n"));

    // Complete: the base goes, and the candidate is what everyone gets, old launchers too.
    command("rollout", {"--to", "100"});
    e = envelope("production");
    EXPECT_EQ(e.seq, 6u);
    EXPECT_EQ(e.rollout, 10000u);
    EXPECT_FALSE(e.base);
    EXPECT_EQ(v1().seq, 2u);
    EXPECT_EQ(v1().sha256, second.sha256);
    // Only the publishes made releases.
    EXPECT_EQ(test::list_dir(out() + "/_releases"),
              (std::vector<std::string>{"1", "2", "game", "target"}));
}

// The "update" line: said by publish and promote (absent when not told), kept by rollout, halt
// and resign unless told, dropped by a rollback.
TEST_F(PublishTracks, AnOptionalUpdateIsKeptByEveryMoveUnlessToldAndGoneWithARollback) {
    publish_version(1, {"--game", "mygame"});
    EXPECT_EQ(envelope("production").extension("update"), std::nullopt);
    struct Step {
        std::string command;  // "publish" publishes the next version
        std::vector<std::string> args;
        std::optional<std::string> update;
    } const steps[] = {
        {"publish", {"--rollout", "10", "--optional"}, "optional"},
        {"rollout", {"--to", "20"}, "optional"},
        {"halt", {}, "optional"},
        {"resign", {}, "optional"},
        {"rollout", {"--to", "30", "--mandatory"}, "mandatory"},
        {"resign", {"--optional"}, "optional"},
        {"publish", {}, std::nullopt},
        {"promote", {"--from", "production", "--to", "beta", "--optional"}, "optional"},
        {"rollback", {"--to", "1"}, std::nullopt},
    };
    int v = 1;
    for (const Step& s : steps) {
        SCOPED_TRACE(s.command + " " + testing::PrintToString(s.args));
        if (s.command == "publish")
            publish_version(++v, s.args);
        else
            command(s.command, s.args);
        const std::string track = s.command == "promote" ? "beta" : "production";
        const TrackEnvelope e = envelope(track);
        EXPECT_EQ(e.extension("update"), s.update);
        EXPECT_EQ(e.optional_update(), s.update == "optional");
    }
    // Told twice, or without a key: a usage error, nothing written.
    const auto before = snapshot();
    EXPECT_EQ(publish({"rollout", "--out", out(), "--key", path("key.pem"), "--to", "5",
                       "--optional", "--mandatory"})
                  .code,
              2);
    EXPECT_EQ(publish({"--out", out(), "--version-api", "9", "--optional", "--hotfix",
                       path("v1/Assembly-CSharp.so")})
                  .code,
              2);
    EXPECT_EQ(snapshot(), before);
}

TEST_F(PublishTracks, PromoteAndRollbackPointAtReleasesThereWithoutMakingOne) {
    publish_version(1, {"--game", "mygame"});
    publish_version(2, {"--track", "beta"});
    const TrackEnvelope beta = envelope("beta");
    EXPECT_EQ(beta.seq, 1u);
    EXPECT_EQ(beta.release.release, 2u);
    EXPECT_EQ(envelope("production").seq, 1u);
    EXPECT_EQ(v1().seq, 1u);  // a beta release reaches no launcher without a track

    command("promote", {"--from", "beta", "--to", "production", "--rollout", "1"});
    TrackEnvelope e = envelope("production");
    EXPECT_EQ(e.seq, 2u);
    EXPECT_EQ(e.release, beta.release);
    EXPECT_EQ(e.rollout, 100u);
    EXPECT_EQ(e.base->release, 1u);
    EXPECT_EQ(v1().seq, 1u);

    // A staged beta: --candidate promotes what its share gets, not what everyone gets.
    publish_version(3, {"--track", "beta", "--rollout", "50"});
    command("promote", {"--from", "beta", "--to", "production", "--candidate"});
    e = envelope("production");
    EXPECT_EQ(e.seq, 3u);
    EXPECT_EQ(e.release.release, 3u);
    EXPECT_FALSE(e.base);
    EXPECT_EQ(v1().sha256, e.release.sha256);

    const test::Run back = command("rollback", {"--to", "1"});
    EXPECT_THAT(back.out, HasSubstr("track production seq 4: release 1 "));
    e = envelope("production");
    EXPECT_EQ(e.seq, 4u);
    EXPECT_EQ(e.release.release, 1u);
    EXPECT_FALSE(e.base);
    EXPECT_EQ(v1().seq, 3u);
    EXPECT_EQ(v1().sha256, e.release.sha256);
    EXPECT_EQ(envelope("beta").seq, 2u);

    const test::Run listed = publish({"releases", "--out", out()});
    EXPECT_THAT(listed.out, testing::StartsWith("1 "));
    EXPECT_THAT(listed.out, testing::ContainsRegex("\n3 [^\n]*\ntrack beta seq 2 expires [^ ]+ "
                                                   "release 3 rollout 50% base 2\ntrack "
                                                   "production seq 4 expires [^ ]+ release 1 "
                                                   "rollout 100%\n$"));

    // resign: every envelope under its next seq, every other line kept.
    const TrackEnvelope before = envelope("beta");
    command("resign", {"--expires-in", "3"});
    const TrackEnvelope after = envelope("beta");
    EXPECT_EQ(after.seq, before.seq + 1);
    EXPECT_NEAR(static_cast<double>(after.expires - now_utc_s()), 3.0 * 86400, 120);
    EXPECT_EQ(after.release, before.release);
    EXPECT_EQ(after.base, before.base);
    EXPECT_EQ(after.rollout, before.rollout);
    EXPECT_EQ(envelope("production").seq, 5u);
    EXPECT_EQ(v1().seq, 4u);
}

TEST_F(PublishTracks, WhatCannotBeDoneIsRefusedWithTheFolderAsItWas) {
    // A folder without a game yet: no track envelope can be made.
    const std::string v1_file = path("v1/Assembly-CSharp.so");
    test::write_file(v1_file, test::read_file(SAMPLE_ASSEMBLY) + "x");
    struct Row {
        std::vector<std::string> args;
        int code;
        std::string message;
    };
    const std::string key = path("key.pem");
    auto pub = [&](std::vector<std::string> more) {
        std::vector<std::string> a = {"--out", out(), "--version-api", "9",
                                      "--key", key,   "--hotfix",      v1_file};
        a.insert(a.end(), more.begin(), more.end());
        return a;
    };
    const std::vector<Row> fresh = {
        {pub({"--track", "beta"}), 1, "--game NAME is needed for the first track envelope"},
        {pub({"--game", "mygame", "--rollout", "10"}), 1,
         "track production gives no release to everyone yet, so it cannot be staged"},
    };
    const std::vector<Row> later = {
        {pub({"--rollout", "10", "--track", "beta"}), 1,
         "track beta gives no release to everyone yet, so it cannot be staged"},
        {pub({"--game", "othergame"}), 1,
         "its track envelopes name the game mygame, not othergame"},
        {pub({"--target", "aarch64", "--no-check"}), 2, "--target and --no-check exclude"},
        {pub({"--rollout", "100.5"}), 2, "--rollout needs a percentage from 0 to 100"},
        {pub({"--rollout", "0.505"}), 2, "--rollout needs a percentage from 0 to 100"},
        {pub({"--rollout", ".5"}), 2, "--rollout needs a percentage from 0 to 100"},
        {pub({"--rollout", "-1"}), 2, "--rollout needs a percentage from 0 to 100"},
        {pub({"--track", "Beta"}), 2, "--track needs a track name"},
        {pub({"--track", "_x"}), 2, "--track needs a track name"},
        {{"--out", out(), "--version-api", "9", "--hotfix", v1_file, "--game", "mygame"},
         2,
         "--game, --track and --rollout need --key"},
        {pub({"--game", "My Game"}), 2, "--game needs 1 to 64 of a-z 0-9 . _ -"},
        {{"rollout", "--out", out(), "--key", key, "--to", "50"},
         1,
         "Refused to roll out track production in '" + out() + "/': it gives release 1 ("},
        {{"halt", "--out", out(), "--key", key}, 1, "go back with rollback --to R"},
        {{"halt", "--out", out(), "--key", key, "--track", "beta"},
         1,
         "Refused to halt track beta in '" + out() + "/': it has no envelope"},
        {{"rollout", "--out", out(), "--key", key}, 2, "rollout: --to is required"},
        {{"rollout", "--out", out(), "--key", key, "--to", "101"},
         2,
         "--to needs a percentage from 0 to 100"},
        {{"promote", "--out", out(), "--key", key, "--from", "beta", "--to", "production"},
         1,
         "beta has no envelope"},
        {{"promote", "--out", out(), "--key", key, "--from", "production", "--to", "beta",
          "--rollout", "5"},
         1,
         "beta gives no release to everyone yet, so it cannot be staged"},
        {{"promote", "--out", out(), "--key", key, "--to", "beta"},
         2,
         "promote: --from is required"},
        {{"rollback", "--out", out(), "--key", key, "--to", "7"}, 1, "release 7 is not there"},
    };
    auto check = [&](const std::vector<Row>& rows) {
        const std::map<std::string, std::string> before = snapshot();
        for (const Row& row : rows) {
            SCOPED_TRACE(row.message);
            const test::Run r = publish(row.args);
            EXPECT_EQ(r.code, row.code) << r.err;
            EXPECT_THAT(r.err, HasSubstr(row.message));
            EXPECT_EQ(snapshot(), before);
        }
    };
    check(fresh);
    EXPECT_FALSE(fs::exists(out()));
    publish_version(1, {"--game", "mygame"});
    check(later);
    EXPECT_EQ(envelope("production").seq, 1u);
}

TEST_F(PublishTracks, ADigestFileThatIsNotWhatItsNameOrManifestSaysIsNeverSigned) {
    publish_version(1, {"--game", "mygame"});
    publish_version(2, {"--rollout", "10"});  // base 1
    const std::string file = digests_file(1);
    const std::string text = test::read_file(file);
    ASSERT_FALSE(text.empty());
    std::string other_md5 = text;
    other_md5[other_md5.find(' ') + 1] ^= 1;  // the first row's md5, still hex
    const struct {
        const char* fault;
        std::string name, text, message;
    } rows[] = {
        {"bytes changed under their name", file, text + "x", "its name is not the SHA-256"},
        {"a row that is not the manifest's",
         out() + "/_releases/1/_sha256_" + Eutil::sha256_bytes(bytes_of(other_md5)), other_md5,
         "it does not match the manifest"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.fault);
        fs::remove(digests_file(1));
        test::write_file(row.name, row.text);
        const std::map<std::string, std::string> before = snapshot();
        const test::Run r =
            publish({"rollout", "--out", out(), "--key", path("key.pem"), "--to", "20"});
        EXPECT_EQ(r.code, 1) << r.err;
        EXPECT_THAT(r.err, HasSubstr("Refused the digest file '" + row.name + "': " + row.message));
        EXPECT_EQ(snapshot(), before);
    }
    // A release made without one is named without a line.
    fs::remove(digests_file(1));
    command("rollout", {"--to", "20"});
    EXPECT_FALSE(envelope("production").extension("base_digests"));
    EXPECT_TRUE(envelope("production").extension("digests"));
    // resign names them as the folder holds them: a line never outlives its file.
    fs::remove(digests_file(2));
    command("resign", {});
    EXPECT_FALSE(envelope("production").extension("digests"));
}

TEST_F(PublishTracks, PruneKeepsEveryReleaseATrackNames) {
    publish_version(1, {"--game", "mygame"});
    publish_version(2);
    publish_version(3, {"--rollout", "10"});  // base 2
    publish_version(4, {"--track", "beta"});
    publish_version(5, {"--track", "beta"});  // release 4 no longer named
    const test::Run pruned = publish({"prune", "--out", out(), "--keep", "0"});
    ASSERT_EQ(pruned.code, 0) << pruned.err;
    EXPECT_THAT(pruned.out, HasSubstr("_releases/1/\n"));
    EXPECT_THAT(pruned.out, HasSubstr("_releases/4/\n"));
    EXPECT_EQ(test::list_dir(out() + "/_releases"),
              (std::vector<std::string>{"2", "3", "5", "game", "target"}));
    // What is left still reads and verifies, every named file in place.
    for (const char* t : {"production", "beta"}) {
        const TrackEnvelope e = envelope(t);
        for (const auto* p : {&e.release, e.base ? &*e.base : nullptr}) {
            if (!p) continue;
            const test::Run listing =
                publish({"show", out() + "/_releases/" + std::to_string(p->release) +
                                     "/_versionh_" + p->sha256});
            const size_t at = listing.out.find("Assembly-CSharp.so=");
            ASSERT_NE(at, std::string::npos) << listing.err;
            EXPECT_TRUE(
                fs::exists(out() + "/Assembly-CSharp.so_" + listing.out.substr(at + 19, 32)));
        }
    }
}

TEST_F(PublishTracks, ThePatchIndexServesEveryReleaseATrackNames) {
    publish_version(1, {"--game", "mygame"});
    publish_version(2, {"--rollout", "10"});
    publish_version(3, {"--track", "beta"});
    size_t skipped = 0;
    const std::vector<PatchLine> lines =
        PatchIndex::read(bytes_of(test::read_file(out() + "/_patches")), skipped);
    std::set<std::string> towards;
    for (const PatchLine& l : lines) {
        EXPECT_TRUE(fs::exists(out() + "/" + l.file_name()));
        towards.insert(l.to_md5);
    }
    // Towards release 2 (production's candidate) and release 3 (beta's); release 1 is the base
    // every device has.
    EXPECT_EQ(towards.size(), 2u);
    EXPECT_GE(lines.size(), 3u);  // 1->2, 1->3, 2->3
    // A raw patch beside each: of the same files, with the length it decodes to and the encoder
    // its file names.
    const std::vector<RawPatchLine> raw =
        RawPatchIndex::read(bytes_of(test::read_file(out() + "/_patches2")), skipped);
    EXPECT_EQ(skipped, 0u);
    ASSERT_EQ(raw.size(), lines.size());
    for (size_t i = 0; i < raw.size(); ++i) {
        SCOPED_TRACE(raw[i].file_name());
        EXPECT_EQ(raw[i].patch.to_md5, lines[i].to_md5);
        EXPECT_EQ(raw[i].patch.from_md5, lines[i].from_md5);
        const std::string file = test::read_file(out() + "/" + raw[i].file_name());
        EXPECT_EQ(raw[i].patch.length, file.size());
        EXPECT_EQ(raw[i].patch.patch_md5, Eutil::md5_bytes(bytes_of(file)));
        EXPECT_EQ(raw[i].encoder, gzip::resync_encoder());
        const raw_patch::Header h = raw_patch::read_header(bytes_of(file));
        EXPECT_EQ(h.raw_length, raw[i].raw_length);
        EXPECT_EQ(h.encoder, raw[i].encoder);
    }
}

TEST_F(PublishTracks, TwoWritersUnderTheLockNeverGiveOneSeq) {
    publish_version(1, {"--game", "mygame"});
    publish_version(2, {"--rollout", "1"});
    constexpr int kWriters = 8;
    std::vector<test::Run> runs(kWriters);
    std::vector<std::thread> threads;
    for (int i = 0; i < kWriters; ++i)
        threads.emplace_back([&, i] {
            runs[i] = publish({"rollout", "--out", out(), "--key", path("key.pem"), "--to",
                               std::to_string(10 + i)});
        });
    for (std::thread& t : threads) t.join();
    std::set<std::string> seqs;
    for (const test::Run& r : runs) {
        EXPECT_EQ(r.code, 0) << r.err;
        const size_t at = r.out.find(" seq ");
        ASSERT_NE(at, std::string::npos) << r.out;
        seqs.insert(r.out.substr(at + 5, r.out.find(':', at) - at - 5));
    }
    EXPECT_EQ(seqs.size(), size_t{kWriters});
    EXPECT_EQ(envelope("production").seq, 2u + kWriters);
}

}  // namespace
}  // namespace dlaunch
