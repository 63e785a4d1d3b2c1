// Release tracks end to end, with the real publisher and launcher: a staged release reaches
// exactly the devices whose bucket, computed here from the install id the device reports, is
// below the rollout, a widening keeps them and a halt takes everyone back to the base; promote
// moves beta's release to production, and a device switches tracks; envelopes of another track,
// game, platform folder or machine under the same key, and an older one, are refused while the
// device's own still passes; a device that took a track never falls back to the version-1
// files.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <set>
#include <span>
#include <thread>

#include "e2e/e2e.h"
#include "util/eutil.h"

namespace dlaunch::test {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
namespace fs = std::filesystem;
using Json = nlohmann::json;

// The bucket of an install for a candidate, by the published formula: the first 8 bytes of
// SHA-256(install_id ":" candidate), big-endian, modulo 10000.
uint32_t bucket_of(const std::string& install_id, const std::string& candidate) {
    const std::string text = install_id + ":" + candidate;
    const std::string hex =
        Eutil::sha256_bytes(std::span(reinterpret_cast<const uint8_t*>(text.data()), text.size()));
    return static_cast<uint32_t>(std::stoull(hex.substr(0, 16), nullptr, 16) % 10000);
}

class Tracks : public E2e {
  protected:
    // A command of the publisher on content folder `out` with the key.
    test::Run command(const std::string& name, std::vector<std::string> args,
                      const std::string& out = kFolder) {
        args.insert(args.begin(), {name, "--out", path(out), "--key", path("manifest.pem")});
        return publisher(args);
    }
    // Publishes release `v` into `out`: the sample game with `v` bytes more at its assembly's
    // end, so each release is the same game under another digest.
    // With --target aarch64 the modules are the same marked as built for that machine.
    void publish(int v, std::vector<std::string> extra = {}, const std::string& out = kFolder) {
        const bool arm = std::find(extra.begin(), extra.end(), "aarch64") != extra.end();
        const std::string folder = path((arm ? "arm" : "v") + std::to_string(v));
        const std::string assembly = folder + "/Assembly-CSharp.so";
        const std::string metadata = folder + "/sample_game_metadata.so";
        if (!file_exists(assembly)) {
            std::string bytes[2] = {read_file(SAMPLE_ASSEMBLY) + std::string(v, '\0'),
                                    read_file(SAMPLE_METADATA)};
            // e_machine, little-endian at byte 18 of the ELF header: EM_AARCH64.
            for (std::string& b : bytes)
                if (arm) b.replace(18, 2, std::string("\xb7\x00", 2));
            write_file(assembly, bytes[0]);
            write_file(metadata, bytes[1]);
        }
        std::vector<std::string> args = {
            "--out", path(out), "--version-api", std::to_string(v), "--key", path("manifest.pem"),
            "--aot", metadata,  "--hotfix",      assembly};
        args.insert(args.end(), extra.begin(), extra.end());
        publisher(args);
    }
    // Serves every file of content folder `out` (the history and tracks included, the locks
    // not) under /android/, and nothing else of the folders served before.
    void serve(const std::string& out = kFolder) {
        std::set<std::string> now;
        for (const auto& f : fs::recursive_directory_iterator(path(out))) {
            if (!f.is_regular_file() || f.path().extension() == ".lock") continue;
            const std::string name = "/android/" + fs::relative(f.path(), path(out)).string();
            server_.set_body(name, read_file(f.path().string()));
            now.insert(name);
        }
        for (const std::string& gone : served_)
            if (!now.count(gone)) server_.set_status(gone, 404);
        served_ = std::move(now);
    }
    // The candidate digest of track `track` of `out`.
    std::string candidate(const std::string& track = "production",
                          const std::string& out = kFolder) {
        const std::string text = read_file(path(out + "/_tracks/" + track + ".sig"));
        const size_t at = text.find("\nrelease ");
        EXPECT_NE(at, std::string::npos) << text;
        return text.substr(text.find(' ', at + 9) + 1, 64);
    }

