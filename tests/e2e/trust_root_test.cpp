// The root of trust end to end, with the real publisher and launcher: a release key revoked by
// the next root signs nothing more; a threshold of two refuses one signature; a halt key halts
// a staged rollout on devices that had the envelope it narrows and on those that never did, and
// cannot widen it; a revoked key's envelope at the highest seq is undone by the next root;
// --clear-cache keeps the roots and envelopes; a root needs a game, and the debug override file
// sets no security key.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <set>

#include "e2e/e2e.h"
#include "engine/key_value_store.h"
#include "support/signing.h"
#include "util/envelope_lines.h"
#include "util/track_envelope.h"
#include "util/trust_root.h"

namespace dlaunch::test {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
namespace fs = std::filesystem;
using Json = nlohmann::json;

class TrustRootE2e : public E2e {
  protected:
    // A fresh key pair from the publisher, as "NAME.pem".
    std::string keygen(const std::string& name) {
        publisher({"keygen", "--out", path(name + ".pem")});
        return path(name + ".pem");
    }
    // Makes "_root/1.root" of the folder and keeps its setting for the devices.
    void root_init(std::vector<std::string> args) {
        args.insert(args.begin(), {"root", "init", "--out", path(kFolder)});
        const test::Run r = publisher(args);
        const size_t at = r.out.find("trust_root=");
        ASSERT_NE(at, std::string::npos) << r.out;
        trust_root_ = r.out.substr(at + 11, r.out.find('\n', at) - at - 11);
    }
    test::Run root_rotate(std::vector<std::string> args) {
        args.insert(args.begin(), {"root", "rotate", "--out", path(kFolder)});
        return publisher(args);
    }
    // Release `v` of the sample game (its assembly `v` bytes longer), signed by `keys`.
    void publish(int v, const std::vector<std::string>& keys, std::vector<std::string> extra = {}) {
        const std::string folder = path("v" + std::to_string(v));
        if (!file_exists(folder + "/Assembly-CSharp.so")) {
            write_file(folder + "/Assembly-CSharp.so",
                       read_file(SAMPLE_ASSEMBLY) + std::string(v, '\0'));
            write_file(folder + "/sample_game_metadata.so", read_file(SAMPLE_METADATA));
        }
        std::vector<std::string> args = {"--out",         path(kFolder),
                                         "--version-api", std::to_string(v),
                                         "--aot",         folder + "/sample_game_metadata.so",
                                         "--hotfix",      folder + "/Assembly-CSharp.so"};
        for (const std::string& k : keys) args.insert(args.end(), {"--key", k});
        if (v == 1) args.insert(args.end(), {"--game", "mygame"});
        args.insert(args.end(), extra.begin(), extra.end());
        publisher(args);
    }
    // Every file of the folder under /android/, and nothing of the folder served before.
    void serve() {
        std::set<std::string> now;
        for (const auto& f : fs::recursive_directory_iterator(path(kFolder))) {
            if (!f.is_regular_file() || f.path().extension() == ".lock") continue;
            const std::string name = "/android/" + fs::relative(f.path(), path(kFolder)).string();
            server_.set_body(name, read_file(f.path().string()));
            now.insert(name);
        }
        for (const std::string& gone : served_)
            if (!now.count(gone)) server_.set_status(gone, 404);
        served_ = std::move(now);
    }
    std::vector<std::string> device_args(const std::string& data, bool with_key = false) const {
        std::vector<std::string> args = host_args(data, 8, with_key);
        for (const std::string& s : {std::string("game_id=mygame"), "trust_root=" + trust_root_})
            args.insert(args.end(), {"--set", s});
        return args;
    }
    Json status(const std::string& data) {
        const test::Run r =
            run_program({DLAUNCH_HOST, "--status", "--json", "--data", path(data)}, dir());
        EXPECT_EQ(r.code, 0) << r.err;
        return Json::parse(r.out, nullptr, false);
    }
    // The release of the device's current or good start; 0 for none.
    uint64_t release_of(const std::string& data, const char* which = "current") {
        const Json s = status(data);
        const Json c = s.is_object() && s.contains(which) ? s.at(which) : Json();
        return c.is_object() && c.contains("release") ? c.at("release").get<uint64_t>() : 0;
    }
    void expect_started(const std::string& data, uint64_t release) {
        const test::Run r = boot(device_args(data));
        EXPECT_EQ(r.code, 0) << r.err;
        EXPECT_THAT(r.err, HasSubstr(kGameStarted));
        EXPECT_EQ(release_of(data), release);
    }
    void expect_refused(const std::string& data, const std::string& record) {
        const test::Run r = boot(device_args(data));
        EXPECT_EQ(r.code, 2) << r.err;
        EXPECT_THAT(r.err, Not(HasSubstr(kGameStarted)));
        EXPECT_THAT(app_log(data), HasSubstr(record));
    }
    std::string stored(const std::string& data, const std::string& key) {
        engine::KeyValueStore store(path(data + "/") +
                                    std::string(engine::KeyValueStore::default_file));
        return store.get(key, "");
    }

