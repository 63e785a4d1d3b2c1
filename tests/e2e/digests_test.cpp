// SHA-256 for every file of a release, end to end with the real publisher and launcher: the
// publisher writes each release's digest file and names it in the track envelope; a release
// whose row for a file names another SHA-256 than the file's (the file keeps the manifest's MD5,
// as a colliding twin would) gets that file refused, deleted and fetched again, as a download, a
// patched rebuild, a resumed download, a cached file a release first uses, and in the crash-loop
// fall-back; a release without a digest file boots on MD5 alone with one record.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <set>
#include <span>

#include "e2e/e2e.h"
#include "engine/key_value_store.h"
#include "util/eutil.h"

namespace dlaunch::test {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
namespace fs = std::filesystem;

std::string sha256_of(const std::string& s) {
    return Eutil::sha256_bytes(std::span(reinterpret_cast<const uint8_t*>(s.data()), s.size()));
}

// The fields of a digest file's row.
struct Row {
    std::string cache_name, sha256;
};
Row row_of(const std::string& digests, const std::string& name) {
    const size_t at = digests.find(name + " ");
    EXPECT_NE(at, std::string::npos) << digests;
    if (at == std::string::npos) return {};
    const std::string line = digests.substr(at, digests.find('\n', at) - at);
    const size_t md5 = name.size() + 1, sha = md5 + 33;
    return {name + "_" + line.substr(md5, 32), line.substr(sha, 64)};
}
// The digest file with `name`'s row naming the SHA-256 of other bytes.
std::string altered(const std::string& digests, const std::string& name) {
    std::string out = digests;
    out.replace(out.find(row_of(digests, name).sha256), 64, sha256_of("another file"));
    return out;
}

class Digests : public E2e {
  protected:
    static constexpr const char* kFolder = "mygame/android";
    static constexpr const char* kGame = "Assembly-CSharp.so";

    // Publishes `assembly` with the sample's metadata as version `v` of the production track,
    // and serves the folder.
    void publish(const std::string& v, const std::string& assembly = SAMPLE_ASSEMBLY) {
        publisher({"--out", path(kFolder), "--version-api", v, "--key", path("manifest.pem"),
                   "--game", "mygame", "--aot", SAMPLE_METADATA, "--hotfix", assembly});
        serve();
    }
    // Every file of the folder (the locks not) under /android/; those gone since get 404.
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
    // Release R's digest file, "" when it has none.
    std::string digests_path(int r) const {
        for (const std::string& n : list_dir(path(kFolder) + "/_releases/" + std::to_string(r)))
            if (n.starts_with("_sha256_"))
                return path(kFolder) + "/_releases/" + std::to_string(r) + "/" + n;
        return {};
    }
    std::string release_manifest(int r) const {
        for (const std::string& n : list_dir(path(kFolder) + "/_releases/" + std::to_string(r)))
            if (n.starts_with("_versionh_"))
                return read_file(path(kFolder) + "/_releases/" + std::to_string(r) + "/" + n);
        return {};
    }
    std::string digests(int r) const { return read_file(digests_path(r)); }
    std::string envelope() const { return read_file(path(kFolder) + "/_tracks/production.sig"); }
    // Gives release R the digest file `text`, or none when it is empty, and the envelope that
    // the publisher's resign signs over it; serves the folder.
    void set_digests(int r, const std::string& text) {
        const std::string old = digests_path(r);
        fs::remove(old);
        if (!text.empty())
            write_file(fs::path(old).parent_path().string() + "/_sha256_" + sha256_of(text), text);
        publisher({"resign", "--out", path(kFolder), "--key", path("manifest.pem")});
        EXPECT_EQ(count_of(envelope(), "\ndigests "), text.empty() ? 0u : 1u);
        serve();
    }

