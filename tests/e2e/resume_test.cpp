// Whole boots of a game with a 10 MB module whose connection breaks: the module is kept as it
// arrives and the next attempt, in the same boot or the next one, asks only for the rest.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <csignal>
#include <cstring>
#include <filesystem>

#include "e2e/e2e.h"
#include "engine/http_resume.h"

namespace dlaunch::test {
namespace {

using ::testing::HasSubstr;
using ::testing::IsEmpty;

constexpr size_t kModuleBytes = 10 * 1024 * 1024;
constexpr const char* kEtag = "\"big-1\"";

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

class Resume : public E2e {
  protected:
    void SetUp() override {
        E2e::SetUp();
        // The sample assembly padded to 10 MB: the loader ignores bytes past its segments.
        write_file(
            path("big/Assembly-CSharp.so"),
            read_file(SAMPLE_ASSEMBLY) + noise(kModuleBytes - read_file(SAMPLE_ASSEMBLY).size()));
        const test::Run pub =
            run_program({DLAUNCH_PUBLISH, "--out", path("big-content"), "--version-api", "big",
                         "--key", path("manifest.pem"), "--aot", SAMPLE_METADATA, "--hotfix",
                         path("big/Assembly-CSharp.so")},
                        dir());
        ASSERT_EQ(pub.code, 0) << pub.err;
        content_.clear();
        modules_.clear();
        for (const std::string& name : list_dir(path("big-content"))) {
            if (name == "_releases") continue;
            content_[name] = read_file(path("big-content/" + name));
            if (!name.starts_with("_versionh") && name != "_patches") modules_.push_back(name);
        }
        serve_content();
        game_ = module("Assembly-CSharp.so_");
        bytes_ = content_.at(game_);
        // The container shrinks the assembly itself a little, not the noise.
        ASSERT_GE(bytes_.size(), kModuleBytes * 9 / 10);
    }

    // The game's file, cut (or stalled) at 60% on its first request only.
    void serve_game(Fault fault, bool ranges) {
        Reply r;
        r.body = bytes_;
        r.etag = kEtag;
        r.fault = fault;
        r.at = bytes_.size() * 6 / 10;
        r.fault_times = 1;
        r.ranges = ranges;
        server_.set("/android/" + game_, r);
    }
    std::vector<Received> game_requests() const {
        std::vector<Received> out;
        for (const Received& r : server_.requests())
            if (r.target.starts_with("/android/" + game_)) out.push_back(r);
        return out;
    }
    // Bytes of the game's file served so far, in files.
    double served() const {
        return static_cast<double>(server_.bytes_served("/android/" + game_)) /
               static_cast<double>(bytes_.size());
    }
    void expect_booted(const test::Run& r) {
        EXPECT_EQ(r.code, 0) << r.err;
        EXPECT_THAT(r.err, HasSubstr(kGameStarted));
        EXPECT_EQ(read_file(path("data/_d/" + game_)), bytes_);
        // No partial left, nothing unverified.
        EXPECT_EQ(unverified_files(path("data/_d")), "");
    }

    std::string game_, bytes_;
};

TEST_F(Resume, AModuleCutAt60PercentIsCompletedFromWhereItBroke) {
    const struct {
        const char* name;
        bool ranges;
        double most_served;  // of the file's size
    } rows[] = {
        // The rest only.
        {"the server answers Range", true, 1.5},
        // The whole again, from byte 0.
        {"the server ignores Range", false, 2.0},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        std::filesystem::remove_all(path("data"));
        serve_game(Fault::reset, row.ranges);
        const size_t seen = game_requests().size();
        const double before = served();
        expect_booted(boot());
        const std::vector<Received> asked = game_requests();
        ASSERT_EQ(asked.size(), seen + 2);
        EXPECT_EQ(asked[seen].header("Range"), "");
        EXPECT_THAT(asked[seen + 1].header("Range"), testing::StartsWith("bytes="));
        EXPECT_EQ(asked[seen + 1].header("If-Range"), kEtag);
        EXPECT_LT(served() - before, row.most_served) << served() - before;
    }
}

TEST_F(Resume, AModuleCutByAKilledProcessIsCompletedByTheNextBoot) {
    serve_game(Fault::stall, true);
    const std::string part = path("data/_d/" + game_ + ".part");
    const std::string pid_file = path("host.pid");
    BackgroundBoot killed(writing_pid(pid_file, host_args("data", 600)), dir());
    // What arrived before the stall is on disk but the last unflushed piece.
    const size_t head = engine::http_resume::head(kEtag).size();
    EXPECT_TRUE(wait_until([&] {
        return file_exists(pid_file) && file_exists(part) &&
               std::filesystem::file_size(part) >= head + bytes_.size() / 2;
    }));
    const pid_t pid = std::atoi(read_file(pid_file).c_str());
    ASSERT_GT(pid, 0);
    ASSERT_EQ(::kill(pid, SIGKILL), 0);
    EXPECT_EQ(killed.finish().code, -1);
    const size_t kept = std::filesystem::file_size(part) - head;

    expect_booted(boot());
    const std::vector<Received> asked = game_requests();
    ASSERT_EQ(asked.size(), 2u);
    EXPECT_EQ(asked[1].header("Range"), "bytes=" + std::to_string(kept) + "-");
    EXPECT_LT(served(), 1.5) << served();
}

}  // namespace
}  // namespace dlaunch::test
