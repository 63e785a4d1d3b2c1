// Release tracks on the device: the checks of a track envelope (its binding to the game, platform
// folder, machine and track, the per-track seq, the expiry), the install id, the per-track
// release records, and whole boots that take the candidate or the base of a staged rollout.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "boot/boot_env.h"
#include "boot/install_id.h"
#include "boot/release_book.h"
#include "boot/release_gate.h"
#include "boot/run_hybrid.h"
#include "engine/elf_image.h"
#include "engine/key_value_store.h"
#include "support/signing.h"
#include "util/track_envelope.h"

namespace dlaunch {
namespace {

using ::testing::HasSubstr;
using ::testing::IsEmpty;

constexpr int64_t kNow = 1800000000;  // 2027-01-15
constexpr int64_t kGrace = 86400;

class TrackEnv : public test::BootEnv {
  protected:
    void SetUp() override {
        BootEnv::SetUp();
        E_ini::_init();
        std::filesystem::create_directories(path("base"));
        engine::KeyValueStore::set_shared(std::make_shared<engine::KeyValueStore>(
            path("base/") + std::string(engine::KeyValueStore::default_file)));
    }
    void TearDown() override {
        ReleaseBook::take_back_try();
        ReleaseBook::use_track("");
        engine::KeyValueStore::set_shared(nullptr);
        BootEnv::TearDown();
    }
    static std::string digest(char c) { return std::string(64, c); }
    // An envelope of this device's game, platform folder, machine and production track.
    static TrackEnvelope envelope(uint64_t seq, TrackEnvelope::Pointer release,
                                  uint32_t rollout = TrackEnvelope::full_rollout,
                                  std::optional<TrackEnvelope::Pointer> base = std::nullopt) {
        TrackEnvelope e;
        e.game = "mygame";
        e.pf = E_ini::pf;
        e.target = engine::host_elf_target().name;
        e.track = "production";
        e.seq = seq;
        e.expires = kNow + 7 * 86400;
        e.release = std::move(release);
        e.rollout = rollout;
        e.base = std::move(base);
        return e;
    }
    std::string signed_by(const TrackEnvelope& e, const test::SigningKey& k) const {
        const std::string lines = e.lines_to_sign();
        return TrackEnvelope::write(lines, k.sign(test::bytes_of(lines)));
    }
    std::string sign(const TrackEnvelope& e) const { return signed_by(e, key_); }
    static release_gate::Device device(std::string track = "production") {
        return {"mygame", E_ini::pf, engine::host_elf_target().name, std::move(track)};
    }
    // The check of `text` as this device's production track sees it, recorded when it passes.
    std::optional<release_gate::Refusal> admit(const std::string& text,
                                               const release_gate::Device& d = device(),
                                               int64_t now = kNow) {
        const Bytes b = test::bytes_of(text);
        release_gate::TrackCheck c =
            release_gate::check_track({key_.public_key()}, b, 4096, d, now, kGrace);
        if (c.envelope) release_gate::record_track(*c.envelope);
        return c.refusal;
    }