    std::vector<std::string> device_args(const std::string& data, double seconds = 8) const {
        std::vector<std::string> args = host_args(data, seconds);
        for (const char* s : {"game_id=mygame", "track=production"}) {
            args.push_back("--set");
            args.push_back(s);
        }
        return args;
    }
    test::Run boot_device(const std::string& data = "data") { return boot(device_args(data)); }
    void expect_started(const test::Run& r) {
        EXPECT_EQ(r.code, 0) << r.err;
        EXPECT_THAT(r.err, HasSubstr(kGameStarted));
    }
    void expect_not_started(const test::Run& r) {
        EXPECT_EQ(r.code, 2) << r.err;
        EXPECT_THAT(r.err, Not(HasSubstr(kGameStarted)));
    }
    // The record of a file with the manifest's MD5 that is not the release's by SHA-256.
    static std::string refusal(const Row& real, const std::string& release_sha256) {
        return "its MD5 is the manifest's " + real.cache_name.substr(real.cache_name.size() - 32) +
               " but its SHA-256 is " + real.sha256 + ", the release's " + release_sha256;
    }
    std::string remembered(const std::string& cache_name, const std::string& data = "data") {
        return engine::KeyValueStore(path(data + "/kv_store.sqlite3"))
            .get("digests.file." + cache_name, "");
    }
    std::string summary(const std::string& data = "data") const {
        const std::string log = app_log(data);
        const size_t at = log.rfind("[boot] release ");
        return at == std::string::npos ? "" : log.substr(at, log.find('\n', at) - at);
    }

