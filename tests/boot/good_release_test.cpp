// Starts that run the release already on the device. The offline start: a device with a good
// release whose files verify boots it from the cache when no verified manifest has come within
// offline_after_s of the boot's first request, whatever kept the manifest away, and never when
// the release is missing, damaged, crash-looping or bound by an envelope long expired. Optional
// updates: the good release runs at once while the chosen one downloads after the entry point,
// paced, and a ready one boots with no download only while the envelope still chooses it. All on
// the virtual clock.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "boot/boot_env.h"
#include "boot/cache_trim.h"
#include "boot/offline_start.h"
#include "boot/optional_update.h"
#include "boot/release_book.h"
#include "boot/release_gate.h"
#include "boot/run_hybrid.h"
#include "config/host_settings.h"
#include "engine/elf_image.h"
#include "engine/files.h"
#include "engine/key_value_store.h"
#include "engine/testing/fault_file_backend.h"
#include "support/signing.h"
#include "util/track_envelope.h"

namespace dlaunch {
namespace {

using ::testing::HasSubstr;

constexpr int64_t kOfflineMs = 8000;
constexpr int64_t kGrace = 86400;

class OfflineStartTest : public test::BootEnv {
  public:
    // For the rows of the tables below, which arrange the device and the server.
    using test::BootEnv::cache_dir;
    using test::BootEnv::cache_name;
    using test::BootEnv::kCdnPf;
    using test::BootEnv::manifest_;
    using test::BootEnv::server_;
    using test::BootEnv::settings_;

    void SetUp() override {
        BootEnv::SetUp();
        E_ini::_init();
        std::filesystem::create_directories(path("base"));
        engine::KeyValueStore::set_shared(std::make_shared<engine::KeyValueStore>(
            path("base/") + std::string(engine::KeyValueStore::default_file)));
        settings_["manifest_key"] = key_.public_key_base64();
        settings_["game_id"] = "mygame";
        settings_["report_url"] = "http://report.test/";
        publish_game();
    }
    void TearDown() override {
        if (launch && Dlaunch::inst == launch) {
            const std::weak_ptr<engine::Component> alive = launch->weak();
            Dlaunch::stopSplash(1);
            run_until([&] { return alive.expired(); }, 200);
        }
        optional_update::stop();
        ReleaseBook::take_back_try();
        ReleaseBook::use_track("");
        engine::KeyValueStore::set_shared(nullptr);
        BootEnv::TearDown();
    }
    int64_t now_utc_s() const { return engine::utc_ms_of_local(clock_->local_ms()) / 1000; }
    static std::string track_path() { return std::string(kCdnPf) + "_tracks/production.sig"; }

    TrackEnvelope envelope(uint64_t seq, const TrackEnvelope::Pointer& p) const {
        TrackEnvelope e;
        e.game = "mygame";
        e.pf = E_ini::pf;
        e.target = engine::host_elf_target().name;
        e.track = "production";
        e.seq = seq;
        e.expires = now_utc_s() + 7 * 86400;
        e.release = p;
        return e;
    }
    std::string signed_by(const TrackEnvelope& e, const test::SigningKey& k) const {
        const std::string lines = e.lines_to_sign();
        return TrackEnvelope::write(lines, k.sign(test::bytes_of(lines)));
    }