    // `offline` false keeps the device from starting its good release without a manifest.
    std::vector<std::string> device_args(const std::string& data,
                                         const std::string& track = "production",
                                         bool offline = true) const {
        std::vector<std::string> args = host_args(data, 8);
        for (const std::string& s : {std::string("game_id=mygame"), "track=" + track}) {
            args.push_back("--set");
            args.push_back(s);
        }
        if (!offline) {
            args.push_back("--set");
            args.push_back("offline_after_s=0");
        }
        return args;
    }
    test::Run boot_device(const std::string& data, const std::string& track = "production",
                          bool offline = true) {
        return boot(device_args(data, track, offline));
    }
    Json status(const std::string& data) {
        const test::Run r =
            run_program({DLAUNCH_HOST, "--status", "--json", "--data", path(data)}, dir());
        EXPECT_EQ(r.code, 0) << r.err;
        try {
            return Json::parse(r.out);
        } catch (const std::exception& e) {
            ADD_FAILURE() << e.what() << ": " << r.out;
            return Json::object();
        }
    }
    // A field of a status, null when it is not there.
    static Json field(const Json& s, const char* name) {
        return s.is_object() && s.contains(name) ? s.at(name) : Json();
    }
    // The release the device's last start ran; 0 for none.
    static uint64_t current(const Json& s) {
        const Json c = field(s, "current");
        return c.is_object() && c.contains("release") && c.at("release").is_number_unsigned()
                   ? c.at("release").get<uint64_t>()
                   : 0;
    }
    void expect_started(const test::Run& r, const std::string& data, uint64_t release) {
        EXPECT_EQ(r.code, 0) << r.err;
        EXPECT_THAT(r.err, HasSubstr(kGameStarted));
        EXPECT_EQ(current(status(data)), release);
    }
    // A boot that read nothing of what it was served: it retried until its time ran out.
    void expect_refused(const test::Run& r, const std::string& data, const std::string& record) {
        EXPECT_EQ(r.code, 2) << r.err;
        EXPECT_THAT(r.err, Not(HasSubstr(kGameStarted)));
        EXPECT_THAT(app_log(data), HasSubstr(record));
    }