    std::set<std::string> served_;
};

TEST_F(Digests, ADownloadWhoseSha256IsNotItsRowIsRefusedDeletedAndFetchedAgain) {
    publish("1");
    const std::string real = digests(1);
    // One row per module, manifest order, named in the envelope.
    EXPECT_EQ(count_of(real, "\n"), 2u);
    EXPECT_THAT(real, testing::StartsWith("sample_game_metadata.so "));
    EXPECT_THAT(envelope(), HasSubstr("\ndigests " + sha256_of(real) + "\n"));
    const Row game = row_of(real, kGame);
    EXPECT_EQ(game.sha256, sha256_of(read_file(path(kFolder) + "/" + game.cache_name)));

    const std::string bad = altered(real, kGame);
    set_digests(1, bad);
    expect_not_started(boot_device());
    EXPECT_THAT(app_log(), HasSubstr(refusal(game, row_of(bad, kGame).sha256)));
    // Asked again after the refusal, never kept.
    EXPECT_GE(requests_with("/android/" + game.cache_name).size(), 2u);
    EXPECT_FALSE(file_exists(path("data/_d/" + game.cache_name)));

    set_digests(1, real);
    expect_started(boot_device());
    EXPECT_EQ(read_file(path("data/_d/" + game.cache_name)),
              read_file(path(kFolder) + "/" + game.cache_name));
    // Saved with the release's manifest, and each file remembered as verified.
    EXPECT_EQ(remembered(game.cache_name), game.sha256);
    std::string saved;
    for (const std::string& n : list_dir(path("data/_d/_releases")))
        if (n.ends_with(".sha256")) saved = read_file(path("data/_d/_releases/" + n));
    EXPECT_EQ(saved, real);
}

TEST_F(Digests, AReleaseWithoutADigestFileBootsOnMd5AloneWithOneRecord) {
    publish("1");
    set_digests(1, "");
    // Each boot's log starts afresh: the record is in the first only.
    expect_started(boot_device());
    EXPECT_THAT(app_log(),
                HasSubstr("release \"1\" (" + sha256_of(release_manifest(1)).substr(0, 12) +
                          ") comes without a digest file"));
    expect_started(boot_device());
    EXPECT_THAT(app_log(), Not(HasSubstr("comes without a digest file")));
    EXPECT_TRUE(requests_with("_sha256_").empty());
}

TEST_F(Digests, ACachedFileIsHashedWhenAReleaseFirstNamesItsSha256) {
    publish("1");
    expect_started(boot_device());
    const Row game = row_of(digests(1), kGame);
    // Release 2: the same files, its row of the game naming another SHA-256.
    publish("2");
    const std::string bad = altered(digests(2), kGame);
    set_digests(2, bad);
    // A file already verified under that SHA-256 is not hashed again.
    engine::KeyValueStore(path("data/kv_store.sqlite3"))
        .set("digests.file." + game.cache_name, row_of(bad, kGame).sha256);
    expect_started(boot_device());
    EXPECT_THAT(summary(), HasSubstr("files 2 from cache, 0 downloaded"));

    // Verified under release 1's SHA-256 only: hashed, refused, deleted and fetched again.
    engine::KeyValueStore(path("data/kv_store.sqlite3"))
        .set("digests.file." + game.cache_name, game.sha256);
    const size_t asked = requests_with("/android/" + game.cache_name).size();
    expect_not_started(boot_device());
    EXPECT_THAT(app_log(), HasSubstr("[digests] cached file refused, fetching it again: " +
                                     path("data/_d/" + game.cache_name) + " " +
                                     refusal(game, row_of(bad, kGame).sha256)));
    EXPECT_GT(requests_with("/android/" + game.cache_name).size(), asked);
    EXPECT_FALSE(file_exists(path("data/_d/" + game.cache_name)));
}

TEST_F(Digests, APatchedRebuildIsCheckedAndComesWholeWhenItsSha256IsNotTheRows) {
    publish("1");
    expect_started(boot_device());
    const std::string changed = path("v2/Assembly-CSharp.so");
    write_file(changed, read_file(SAMPLE_ASSEMBLY) + "release 2 data");
    publish("2", changed);
    const std::string real = digests(2);
    const Row game = row_of(real, kGame);
    set_digests(2, altered(real, kGame));
    expect_not_started(boot_device());
    EXPECT_THAT(app_log(), HasSubstr("comes as the whole file: the rebuilt file is not the "
                                     "release's: " +
                                     refusal(game, row_of(altered(real, kGame), kGame).sha256)));
    EXPECT_GE(requests_with("/android/" + game.cache_name).size(), 1u);

    set_digests(2, real);
    expect_started(boot_device());
    EXPECT_THAT(summary(), HasSubstr("1 patched"));
    EXPECT_EQ(unverified_files(path("data/_d")), "");
}

TEST_F(Digests, TheCrashLoopFallBackRefusesACachedFileWhoseSha256IsNotTheSavedRows) {
    publish("good");
    expect_started(boot_device());
    const Row game = row_of(digests(1), kGame);
    publish("crash", TEST_MODULE_CRASH_ENTRY);
    for (int i = 0; i < 2; ++i) {
        const test::Run r = boot_device();
        EXPECT_TRUE(r.code != 0 && r.code != 2) << r.code << r.err;
    }
    const std::string good = engine::KeyValueStore(path("data/kv_store.sqlite3"))
                                 .get("release.track.production.good", "");
    const std::string saved = path("data/_d/_releases/" + good + ".sha256");
    const std::string real = read_file(saved);
    write_file(saved, altered(real, kGame));
    const test::Run refused = boot_device();
    EXPECT_EQ(refused.code, 2);
    EXPECT_THAT(app_log(), HasSubstr("there is no good release to fall back to: its file " +
                                     game.cache_name + " is not the release's: " +
                                     refusal(game, row_of(altered(real, kGame), kGame).sha256)));

    write_file(saved, real);
    expect_started(boot_device());
    EXPECT_THAT(app_log(), HasSubstr("booting the last good release"));
}

// Bytes no compressor shrinks, so the module's file is as large as its padding.
std::string noise(size_t n) {
    std::string s(n, '\0');
    uint64_t x = 0x9e3779b97f4a7c15ull;
    for (size_t i = 0; i + 8 <= n; i += 8) {
        x ^= x << 13;
        x ^= x >> 7;
        x ^= x << 17;
        std::memcpy(&s[i], &x, 8);
    }
    return s;
}

TEST_F(Digests, AResumedDownloadIsCheckedAndItsKeptBytesDropped) {
    // Past resume_min_bytes (1 MiB), so a cut transfer is kept and resumed.
    const std::string big = path("big/Assembly-CSharp.so");
    write_file(big, read_file(SAMPLE_ASSEMBLY) + noise(2 << 20));
    publish("big", big);
    const std::string real = digests(1);
    const Row game = row_of(real, kGame);
    set_digests(1, altered(real, kGame));
    Reply cut;
    cut.body = read_file(path(kFolder) + "/" + game.cache_name);
    cut.etag = "\"big-1\"";
    cut.fault = Fault::reset;
    cut.at = cut.body.size() * 6 / 10;
    cut.fault_times = 1;
    server_.set("/android/" + game.cache_name, cut);

    expect_not_started(boot_device());
    std::vector<Received> asked;
    for (const Received& r : server_.requests())
        if (r.target.starts_with("/android/" + game.cache_name)) asked.push_back(r);
    ASSERT_GE(asked.size(), 3u);
    EXPECT_THAT(asked[1].header("Range"), testing::StartsWith("bytes="));
    EXPECT_THAT(app_log(), HasSubstr(refusal(game, row_of(altered(real, kGame), kGame).sha256)));
    // The resumed whole was refused: the next attempt starts from its first byte.
    EXPECT_EQ(asked[2].header("Range"), "");
    // Never cached (a retry may still be under way when the boot's time runs out).
    EXPECT_FALSE(file_exists(path("data/_d/" + game.cache_name)));
}

}  // namespace
}  // namespace dlaunch::test