    // Release 3 of the production track as a healthy start left it on this device: its files
    // in the cache, its manifest saved, the good one, chosen by envelope seq 4 expiring at
    // `expires` (UTC s).
    TrackEnvelope::Pointer cache_good(int64_t expires) {
        const std::string m = manifest_file();
        good_ = {3, ReleaseBook::digest_of(test::bytes_of(m))};
        std::filesystem::create_directories(cache_dir());
        for (const auto* list : {&manifest_.aot, &manifest_.hotfix})
            for (const auto& f : *list) {
                std::ofstream out(cache_dir() + cache_name(*f), std::ios::binary);
                const Bytes& b = published_[f->name];
                out.write(reinterpret_cast<const char*>(b.data()),
                          static_cast<std::streamsize>(b.size()));
            }
        ReleaseBook::use_track("production");
        ReleaseOrigin o;
        o.track = "production";
        o.game = "mygame";
        o.envelope_seq = 4;
        o.release = 3;
        ReleaseBook::begin_start(good_.sha256, manifest_.version_api, test::bytes_of(m), o);
        EXPECT_TRUE(ReleaseBook::mark_healthy());
        offline_start::record_choice(good_.sha256, {expires, 4});
        release_gate::record_track(envelope(4, good_));
        ReleaseBook::use_track("");
        server_.routes[_run_hybrid::release_url(kCdnPf, good_)].body = m;
        return good_;
    }
    // The manifest as it is now, published as release `r` under its content address.
    TrackEnvelope::Pointer publish_release(uint64_t r) {
        const std::string m = manifest_file();
        const TrackEnvelope::Pointer p{r, ReleaseBook::digest_of(test::bytes_of(m))};
        server_.routes[_run_hybrid::release_url(kCdnPf, p)].body = m;
        return p;
    }
    // The production envelope seq 5 giving `p`, optional or not.
    void serve_envelope(const TrackEnvelope::Pointer& p, bool optional) {
        TrackEnvelope e = envelope(5, p);
        if (optional) e.set_update("optional");
        server_.routes[track_path()].body = signed_by(e, key_);
    }
    size_t asked(const TrackEnvelope::Pointer& p) const {
        return server_.of(_run_hybrid::release_url(kCdnPf, p)).size();
    }
    bool offline_started() const {
        return count_lines(engine::LogKind::info, "[hybrid] offline start of release") > 0;
    }
    // The launch screen's loading tip, which tells the path a start took.
    std::string loadtip() const {
        engine::SceneObject* o = launch->object()->transform_find("s/splash/prog/loadtip");
        auto* t = o ? o->get_component<engine::UiText>() : nullptr;
        return t ? t->text : "";
    }
    static std::string default_of(const char* key) {
        return std::string(HostSettings::find(key)->default_value);
    }
    std::string open_report() const {
        return engine::KeyValueStore::shared().get("report.open", "");
    }