    test::SigningKey key_;
    test::SigningKey other_;
};

TEST_F(TrackEnv, AnEnvelopeOfAnotherGamePlatformMachineOrTrackIsRefusedAndTheOwnStillPasses) {
    ASSERT_FALSE(admit(sign(envelope(5, {3, digest('a')}))));
    struct Row {
        const char* name;
        void (*change)(TrackEnvelope&);
        const char* check;
    } const rows[] = {
        {"another game (a staging copy)", [](TrackEnvelope& e) { e.game = "mygame-staging"; },
         "game"},
        {"another platform folder", [](TrackEnvelope& e) { e.pf = "ios"; }, "pf"},
        {"another machine",
         [](TrackEnvelope& e) { e.target = e.target == "armv7" ? "aarch64" : "armv7"; }, "target"},
        {"another track (beta at production's address)", [](TrackEnvelope& e) { e.track = "beta"; },
         "track"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // The same key and a higher seq: only the binding tells it apart.
        TrackEnvelope e = envelope(9, {4, digest('b')});
        row.change(e);
        const auto refused = admit(sign(e));
        ASSERT_TRUE(refused);
        EXPECT_EQ(refused->check, row.check);
    }
    // None of them moved the track's seq: its own next envelope passes.
    EXPECT_EQ(engine::KeyValueStore::shared().get("release.seq.track.production", ""), "5");
    EXPECT_FALSE(admit(sign(envelope(6, {4, digest('b')}))));
    EXPECT_EQ(engine::KeyValueStore::shared().get("release.seq.track.production", ""), "6");
}

TEST_F(TrackEnv, TheSeqOfATrackNeverGoesBackAndEachTrackHasItsOwn) {
    const std::string seq7 = sign(envelope(7, {3, digest('a')}));
    ASSERT_FALSE(admit(seq7));
    struct Row {
        const char* name;
        std::string text;
        release_gate::Device device;
        const char* check;  // empty: admitted
    } const rows[] = {
        {"older", sign(envelope(6, {3, digest('a')})), device(), "seq"},
        {"the same bytes again", seq7, device(), ""},
        {"equal seq, other bytes", sign(envelope(7, {4, digest('b')})), device(), "seq"},
        {"equal seq, only the expiry changed",
         [&] {
             TrackEnvelope e = envelope(7, {3, digest('a')});
             e.expires += 1;
             return sign(e);
         }(),
         device(), "seq"},
        {"another track starts from nothing",
         [&] {
             TrackEnvelope e = envelope(1, {2, digest('c')});
             e.track = "beta";
             return sign(e);
         }(),
         device("beta"), ""},
        {"newer", sign(envelope(8, {4, digest('b')})), device(), ""},
        {"the one before the newer", seq7, device(), "seq"},
        {"signed by another key", signed_by(envelope(9, {4, digest('b')}), other_), device(),
         "signature"},
        {"a version-1 envelope", other_.envelope(test::bytes_of("m"), 99), device(), "malformed"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const auto refused = admit(row.text, row.device);
        EXPECT_EQ(refused ? refused->check : "", row.check);
    }
    engine::KeyValueStore& s = engine::KeyValueStore::shared();
    EXPECT_EQ(s.get("release.seq.track.production", ""), "8");
    EXPECT_EQ(s.get("release.seq.track.beta", ""), "1");
}

TEST_F(TrackEnv, AnEnvelopeExpiresAfterItsGrace) {
    const TrackEnvelope e = envelope(1, {1, digest('a')});
    struct Row {
        int64_t now;
        bool admitted;
    } const rows[] = {
        {e.expires - 1, true},
        {e.expires + kGrace - 1, true},
        {e.expires + kGrace, false},
        {e.expires + 30 * 86400, false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.now - e.expires);
        const auto refused = admit(sign(e), device(), row.now);
        EXPECT_EQ(!refused, row.admitted);
        if (refused) {
            EXPECT_EQ(refused->check, "expires");
        }
    }
}

TEST_F(TrackEnv, WithoutKeysOnlyTheFormAndTheNamesAreChecked) {
    const release_gate::Device any_game{"", E_ini::pf, engine::host_elf_target().name,
                                        "production"};
    TrackEnvelope old = envelope(1, {1, digest('a')});
    old.expires = 0;
    const Bytes b = test::bytes_of(signed_by(old, other_));
    EXPECT_TRUE(release_gate::check_track({}, b, 4096, any_game, kNow, kGrace).envelope);
    old.track = "beta";
    const Bytes beta = test::bytes_of(signed_by(old, other_));
    const auto refused = release_gate::check_track({}, beta, 4096, any_game, kNow, kGrace).refusal;
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->check, "track");
}

TEST_F(TrackEnv, TheInstallIdIsMadeOnceAndOutlivesAClearedCache) {
    const std::string id = install_id();
    EXPECT_TRUE(valid_install_id(id)) << id;
    EXPECT_EQ(install_id(), id);
    EXPECT_EQ(engine::KeyValueStore::shared().get("install.id", ""), id);
    ASSERT_FALSE(admit(sign(envelope(3, {1, digest('a')}))));
    ReleaseBook::begin_start(
        digest('a'), "v1", test::bytes_of("m"),
        ReleaseBook::Origin{"production", "mygame", 3, 1, 10000, std::nullopt});
    ReleaseBook::forget_all();
    engine::KeyValueStore& s = engine::KeyValueStore::shared();
    EXPECT_EQ(s.get("install.id", ""), id);
    EXPECT_EQ(s.get("release.seq.track.production", ""), "3");
    EXPECT_FALSE(s.get("release.seq_sha256.track.production", "").empty());
    EXPECT_THAT(s.keys_with_prefix("release.track"), IsEmpty());
    // A stored id not of the form is replaced; two installs do not share one.
    s.set("install.id", "ABC");
    const std::string fresh = install_id();
    EXPECT_TRUE(valid_install_id(fresh));
    EXPECT_NE(fresh, id);
    for (const char* bad :
         {"", "0123456789abcdef0123456789abcde", "0123456789ABCDEF0123456789abcdef",
          "0123456789abcdef0123456789abcdefa", "0123456789abcdef0123456789abcdeg"})
        EXPECT_FALSE(valid_install_id(bad)) << bad;
}

TEST_F(TrackEnv, EachTrackKeepsItsOwnReleasesAndCounts) {
    const auto start = [](const char* track, char r, uint64_t number) {
        ReleaseBook::begin_start(digest(r), std::string("v") + r, test::bytes_of(digest(r)),
                                 ReleaseBook::Origin{track, "mygame", 10, number, 2500, 40});
    };
    start("production", 'a', 1);
    ASSERT_TRUE(ReleaseBook::mark_healthy());
    start("beta", 'b', 2);
    ASSERT_TRUE(ReleaseBook::mark_healthy());
    // A start on beta left open (the process killed) counts on beta.
    start("beta", 'c', 3);
    start("production", 'd', 4);
    EXPECT_EQ(ReleaseBook::good(), digest('a'));
    EXPECT_EQ(ReleaseBook::current(), digest('d'));
    EXPECT_EQ(ReleaseBook::number(digest('d')), 4u);
    EXPECT_EQ(ReleaseBook::failed_starts(digest('c')).unknown, 0);
    ReleaseBook::fail_start();
    EXPECT_EQ(ReleaseBook::failed_starts(digest('d')).crashed, 1);
    EXPECT_EQ(ReleaseBook::last_track(), "production");
    const ReleaseBook::Origin o = ReleaseBook::last_origin();
    EXPECT_EQ(o.envelope_seq, 10u);
    EXPECT_EQ(o.release, 4u);
    EXPECT_EQ(o.bucket, 40u);
    EXPECT_TRUE(o.in_rollout());
    EXPECT_EQ(ReleaseBook::describe(o),
              "track production seq 10 release 4, in the rollout (bucket 40 of 2500)");

    ReleaseBook::use_track("beta");
    EXPECT_EQ(ReleaseBook::good(), digest('b'));
    EXPECT_EQ(ReleaseBook::current(), digest('c'));
    EXPECT_EQ(ReleaseBook::failed_starts(digest('c')).unknown, 1);
    EXPECT_EQ(ReleaseBook::failed_starts(digest('d')).crashed, 0);
    // The version-1 records are apart from both.
    ReleaseBook::use_track("");
    EXPECT_EQ(ReleaseBook::good(), "");
}

// Whole boots of a signed build with a game: the track envelope, then the release it gives.
class TrackBootTest : public TrackEnv {
  protected:
    void SetUp() override {
        TrackEnv::SetUp();
        settings_["manifest_key"] = key_.public_key_base64();
        settings_["game_id"] = "mygame";
    }
    void TearDown() override {
        // The launch screen survives scene changes: the next test's must be the only one.
        if (launch && Dlaunch::inst == launch) {
            const std::weak_ptr<engine::Component> alive = launch->weak();
            Dlaunch::stopSplash(1);
            run_until([&] { return alive.expired(); }, 200);
        }
        TrackEnv::TearDown();
    }
    static std::string track_path(const std::string& track = "production") {
        return std::string(kCdnPf) + "_tracks/" + track + ".sig";
    }
    static std::string release_path(const TrackEnvelope::Pointer& p) {
        return _run_hybrid::release_url(kCdnPf, p);
    }
    // Publishes the game as release `r` under its content address; returns its pointer.
    TrackEnvelope::Pointer publish_release(uint64_t r) {
        const std::string m = manifest_file();
        const TrackEnvelope::Pointer p{r, ReleaseBook::digest_of(test::bytes_of(m))};
        server_.routes[release_path(p)].body = m;
        return p;
    }
    // An envelope expiring a week from the test clock's now.
    TrackEnvelope live(uint64_t seq, TrackEnvelope::Pointer release,
                       uint32_t rollout = TrackEnvelope::full_rollout,
                       std::optional<TrackEnvelope::Pointer> base = std::nullopt) {
        TrackEnvelope e = envelope(seq, std::move(release), rollout, std::move(base));
        e.expires = engine::utc_ms_of_local(clock_->local_ms()) / 1000 + 7 * 86400;
        return e;
    }
};

enum class Share { halted, above_bucket, at_bucket, complete };

std::string share_name(const ::testing::TestParamInfo<Share>& i) {
    const char* names[] = {"halted", "above_bucket", "at_bucket", "complete"};
    return names[static_cast<int>(i.param)];
}

class StagedBootTest : public TrackBootTest, public ::testing::WithParamInterface<Share> {};

TEST_P(StagedBootTest, TheDeviceTakesTheCandidateExactlyWhenItsBucketIsBelowTheRollout) {
    publish_game();
    const TrackEnvelope::Pointer base = publish_release(6);
    manifest_.version_api = "candidate";
    const TrackEnvelope::Pointer candidate = publish_release(7);
    ASSERT_NE(base.sha256, candidate.sha256);
    const uint32_t bucket = rollout_bucket(install_id(), candidate.sha256);
    const Share share = GetParam();
    const uint32_t rollout = share == Share::halted         ? 0
                             : share == Share::above_bucket ? bucket + 1
                             : share == Share::at_bucket    ? bucket
                                                            : TrackEnvelope::full_rollout;
    const bool takes = share == Share::above_bucket || share == Share::complete;
    const bool staged = share != Share::complete;
    server_.routes[track_path()].body =
        sign(live(41, candidate, rollout, staged ? std::optional(base) : std::nullopt));
    boot();
    ASSERT_TRUE(run_until([&] { return game_started(); }, 100));
    EXPECT_TRUE(game_started());
    const TrackEnvelope::Pointer& want = takes ? candidate : base;
    EXPECT_EQ(ReleaseBook::current(), want.sha256);
    EXPECT_EQ(ReleaseBook::number(want.sha256), want.release);
    // The envelope with the time mark, the release without; never the version-1 files.
    ASSERT_EQ(server_.of(track_path()).size(), 1u);
    EXPECT_THAT(server_.of(track_path()).front().url, HasSubstr(".sig?_t"));
    ASSERT_EQ(server_.of(release_path(want)).size(), 1u);
    EXPECT_EQ(server_.of(release_path(want)).front().url, release_path(want));
    EXPECT_THAT(server_.of(versionh_path()), IsEmpty());
    EXPECT_THAT(server_.of(sig_path()), IsEmpty());
    const ReleaseBook::Origin o = ReleaseBook::last_origin();
    EXPECT_EQ(o.envelope_seq, 41u);
    EXPECT_EQ(o.bucket, staged ? std::optional(bucket) : std::nullopt);
    EXPECT_EQ(o.in_rollout(), takes);
    EXPECT_EQ(engine::KeyValueStore::shared().get("release.seq.track.production", ""), "41");
}

INSTANTIATE_TEST_SUITE_P(Shares, StagedBootTest,
                         ::testing::Values(Share::halted, Share::above_bucket, Share::at_bucket,
                                           Share::complete),
                         share_name);

enum class Fault { other_game, version_one, wrong_digest, missing };

std::string fault_name(const ::testing::TestParamInfo<Fault>& i) {
    const char* names[] = {"other_game", "version_one", "wrong_digest", "missing"};
    return names[static_cast<int>(i.param)];
}

class RefusedTrackTest : public TrackBootTest, public ::testing::WithParamInterface<Fault> {};

TEST_P(RefusedTrackTest, IsFetchedAgainLaterAndNothingOfItIsRead) {
    publish_game();
    const TrackEnvelope::Pointer good = publish_release(3);
    const std::string manifest = manifest_file();
    // The version-1 files are there too: a build with a game never falls back to them.
    serve_manifest();
    server_.routes[sig_path()].body = key_.envelope(test::bytes_of(manifest), 5);
    server_.routes[release_path({3, digest('e')})].body = manifest;
    const char* record = "";
    std::string tip_text = "sign error # retry:_tracks/production.sig";
    switch (GetParam()) {
        case Fault::other_game: {
            TrackEnvelope e = live(2, good);
            e.game = "othergame";
            server_.routes[track_path()].body = sign(e);
            record = "refused by its game check";
            break;
        }
        case Fault::version_one:
            server_.routes[track_path()].body = key_.envelope(test::bytes_of(manifest), 5);
            record = "refused by its malformed check";
            break;
        case Fault::wrong_digest:
            server_.routes[track_path()].body = sign(live(2, {3, digest('e')}));
            record = "its manifest's sha256 is";
            tip_text = "sign error # retry:_versionh";
            break;
        case Fault::missing:
            record = "404 Not Found";
            tip_text = " 404 # retry:_tracks/production.sig";
            break;
    }
    boot();
    run_ms(4000);
    EXPECT_FALSE(game_started());
    // At 0, after 1 s and after 3 s.
    EXPECT_GE(server_.of(track_path()).size(), 3u);
    EXPECT_LE(server_.of(track_path()).size(), 4u);
    EXPECT_THAT(server_.of(versionh_path()), IsEmpty());
    EXPECT_GE(count_lines(engine::LogKind::error, record), 2u);
    EXPECT_TRUE(window_shown());
    EXPECT_EQ(tip(), tip_text);
    EXPECT_EQ(engine::KeyValueStore::shared().get("release.seq.track.production", ""), "");
    EXPECT_EQ(ReleaseBook::current(), "");
}

INSTANTIATE_TEST_SUITE_P(Faults, RefusedTrackTest,
                         ::testing::Values(Fault::other_game, Fault::version_one,
                                           Fault::wrong_digest, Fault::missing),
                         fault_name);

TEST_F(TrackBootTest, ABuildWithoutGameReadsTheVersionOneFilesAndSaysTheyAreBoundToNothing) {
    settings_.erase("game_id");
    publish_game();
    const TrackEnvelope::Pointer p = publish_release(1);
    server_.routes[track_path()].body = sign(live(1, p));
    serve_manifest();
    server_.routes[sig_path()].body = key_.envelope(test::bytes_of(manifest_file()));
    boot();
    ASSERT_TRUE(run_until([&] { return game_started(); }, 100));
    EXPECT_THAT(server_.of(track_path()), IsEmpty());
    EXPECT_EQ(count_lines(engine::LogKind::warning, "bound to no game, track or folder"), 1u);
    EXPECT_EQ(ReleaseBook::last_track(), "");
}

TEST_F(TrackBootTest, AnUnsignedBuildReadsTheVersionOneFilesWhenTheTrackAnswers404) {
    settings_.erase("manifest_key");
    settings_.erase("game_id");
    publish_game();
    serve_manifest();
    boot();
    ASSERT_TRUE(run_until([&] { return game_started(); }, 100));
    ASSERT_EQ(server_.of(track_path()).size(), 1u);  // a 404 is asked once
    EXPECT_EQ(ReleaseBook::last_track(), "");
    EXPECT_EQ(ReleaseBook::current(), ReleaseBook::digest_of(test::bytes_of(manifest_file())));
}

TEST_F(TrackBootTest, AnUnsignedBuildReadsAServedTrackWithoutCheckingItsSignature) {
    settings_.erase("manifest_key");
    settings_.erase("game_id");
    publish_game();
    serve_manifest();
    manifest_.version_api = "tracked";
    const TrackEnvelope::Pointer p = publish_release(2);
    server_.routes[track_path()].body = signed_by(live(1, p), other_);
    boot();
    ASSERT_TRUE(run_until([&] { return game_started(); }, 100));
    EXPECT_EQ(ReleaseBook::last_track(), "production");
    EXPECT_EQ(ReleaseBook::current(), p.sha256);
    EXPECT_EQ(server_.of(release_path(p)).size(), 1u);
    // Nothing is gated, so nothing is recorded as accepted.
    EXPECT_EQ(engine::KeyValueStore::shared().get("release.seq.track.production", ""), "");
}

}  // namespace
}  // namespace dlaunch