    static constexpr const char* kFolder = "mygame/android";
    std::string trust_root_;
    std::set<std::string> served_;
};

TEST_F(TrustRootE2e, AReleaseKeyRevokedByTheNextRootSignsNothingMore) {
    const std::string r1 = keygen("root1"), r2 = keygen("root2"), r3 = keygen("root3");
    const std::string leaked = keygen("leaked"), fresh = keygen("fresh");
    root_init({"--root-keys", r1 + "," + r2 + "," + r3, "--root-threshold", "2", "--release-keys",
               leaked, "--release-threshold", "1"});
    publish(1, {leaked});
    serve();
    expect_started("data", 1);
    EXPECT_EQ(requests_with("/android/_root/2.root").size(), 1u);

    // One root key is not the threshold of two: nothing is written.
    const test::Run one = run_program({DLAUNCH_PUBLISH, "root", "rotate", "--out", path(kFolder),
                                       "--release-keys", fresh, "--sign", r1},
                                      dir());
    EXPECT_EQ(one.code, 1);
    EXPECT_THAT(one.err, HasSubstr("1 valid signatures of root 1's keys"));
    EXPECT_FALSE(file_exists(path(kFolder) + "/_root/2.root"));
    // The thief's release under the leaked key, then root 2 without it.
    publish(2, {leaked});
    root_rotate({"--release-keys", fresh, "--sign", r1, r3});
    serve();
    expect_refused("data", "has 0 of the 1 release-key signatures root 2 needs");
    EXPECT_THAT(app_log("data"), HasSubstr("[trust] root 2 adopted"));
    // What the leaked key chose before is no release to go back to either.
    EXPECT_EQ(release_of("data"), 0u);
    EXPECT_EQ(release_of("data", "good"), 0u);

    // Under root 2 the publisher itself refuses the leaked key.
    const test::Run refused =
        run_program({DLAUNCH_PUBLISH, "resign", "--out", path(kFolder), "--key", leaked}, dir());
    EXPECT_EQ(refused.code, 1);
    EXPECT_THAT(refused.err, HasSubstr("devices under root 2 would refuse it"));
    publish(3, {fresh});
    serve();
    expect_started("data", 3);
    // A new install walks the chain from the build's root.
    expect_started("new", 3);
    EXPECT_THAT(app_log("new"), HasSubstr("[trust] root 2 adopted"));
}

TEST_F(TrustRootE2e, WithThresholdTwoOneSignatureIsRefusedAndTwoBoot) {
    const std::string root = keygen("root"), a = keygen("a"), b = keygen("b");
    root_init({"--root-keys", root, "--root-threshold", "1", "--release-keys", a, b,
               "--release-threshold", "2"});
    // The publisher refuses one key; the envelope of two with one signature taken off, the
    // device.
    const test::Run one =
        run_program({DLAUNCH_PUBLISH, "--out", path(kFolder), "--version-api", "1", "--game",
                     "mygame", "--key", a, "--hotfix", SAMPLE_ASSEMBLY},
                    dir());
    EXPECT_EQ(one.code, 1);
    EXPECT_THAT(one.err, HasSubstr("1 of the keys given are among its release keys, 2 must sign"));
    publish(1, {a, b});
    serve();
    const std::string both = read_file(path(kFolder) + "/_tracks/production.sig");
    const size_t keyed = both.find("\nsig ", both.find("\nsig ") + 1);
    ASSERT_NE(keyed, std::string::npos) << both;
    server_.set_body("/android/_tracks/production.sig", both.substr(0, keyed + 1));
    expect_refused("data", "has 1 of the 2 release-key signatures root 1 needs");
    serve();
    expect_started("data", 1);
    // A manifest_key beside a root is not read.
    const test::Run r = boot(device_args("keyed", true));
    EXPECT_THAT(r.err, HasSubstr(kGameStarted));
    EXPECT_THAT(app_log("keyed"), HasSubstr("manifest_key is ignored"));
}

TEST_F(TrustRootE2e, AHaltKeyHaltsEveryDeviceOnTheBaseAndCannotWidenTheRollout) {
    const std::string root = keygen("root"), a = keygen("a"), halt = keygen("halt");
    // A second halt key the test signs with itself, given as its public key.
    const SigningKey forger;
    write_file(path("forger.pub"), forger.public_key_base64() + "\n");
    root_init({"--root-keys", root, "--root-threshold", "1", "--release-keys", a,
               "--release-threshold", "1", "--halt-keys", halt, path("forger.pub")});
    publish(1, {a});
    serve();
    expect_started("missed", 1);  // it will miss the staged envelope
    publish(2, {a}, {"--rollout", "50"});
    serve();
    const test::Run staged = boot(device_args("had"));
    EXPECT_THAT(staged.err, HasSubstr(kGameStarted));

    // A release key is no halt key: refused before anything is written.
    const test::Run not_halt =
        run_program({DLAUNCH_PUBLISH, "halt", "--out", path(kFolder), "--halt-key", a}, dir());
    EXPECT_EQ(not_halt.code, 1);
    EXPECT_THAT(not_halt.err, HasSubstr("the key is not one of its halt keys"));
    EXPECT_FALSE(file_exists(path(kFolder) + "/_tracks/production.narrows.sig"));
    const test::Run halted =
        publisher({"halt", "--out", path(kFolder), "--halt-key", halt, "--track", "production"});
    EXPECT_THAT(halted.out, HasSubstr("seq 3"));
    serve();
    // The device that had the narrowed envelope needs nothing more; the others fetch it.
    expect_started("had", 1);
    EXPECT_EQ(requests_with("production.narrows.sig").size(), 0u);
    expect_started("missed", 1);
    expect_started("new", 1);
    EXPECT_EQ(requests_with("production.narrows.sig").size(), 2u);

    // A halt key's envelope that widens the rollout again.
    std::string why;
    const std::string narrowed = read_file(path(kFolder) + "/_tracks/production.narrows.sig");
    TrackEnvelope e = *TrackEnvelope::read(envelope_lines::bytes_of(narrowed), 4096, why);
    e.seq += 1;
    e.rollout = 7000;
    e.extensions.emplace_back("narrows", envelope_lines::sha256_of(narrowed));
    const std::string lines = e.lines_to_sign();
    server_.set_body("/android/_tracks/production.sig",
                     TrackEnvelope::write(lines, forger.sign(envelope_lines::bytes_of(lines))));
    expect_refused("had", "its rollout 7000 is not below the narrowed envelope's 5000");
    EXPECT_EQ(release_of("had"), 1u);
}

TEST_F(TrustRootE2e, ARevokedKeysEnvelopeAtTheHighestSeqIsUndoneByTheNextRoot) {
    const std::string root = keygen("root"), fresh = keygen("fresh");
    const SigningKey leaked;
    leaked.write_private_pem(path("leaked.pem"));
    root_init({"--root-keys", root, "--root-threshold", "1", "--release-keys", path("leaked.pem"),
               "--release-threshold", "1"});
    publish(1, {path("leaked.pem")});
    publish(2, {path("leaked.pem")});
    serve();
    // The thief's envelope: release 2 under the last seq there is, for ever.
    std::string why;
    TrackEnvelope e = *TrackEnvelope::read(
        envelope_lines::bytes_of(read_file(path(kFolder) + "/_tracks/production.sig")), 4096, why);
    e.seq = TrackEnvelope::max_number;
    e.expires = 253402300799;  // 9999-12-31T23:59:59Z
    const std::string lines = e.lines_to_sign();
    const std::string forged =
        TrackEnvelope::write(lines, leaked.sign(envelope_lines::bytes_of(lines)));
    server_.set_body("/android/_tracks/production.sig", forged);
    expect_started("data", 2);
    EXPECT_EQ(status("data").value("envelope_seq", 0ull), TrackEnvelope::max_number);

    // Root 2 comes before the new key's envelope does.
    root_rotate({"--release-keys", fresh, "--sign", root});
    server_.set_body("/android/_root/2.root", read_file(path(kFolder) + "/_root/2.root"));
    expect_refused("data", "refuses the stored envelope of track production");
    EXPECT_EQ(stored("data", "release.seq.track.production"), "");
    EXPECT_EQ(release_of("data"), 0u);
    EXPECT_EQ(release_of("data", "good"), 0u);

    publish(3, {fresh});
    serve();
    expect_started("data", 3);
    EXPECT_EQ(stored("data", "release.seq.track.production"), "3");
}

TEST_F(TrustRootE2e, ClearingTheCacheKeepsTheRootsAndTheEnvelopes) {
    const std::string root = keygen("root"), old_key = keygen("old"), new_key = keygen("new");
    root_init({"--root-keys", root, "--root-threshold", "1", "--release-keys", old_key,
               "--release-threshold", "1"});
    publish(1, {old_key});
    root_rotate({"--release-keys", old_key, new_key, "--sign", root});
    serve();
    expect_started("data", 1);
    const std::string envelope = stored("data", "release.envelope.track.production");
    EXPECT_EQ(envelope, read_file(path(kFolder) + "/_tracks/production.sig"));

    const test::Run cleared =
        run_program({DLAUNCH_HOST, "--clear-cache", "--data", path("data")}, dir());
    ASSERT_EQ(cleared.code, 0) << cleared.err;
    EXPECT_EQ(stored("data", "trust.newest"), "2");
    EXPECT_EQ(stored("data", "release.envelope.track.production"), envelope);

    // Root 3 drops the old key; once the device has it, no server can take it back.
    publish(2, {old_key});
    root_rotate({"--release-keys", new_key, "--sign", root});
    serve();
    expect_refused("data", "root 3 needs");
    run_program({DLAUNCH_HOST, "--clear-cache", "--data", path("data")}, dir());
    for (const char* v : {"/android/_root/2.root", "/android/_root/3.root"})
        server_.set_status(v, 404);
    expect_refused("data", "root 3 needs");
}

TEST_F(TrustRootE2e, ABootWalksAtMost32VersionsAndRefusesAVersionTheChainDoesNotSign) {
    // Versions 1 to 34 under one root key the test signs with, each naming the same release key.
    const SigningKey root, stranger;
    root.write_private_pem(path("root.pem"));
    const std::string release = keygen("release");
    root_init({"--root-keys", path("root.pem"), "--root-threshold", "1", "--release-keys", release,
               "--release-threshold", "1"});
    std::string why;
    TrustRoot r =
        *TrustRoot::read(envelope_lines::bytes_of(read_file(path(kFolder) + "/_root/1.root")), why);
    auto signed_root = [&](uint64_t version, const SigningKey& by) {
        r.version = version;
        const std::string lines = r.lines_to_sign();
        return TrustRoot::write(lines,
                                {{by.public_key(), by.sign(envelope_lines::bytes_of(lines))}});
    };
    for (uint64_t v = 2; v <= 34; ++v)
        write_file(path(kFolder) + "/_root/" + std::to_string(v) + ".root", signed_root(v, root));
    publish(1, {release});
    serve();
    expect_started("data", 1);
    EXPECT_EQ(stored("data", "trust.newest"), "33");
    EXPECT_EQ(requests_with("/android/_root/34.root").size(), 0u);
    expect_started("data", 1);
    EXPECT_EQ(stored("data", "trust.newest"), "34");

    // A stranger's version 35: refused, and nothing is booted past it.
    server_.set_body("/android/_root/35.root", signed_root(35, stranger));
    expect_refused("data",
                   "[trust] root 35 refused: root 35 has a signature by a key that is a "
                   "root key of neither it nor root 34");
    EXPECT_EQ(stored("data", "trust.newest"), "34");
}

TEST_F(TrustRootE2e, ARootNeedsAGameAndTheDebugOverrideFileSetsNoSecurityKey) {
    const std::string root = keygen("root"), a = keygen("a");
    root_init({"--root-keys", root, "--root-threshold", "1", "--release-keys", a,
               "--release-threshold", "1"});
    std::vector<std::string> args = host_args("data", 8, false);
    args.insert(args.end(), {"--set", "trust_root=" + trust_root_});
    const test::Run r = boot(args);
    EXPECT_EQ(r.code, 1);
    EXPECT_THAT(r.err, HasSubstr("trust_root"));
    EXPECT_THAT(r.err, HasSubstr("game_id"));

    // From the debug override file a root (or a key) is never taken: the host's key holds.
    write_file(path("debug/_user/__debug.ini"),
               "trust_root=" + trust_root_ + "\nmanifest_key=" + std::string(43, 'A') + "=\n");
    const test::Run d = boot("debug");
    EXPECT_THAT(d.err, HasSubstr(kGameStarted));
    for (const char* key : {"trust_root", "manifest_key"})
        EXPECT_THAT(app_log("debug"), HasSubstr("the security key " + std::string(key) +
                                                " is never taken from the debug override file"));
}

}  // namespace
}  // namespace dlaunch::test