    test::SigningKey key_;
    test::SigningKey other_;
    TrackEnvelope::Pointer good_;
};

// What keeps a verified manifest away, and a record it leaves before the offline start.
struct Fault {
    const char* name;
    void (*arrange)(OfflineStartTest&);
    const char* record;
};

class OfflineFaultTest : public OfflineStartTest, public ::testing::WithParamInterface<Fault> {};

// Whatever keeps a verified manifest away, the good release starts at offline_after_s exactly:
// not a frame before, and within a few frames of it.
TEST_P(OfflineFaultTest, StartsTheGoodReleaseAtTheDeadline) {
    const Fault& row = GetParam();
    cache_good(now_utc_s() + 86400);
    row.arrange(*this);
    const int64_t t0 = clock_->local_ms();
    boot();
    run_ms(kOfflineMs - 100);
    EXPECT_FALSE(offline_started());
    EXPECT_FALSE(game_started());
    if (*row.record) {
        EXPECT_GE(count_lines(engine::LogKind::error, row.record), 1u);
    }
    ASSERT_TRUE(run_until([&] { return offline_started(); }, 10));
    EXPECT_GE(clock_->local_ms() - t0, kOfflineMs);
    EXPECT_LE(clock_->local_ms() - t0, kOfflineMs + 100);
    ASSERT_TRUE(run_until([&] { return game_started(); }, 30));
    EXPECT_EQ(ReleaseBook::current(), good_.sha256);
    EXPECT_FALSE(window_shown());
    EXPECT_THAT(open_report(), HasSubstr("\"path\":\"offline\""));
    EXPECT_EQ(loadtip(), default_of("txt_offline"));
    EXPECT_THAT(test::read_file(user_dir() + "app.log"), HasSubstr("; offline start"));
    // Nothing more is asked for the manifest once the game runs.
    const size_t envelopes = server_.of(track_path()).size();
    run_ms(5000);
    EXPECT_EQ(server_.of(track_path()).size(), envelopes);
}

const std::string kOther(64, 'f');

INSTANTIATE_TEST_SUITE_P(
    Faults, OfflineFaultTest,
    ::testing::Values(
        Fault{"no_network", [](OfflineStartTest& t) { t.server_.down = "http://"; },
              "Connection refused"},
        Fault{"content_server_refuses",
              [](OfflineStartTest& t) { t.server_.down = OfflineStartTest::kCdnPf; },
              "Connection refused"},
        Fault{"status_503",
              [](OfflineStartTest& t) {
                  t.server_.routes[OfflineStartTest::track_path()].first.assign(
                      100, {std::nullopt, 503});
              },
              "503"},
        Fault{"never_answers",
              [](OfflineStartTest& t) {
                  t.server_.routes[OfflineStartTest::track_path()].hold = true;
              },
              ""},
        Fault{"another_key",
              [](OfflineStartTest& t) {
                  t.server_.routes[OfflineStartTest::track_path()].body =
                      t.signed_by(t.envelope(5, {9, kOther}), t.other_);
              },
              "refused by its signature check"},
        Fault{"replayed_older_seq",
              [](OfflineStartTest& t) {
                  t.server_.routes[OfflineStartTest::track_path()].body =
                      t.signed_by(t.envelope(2, {9, kOther}), t.key_);
              },
              "refused by its seq check"},
        Fault{"expired",
              [](OfflineStartTest& t) {
                  TrackEnvelope e = t.envelope(5, {9, kOther});
                  e.expires = t.now_utc_s() - kGrace - 60;
                  t.server_.routes[OfflineStartTest::track_path()].body = t.signed_by(e, t.key_);
              },
              "the device's clock may be wrong"},
        Fault{"manifest_digest_differs",
              [](OfflineStartTest& t) {
                  const TrackEnvelope::Pointer p{3, std::string(64, 'e')};
                  t.server_.routes[OfflineStartTest::track_path()].body =
                      t.signed_by(t.envelope(5, p), t.key_);
                  t.server_.routes[_run_hybrid::release_url(OfflineStartTest::kCdnPf, p)].body =
                      "not it";
              },
              "its manifest's sha256 is"}),
    [](const ::testing::TestParamInfo<Fault>& i) { return std::string(i.param.name); });

TEST_F(OfflineStartTest, AnUnsignedBuildStartsItsGoodReleaseWithoutAnyEnvelopeRecorded) {
    settings_.erase("manifest_key");
    settings_.erase("game_id");
    cache_good(now_utc_s() + 86400);
    engine::KeyValueStore::shared().remove("release.track.production.chosen." + good_.sha256);
    server_.down = "http://";
    boot();
    ASSERT_TRUE(run_until([&] { return game_started(); }, kOfflineMs / 33 + 40));
    EXPECT_TRUE(offline_started());
}

// A device state the offline start must not trust, and the reason its record gives.
struct Untrusted {
    const char* name;
    void (*arrange)(OfflineStartTest&);
    const char* why;  // nullptr: switched off, no record
};

class UntrustedTest : public OfflineStartTest, public ::testing::WithParamInterface<Untrusted> {};

// Without a release it may trust, the boot keeps today's error window and paced retries.
TEST_P(UntrustedTest, KeepsTheErrorWindowAndTheRetries) {
    const Untrusted& row = GetParam();
    row.arrange(*this);
    server_.down = "http://";
    boot();
    run_ms(kOfflineMs + 4000);
    EXPECT_FALSE(offline_started());
    EXPECT_FALSE(game_started());
    EXPECT_TRUE(window_shown());
    EXPECT_EQ(count_lines(engine::LogKind::warning, "no offline start"), row.why ? 1u : 0u);
    if (row.why) {
        EXPECT_EQ(count_lines(engine::LogKind::warning, row.why), 1u);
    }
    // Still asking, at the paced rate.
    EXPECT_GE(server_.of(extend_path()).size(), 5u);
}

INSTANTIATE_TEST_SUITE_P(
    Devices, UntrustedTest,
    ::testing::Values(Untrusted{"no_good_release", [](OfflineStartTest&) {}, "none recorded"},
                      Untrusted{"damaged_file",
                                [](OfflineStartTest& t) {
                                    t.cache_good(t.now_utc_s() + 86400);
                                    std::filesystem::resize_file(
                                        t.cache_dir() + t.cache_name(*t.manifest_.hotfix[0]), 10);
                                },
                                "is not in the cache as downloaded"},
                      Untrusted{"missing_file",
                                [](OfflineStartTest& t) {
                                    t.cache_good(t.now_utc_s() + 86400);
                                    std::filesystem::remove(t.cache_dir() +
                                                            t.cache_name(*t.manifest_.aot[0]));
                                },
                                "is not in the cache as downloaded"},
                      Untrusted{
                          "expired_beyond_grace",
                          [](OfflineStartTest& t) { t.cache_good(t.now_utc_s() - kGrace - 1); },
                          "expired at"},
                      Untrusted{"no_envelope_recorded",
                                [](OfflineStartTest& t) {
                                    t.cache_good(t.now_utc_s() + 86400);
                                    engine::KeyValueStore::shared().remove(
                                        "release.track.production.chosen." + t.good_.sha256);
                                },
                                "no envelope that chose it is recorded"},
                      Untrusted{"crash_looping",
                                [](OfflineStartTest& t) {
                                    t.cache_good(t.now_utc_s() + 86400);
                                    ReleaseBook::use_track("production");
                                    ReleaseBook::mark_bad(t.good_.sha256);
                                    ReleaseBook::use_track("");
                                },
                                "failed too many starts"},
                      Untrusted{"switched_off",
                                [](OfflineStartTest& t) {
                                    t.cache_good(t.now_utc_s() + 86400);
                                    t.settings_["offline_after_s"] = "0";
                                },
                                nullptr}),
    [](const ::testing::TestParamInfo<Untrusted>& i) { return std::string(i.param.name); });

// A device whose clock runs far ahead sees every envelope expired: the window says so.
TEST_F(OfflineStartTest, AnEnvelopeRefusedAsExpiredSaysTheClockMayBeWrong) {
    TrackEnvelope e = envelope(5, {9, std::string(64, 'f')});
    e.expires = now_utc_s() - kGrace - 1;
    server_.routes[track_path()].body = signed_by(e, key_);
    boot();
    run_ms(4000);
    EXPECT_TRUE(window_shown());
    EXPECT_EQ(tip(),
              std::string("sign error # retry:_tracks/production.sig") + offline_start::kClockNote);
    EXPECT_GE(count_lines(engine::LogKind::error, "refused by its expires check"), 1u);
    for (const std::string& l : errors()) {
        if (l.find("refused by its expires check") != std::string::npos) {
            EXPECT_THAT(l, HasSubstr(offline_start::kClockNote));
        }
    }
}

// A manifest read before the deadline is this start's, however long its files take.
TEST_F(OfflineStartTest, AManifestReadInTimeIsKeptWhileItsFilesAreSlow) {
    cache_good(now_utc_s() + 86400);
    manifest_.version_api = "new";
    publish("extra.dll", test::module_bytes(TEST_MODULE_GAME_A), false);
    const std::string m = manifest_file();
    const TrackEnvelope::Pointer p{4, ReleaseBook::digest_of(test::bytes_of(m))};
    server_.routes[_run_hybrid::release_url(kCdnPf, p)].body = m;
    server_.routes[track_path()].body = signed_by(envelope(5, p), key_);
    server_.routes[kCdnPf + cache_name(*manifest_.hotfix.back())].hold = true;
    boot();
    run_ms(kOfflineMs + 2000);
    EXPECT_FALSE(offline_started());
    EXPECT_FALSE(launched());
    server_.routes[kCdnPf + cache_name(*manifest_.hotfix.back())].hold = false;
    ASSERT_TRUE(run_until([&] { return launched(); }, 100));
    EXPECT_EQ(ReleaseBook::current(), p.sha256);
}

// The first start of an optional release: the good one at once, the new one downloaded after the
// entry point, a file at a time at most background_bytes_per_s, then ready and kept by a trim.
TEST_F(OfflineStartTest, AnOptionalReleaseDownloadsAfterTheEntryPointPacedAndIsKept) {
    cache_good(now_utc_s() + 86400);
    manifest_.version_api = "new";
    const auto a = publish("extra_a.dll", test::module_bytes(TEST_MODULE_GAME_A), false);
    const auto b = publish("extra_b.dll", test::module_bytes(TEST_MODULE_GAME_B), false);
    const TrackEnvelope::Pointer next = publish_release(4);
    serve_envelope(next, true);
    constexpr int64_t kRate = 2000;
    settings_["background_bytes_per_s"] = std::to_string(kRate);
    boot();
    ASSERT_TRUE(run_until([&] { return game_started(); }, 40));
    // The background download starts as the entry point returns, in this frame or the last.
    const int64_t game_at = clock_->local_ms();
    EXPECT_EQ(ReleaseBook::current(), good_.sha256);
    EXPECT_THAT(open_report(), HasSubstr("\"path\":\"deferred\""));
    EXPECT_EQ(loadtip(), default_of("txt_deferred"));
    // Nothing of the new release before the game ran.
    EXPECT_EQ(asked(next), 0u);
    EXPECT_EQ(asked(good_), 0u);
    ASSERT_TRUE(optional_update::pending());
    EXPECT_FALSE(optional_update::pending()->ready);

    const int64_t bound = (a->length + b->length) * 1000 / kRate + 5000;
    ASSERT_TRUE(
        run_until([&] { return optional_update::pending()->ready; }, static_cast<int>(bound / 33)));
    EXPECT_EQ(asked(next), 1u);
    const auto got_a = server_.of(kCdnPf + cache_name(*a));
    const auto got_b = server_.of(kCdnPf + cache_name(*b));
    ASSERT_EQ(got_a.size(), 1u);
    ASSERT_EQ(got_b.size(), 1u);
    // Each transfer capped at the rate, the boot's own never.
    for (size_t i = 0; i < http_->count(); ++i) {
        const engine::FakeHttpRequest& r = http_->at(i);
        const bool background = r.url.find("extra_") != std::string::npos;
        EXPECT_EQ(r.max_bytes_per_s, background ? static_cast<uint64_t>(kRate) : 0u) << r.url;
    }
    // One file at a time, the second not before the first's bytes were due at the rate, counted
    // from the download's start (however long the first file's steps took on the workers).
    const auto [first, second_at] =
        got_a[0].at < got_b[0].at ? std::pair(a, got_b[0].at) : std::pair(b, got_a[0].at);
    EXPECT_GE(second_at - game_at, first->length * 1000 / kRate - 33);
    // The files of the cached good release are never asked for.
    EXPECT_TRUE(server_.of(kCdnPf + cache_name(*manifest_.hotfix[0])).empty());
    EXPECT_TRUE(test::file_exists(cache_dir() + "_releases/" + next.sha256));

    // A trim for the running release keeps the ready one.
    trim_cache({good_.sha256}, {});
    EXPECT_TRUE(test::file_exists(cache_dir() + cache_name(*a)));
    EXPECT_TRUE(test::file_exists(cache_dir() + "_releases/" + next.sha256));
}

// The background download counts the storage as the boot does: no file while there is no room,
// and on once there is.
TEST_F(OfflineStartTest, AnOptionalReleaseWaitsForRoomBeforeItsFiles) {
    auto files = std::make_shared<engine::FaultFileBackend>();
    engine::set_files(files);
    cache_good(now_utc_s() + 86400);
    manifest_.version_api = "new";
    const auto a = publish("extra_a.dll", test::module_bytes(TEST_MODULE_GAME_A), false);
    const TrackEnvelope::Pointer next = publish_release(4);
    serve_envelope(next, true);
    boot();
    ASSERT_TRUE(run_until([&] { return game_started(); }, 40));
    files->set_free_space(1u << 20);
    run_ms(10000);
    EXPECT_GE(asked(next), 1u);
    EXPECT_TRUE(server_.of(kCdnPf + cache_name(*a)).empty());
    EXPECT_GE(count_lines(engine::LogKind::warning, "not enough storage for the optional update"),
              1u);
    files->set_free_space(std::nullopt);
    ASSERT_TRUE(run_until([&] { return optional_update::pending()->ready; }, 2000));
    EXPECT_EQ(server_.of(kCdnPf + cache_name(*a)).size(), 1u);
}

// The next start of a device with an optional release downloaded before, by what the envelope
// of that start says.
struct Next {
    const char* name;
    bool pending_ready;  // the release was downloaded before (else: none is pending)
    bool damaged;        // a file of it changed since
    bool halted;         // the envelope gives the good release again
    bool optional;       // the envelope's update line
    bool has_good;       // the device has a good release
    const char* path;    // the start report's path
    bool boots_new;
    bool downloads;  // anything of the new release fetched before the game runs
};

class NextStartTest : public OfflineStartTest, public ::testing::WithParamInterface<Next> {};

TEST_P(NextStartTest, BootsTheReadyReleaseOnlyWhileTheEnvelopeChoosesIt) {
    const Next& row = GetParam();
    manifest_.version_api = "old";
    if (row.has_good) cache_good(now_utc_s() + 86400);
    // The same modules under another version: a new release whose files are all in the cache
    // when it is ready.
    manifest_.version_api = "new";
    const TrackEnvelope::Pointer next = publish_release(4);
    if (row.pending_ready) {
        const std::string m = manifest_file();
        test::write_file(cache_dir() + "_releases/" + next.sha256, m);
        ReleaseBook::use_track("production");
        optional_update::set_pending({next.sha256, 4, true});
        ReleaseBook::use_track("");
    }
    if (row.damaged)
        std::filesystem::resize_file(cache_dir() + cache_name(*manifest_.hotfix[0]), 10);
    serve_envelope(row.halted ? good_ : next, row.optional);
    boot();
    ASSERT_TRUE(run_until([&] { return game_started(); }, 60));
    EXPECT_EQ(ReleaseBook::current(), row.boots_new ? next.sha256 : good_.sha256);
    EXPECT_THAT(open_report(), HasSubstr(std::string("\"path\":\"") + row.path + "\""));
    EXPECT_EQ(loadtip(), std::string(row.path) == "ready" ? default_of("txt_ready")
                                                          : default_of("txt_loadtip"));
    EXPECT_EQ(asked(next) > 0 || !server_.of(kCdnPf + cache_name(*manifest_.hotfix[0])).empty(),
              row.downloads);
    ReleaseBook::use_track("production");
    const auto p = optional_update::pending();
    // Booted, dropped by the halt or downloaded in the boot: nothing is pending any more.
    EXPECT_EQ(p.has_value(), std::string(row.path) == "deferred");
    ReleaseBook::use_track("");
}

INSTANTIATE_TEST_SUITE_P(
    Starts, NextStartTest,
    ::testing::Values(
        Next{"ready_and_chosen", true, false, false, true, true, "ready", true, false},
        Next{"ready_and_chosen_mandatory_now", true, false, false, false, true, "ready", true,
             false},
        Next{"halted_in_between", true, false, true, true, true, "online", false, false},
        // Its files are the good release's too: neither verifies, so it downloads now.
        Next{"ready_but_damaged", true, true, false, true, true, "online", true, true},
        Next{"mandatory_downloads_first", false, false, false, false, true, "online", true, true},
        Next{"optional_without_good_release", false, false, false, true, false, "online", true,
             true}),
    [](const ::testing::TestParamInfo<Next>& i) { return std::string(i.param.name); });

}  // namespace
}  // namespace dlaunch