    static constexpr const char* kFolder = "mygame/android";
    std::set<std::string> served_;
};

TEST_F(Tracks, TwoHundredDevicesTakeTheCandidateExactlyWhenTheirBucketIsBelowTheRollout) {
    publish(1, {"--game", "mygame"});
    publish(2, {"--rollout", "25"});
    serve();
    const std::string digest = candidate();

    struct Device {
        test::Run boot;
        Json status;
    };
    constexpr size_t kDevices = 200;
    std::vector<Device> devices(kDevices);
    const auto boot_all = [&] {
        in_parallel(kDevices, [&](size_t i) {
            const std::string data = "devices/" + std::to_string(i);
            devices[i].boot = run_program(device_args(data), dir());
            devices[i].status = status(data);
        });
    };
    // Each stage: the publisher's command, the rollout it leaves and the envelope's seq.
    struct Stage {
        const char* name;
        std::vector<std::string> command;
        uint32_t rollout;
        uint64_t envelope_seq;
    } const stages[] = {
        {"staged at 25%", {}, 2500, 2},
        {"widened to 50%", {"rollout", "--track", "production", "--to", "50"}, 5000, 3},
        {"halted", {"halt", "--track", "production"}, 0, 4},
    };
    std::vector<uint32_t> buckets(kDevices);
    std::vector<uint64_t> before(kDevices, 0);
    for (const Stage& stage : stages) {
        SCOPED_TRACE(stage.name);
        if (!stage.command.empty()) {
            command(stage.command[0], {stage.command.begin() + 1, stage.command.end()});
            serve();
        }
        boot_all();
        size_t in = 0;
        for (size_t i = 0; i < kDevices; ++i) {
            SCOPED_TRACE(i);
            const Device& d = devices[i];
            ASSERT_EQ(d.boot.code, 0) << d.boot.err;
            const std::string id = d.status.value("install_id", "");
            ASSERT_THAT(id, testing::MatchesRegex("[0-9a-f]{32}"));
            const uint32_t b = bucket_of(id, digest);
            if (&stage == stages) buckets[i] = b;
            EXPECT_EQ(b, buckets[i]) << "the install id changed";
            EXPECT_EQ(field(d.status, "bucket"), b);
            EXPECT_EQ(field(d.status, "track"), "production");
            EXPECT_EQ(field(d.status, "envelope_seq"), stage.envelope_seq);
            const uint64_t release = current(d.status);
            EXPECT_EQ(release, b < stage.rollout ? 2u : 1u) << "bucket " << b;
            // A widening keeps every device it had.
            if (stage.rollout == 5000 && before[i] == 2) {
                EXPECT_EQ(release, 2u);
            }
            before[i] = release;
            in += release == 2;
        }
        // Both sides are there (about 50 and 150 at 25%), so the test tells them apart.
        if (stage.rollout > 0) {
            EXPECT_GT(in, 0u);
            EXPECT_LT(in, kDevices);
        }
    }
}

TEST_F(Tracks, PromoteMovesBetasReleaseToProductionAndADeviceSwitchesTracks) {
    publish(1, {"--game", "mygame"});  // production seq 1
    publish(2, {"--track", "beta"});   // beta seq 1
    publish(3, {"--track", "beta"});   // beta seq 2
    serve();
    expect_started(boot_device("switcher"), "switcher", 1);
    // To beta, whose seq is higher than production's, and back: each track its own seq.
    expect_started(boot_device("switcher", "beta"), "switcher", 3);
    Json s = status("switcher");
    EXPECT_EQ(field(s, "track"), "beta");
    EXPECT_EQ(field(s, "envelope_seq"), 2);
    expect_started(boot_device("switcher"), "switcher", 1);
    s = status("switcher");
    EXPECT_EQ(field(s, "track"), "production");
    EXPECT_EQ(field(s, "envelope_seq"), 1);

    // Beta's envelope, properly signed, at production's address: refused, nothing read.
    server_.set_body("/android/_tracks/production.sig",
                     read_file(path(std::string(kFolder) + "/_tracks/beta.sig")));
    expect_refused(boot_device("switcher", "production", false), "switcher",
                   "track envelope refused by its track check: seq 2 is for track 'beta', this "
                   "device's is 'production'");
    EXPECT_EQ(current(status("switcher")), 1u);

    command("promote", {"--from", "beta", "--to", "production"});
    serve();
    expect_started(boot_device("switcher"), "switcher", 3);
    s = status("switcher");
    EXPECT_EQ(field(s, "envelope_seq"), 2);
    ASSERT_TRUE(s.contains("bucket"));
    EXPECT_TRUE(s["bucket"].is_null());  // nothing staged
    // A device new to production takes it too; beta's testers stay where they were.
    expect_started(boot_device("player"), "player", 3);
    expect_started(boot_device("tester", "beta"), "tester", 3);
}

TEST_F(Tracks, EnvelopesOfAnotherGamePlatformOrMachineOrAnOlderSeqAreRefusedAndTheOwnStillPasses) {
    publish(1, {"--game", "mygame"});
    fs::create_directories(path("older"));
    fs::copy(path(kFolder), path("older/android"), fs::copy_options::recursive);  // seq 1
    publish(2);                                                                   // seq 2
    // Folders signed with the same key whose production envelopes have a higher seq: a staging
    // copy with its own game, another platform folder, modules of another machine.
    struct Row {
        const char* name;
        const char* folder;
        std::vector<std::string> flags;  // of its first publish; none: a copy made above
        const char* record;
    } const rows[] = {
        {"staging",
         "mygame-staging/android",
         {"--game", "mygame-staging"},
         "refused by its game check: seq 4 is for game 'mygame-staging', this device's is "
         "'mygame'"},
        {"platform",
         "mygame-ios/ios",
         {"--game", "mygame"},
         "refused by its pf check: seq 4 is for pf 'ios', this device's is 'android'"},
        {"machine",
         "mygame-arm/android",
         {"--game", "mygame", "--target", "aarch64"},
         "refused by its target check: seq 4 is for target 'aarch64'"},
        {"older",
         "older/android",
         {},
         "refused by its seq check: seq 1 of track production is older than seq 2, accepted "
         "before"},
    };
    for (const Row& row : rows) {
        if (row.flags.empty()) continue;
        publish(1, row.flags, row.folder);
        for (int i = 0; i < 3; ++i) command("resign", {"--expires-in", "7"}, row.folder);
    }
    serve();
    expect_started(boot_device("data"), "data", 2);
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // The whole folder served at this device's address.
        serve(row.folder);
        expect_refused(boot_device("data", "production", false), "data", row.record);
        // Its seq was not taken: the device's own envelope, seq 2, still passes.
        serve();
        expect_started(boot_device("data"), "data", 2);
        EXPECT_EQ(field(status("data"), "envelope_seq"), 2);
    }
}

TEST_F(Tracks, ADeviceThatTookATrackNeverFallsBackToTheVersionOneFiles) {
    publish(1, {"--game", "mygame"});
    serve();
    expect_started(boot_device("data"), "data", 1);
    publish(2);
    serve();
    // The tracks hidden, the version-1 files of release 2 still served.
    for (const std::string& name : served_)
        if (name.starts_with("/android/_tracks/")) server_.set_status(name, 404);
    const size_t v1_asked = requests_with("/android/_versionh").size();
    expect_refused(boot_device("data", "production", false), "data", "_tracks/production.sig");
    EXPECT_EQ(requests_with("/android/_versionh").size(), v1_asked);
    EXPECT_EQ(current(status("data")), 1u);
    // Served again: release 2 through its track.
    serve();
    expect_started(boot_device("data"), "data", 2);
}

// The milliseconds of the launcher's clock to the game's entry point; -1 when it never ran.
int64_t ms_to_entry(const test::Run& r) {
    const size_t at = r.err.find(kGameStarted);
    if (at == std::string::npos) return -1;
    return std::stoll(r.err.substr(at + std::string(kGameStarted).size()));
}

TEST_F(Tracks, WithTheOriginGoneTheGoodReleaseStartsWithinTheOfflineDeadline) {
    publish(1, {"--game", "mygame"});
    serve();
    std::vector<std::string> healthy = device_args("data");
    healthy.insert(healthy.end(), {"--set", "health_seconds=1"});
    expect_started(boot(healthy), "data", 1);
    EXPECT_EQ(field(field(status("data"), "good"), "release"), 1);
    // Nothing answers at the service's or the content's address any more.
    std::vector<std::string> gone = device_args("data");
    gone.insert(gone.end(), {"--set", "sd_api=http://127.0.0.1:1/", "--max-seconds", "12"});
    const test::Run r = boot(gone);
    expect_started(r, "data", 1);
    const int64_t ms = ms_to_entry(r);
    EXPECT_GE(ms, 8000) << r.err;
    EXPECT_LE(ms, 10000) << r.err;
    EXPECT_THAT(app_log("data"), HasSubstr("[hybrid] offline start of release"));
    EXPECT_THAT(app_log("data"), HasSubstr("; offline start"));
}

// A release published after a healthy one: optional (then halted, or not) or mandatory. An
// optional one runs the old release first and downloads during play; the next start runs it with
// no download, unless a halt came between.
TEST_F(Tracks, AnOptionalReleaseWaitsForTheNextStartAndAHaltBetweenWins) {
    struct Row {
        const char* name;
        bool optional;
        bool halt;
        uint64_t first, second;  // the release each start runs
    } const rows[] = {
        {"optional", true, false, 1, 2},
        {"optional then halted", true, true, 1, 1},
        {"mandatory", false, false, 2, 2},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const std::string out = std::string("f") + std::to_string(&row - rows) + "/android";
        const std::string data = std::string("d") + std::to_string(&row - rows);
        publish(1, {"--game", "mygame"}, out);
        serve(out);
        const auto start = [&] {
            std::vector<std::string> args = device_args(data);
            args.insert(args.end(), {"--set", "health_seconds=1", "--max-seconds", "20"});
            return boot(args);
        };
        expect_started(start(), data, 1);
        std::vector<std::string> flags = {"--rollout", row.halt ? "0.01" : "100"};
        if (row.optional) flags.push_back("--optional");
        publish(2, flags, out);
        serve(out);
        const size_t assemblies = requests_with("Assembly-CSharp.so_").size();
        std::optional<test::Run> first;
        if (row.halt) {
            // Staged to 0.01%: a start that makes the device's install id (and, in the one case
            // of 10000 whose bucket is 0, takes the release already). Then widened to just above
            // its bucket, so a halt has a base to go back to; the rollout keeps the update line.
            first = start();
            if (field(status(data), "optional_update").is_null()) {
                const uint32_t bp =
                    bucket_of(status(data).value("install_id", ""), candidate("production", out)) +
                    1;
                const std::string cents = (bp % 100 < 10 ? "0" : "") + std::to_string(bp % 100);
                command("rollout", {"--to", std::to_string(bp / 100) + "." + cents}, out);
                serve(out);
                first.reset();
            }
        }
        if (!first) first = start();
        expect_started(*first, data, row.first);
        const std::string log = app_log(data);
        if (row.optional) {
            // The old release ran first; the new one came while the game ran.
            const size_t ran = log.rfind("; deferred start");
            const size_t ready = log.rfind("[update] release 2 is ready for the next start");
            ASSERT_NE(ran, std::string::npos) << log;
            ASSERT_NE(ready, std::string::npos) << log;
            EXPECT_LT(ran, ready);
            EXPECT_EQ(field(field(status(data), "optional_update"), "state"), "ready");
        } else {
            EXPECT_THAT(log, Not(HasSubstr("deferred")));
        }
        EXPECT_EQ(requests_with("Assembly-CSharp.so_").size(), assemblies + 1);
        if (row.halt) {
            command("halt", {}, out);
            serve(out);
        }
        const size_t fetched = requests_with("Assembly-CSharp.so_").size();
        const size_t manifests = requests_with("/_releases/2/").size();
        expect_started(start(), data, row.second);
        // Nothing of the new release is fetched again.
        EXPECT_EQ(requests_with("Assembly-CSharp.so_").size(), fetched);
        if (row.optional) {
            EXPECT_EQ(requests_with("/_releases/2/").size(), manifests);
        }
        EXPECT_TRUE(field(status(data), "optional_update").is_null());
    }
}

}  // namespace
}  // namespace dlaunch::test
