// A launcher built before release tracks, from the project's own history, boots the version-1
// files that today's publisher keeps writing: production's release for everyone, never a staged
// candidate, and the release everyone gets once the rollout completes or rolls back, patched
// from the stream patches it knows while the raw ones beside them go unasked.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <thread>

#include "e2e/e2e.h"

namespace dlaunch::test {
namespace {

using ::testing::HasSubstr;
namespace fs = std::filesystem;

// The last commit before the launcher read track envelopes.
constexpr const char* kOldCommit = "7868b29e518ee0c4e7dc39d3513e9afb3b4d8f55";

std::string tail_of(const std::string& text, size_t n = 2000) {
    return text.size() > n ? "..." + text.substr(text.size() - n) : text;
}

// The old launcher's program, built once from kOldCommit into the build tree (later runs find
// it built); empty, with `why`, when there is no such history or the build fails.
std::string old_launcher(const std::string& scratch, std::string& why) {
    const std::string dir = DLAUNCH_OLD_LAUNCHER_DIR, src = dir + "/src", build = dir + "/build";
    // Through the shell, which finds git (or says it is not there).
    const Run known = run_program({"/bin/sh", "-c", "git -C \"$1\" cat-file -e \"$2^{commit}\"",
                                   "sh", DLAUNCH_SOURCE_DIR, kOldCommit},
                                  scratch);
    if (known.code != 0) {
        why = "the history of " + std::string(DLAUNCH_SOURCE_DIR) + " has no commit " + kOldCommit +
              " (a shallow clone, or no git): " + known.err;
        return {};
    }
    if (!fs::exists(src + "/CMakeLists.txt")) {
        // Unpacked beside, then renamed: a run stopped halfway leaves no half tree under src.
        const std::string part = dir + "/src.part";
        fs::remove_all(part);
        fs::create_directories(part);
        const Run unpacked =
            run_program({"/bin/sh", "-c", "git -C \"$1\" archive \"$2\" | tar -x -C \"$3\"", "sh",
                         DLAUNCH_SOURCE_DIR, kOldCommit, part},
                        scratch);
        if (unpacked.code != 0) {
            why = "git archive of " + std::string(kOldCommit) + " into " + part +
                  " failed: " + unpacked.err;
            return {};
        }
        fs::rename(part, src);
    }
    if (!fs::exists(build + "/CMakeCache.txt")) {
        std::vector<std::string> configure = {CMAKE_COMMAND_PATH,
                                              "-S",
                                              src,
                                              "-B",
                                              build,
                                              "-G",
                                              DLAUNCH_CMAKE_GENERATOR,
                                              "-DCMAKE_BUILD_TYPE=RelWithDebInfo",
                                              "-DBUILD_TESTING=OFF",
                                              "-DDLAUNCH_WINDOW=OFF",
                                              "-DCMAKE_C_COMPILER=" DLAUNCH_C_COMPILER,
                                              "-DCMAKE_CXX_COMPILER=" DLAUNCH_CXX_COMPILER};
        if (*DLAUNCH_CCACHE_PATH)
            configure.push_back("-DCMAKE_CXX_COMPILER_LAUNCHER=" DLAUNCH_CCACHE_PATH);
        const Run configured = run_program(configure, scratch);
        if (configured.code != 0) {
            fs::remove_all(build);
            why = "configuring " + src + " failed: " + tail_of(configured.out + configured.err);
            return {};
        }
    }
    // The host program alone; up to date, a no-op.
    const unsigned jobs = std::clamp(std::thread::hardware_concurrency(), 1u, 8u);
    const Run built = run_program({CMAKE_COMMAND_PATH, "--build", build, "--target", "dlaunch_host",
                                   "-j", std::to_string(jobs)},
                                  scratch);
    if (built.code != 0) {
        why = "building " + build + " failed: " + tail_of(built.out + built.err);
        return {};
    }
    return build + "/bin/dlaunch";
}

class OldLauncher : public E2e {
  protected:
    void publisher(std::vector<std::string> args) {
        args.insert(args.begin(), DLAUNCH_PUBLISH);
        const test::Run r = run_program(args, dir());
        ASSERT_EQ(r.code, 0) << r.err;
    }
    void publish(int v, std::vector<std::string> extra = {}) {
        const std::string assembly = path("v" + std::to_string(v) + "/Assembly-CSharp.so");
        write_file(assembly, read_file(SAMPLE_ASSEMBLY) + std::string(v, '\0'));
        std::vector<std::string> args = {"--out",           path(kFolder),   "--version-api",
                                         std::to_string(v), "--key",         path("manifest.pem"),
                                         "--aot",           SAMPLE_METADATA, "--hotfix",
                                         assembly};
        args.insert(args.end(), extra.begin(), extra.end());
        publisher(args);
    }
    void command(const std::string& name, std::vector<std::string> args) {
        args.insert(args.begin(), {name, "--out", path(kFolder), "--key", path("manifest.pem")});
        publisher(args);
    }
    // Every file of the content folder under /android/, the history and tracks included.
    void serve() {
        for (const auto& f : fs::recursive_directory_iterator(path(kFolder)))
            if (f.is_regular_file() && f.path().extension() != ".lock")
                server_.set_body("/android/" + fs::relative(f.path(), path(kFolder)).string(),
                                 read_file(f.path().string()));
    }
    // A boot of the old launcher; `version` is the release it must have started.
    void expect_old_boots(const std::string& program, const std::string& version) {
        std::vector<std::string> args = host_args("data", 60);
        args[0] = program;
        const test::Run r = boot(args);
        EXPECT_EQ(r.code, 0) << r.err;
        EXPECT_THAT(r.err, HasSubstr(kGameStarted));
        const std::string log = app_log();
        const size_t at = log.rfind("[boot] release ");
        ASSERT_NE(at, std::string::npos) << log;
        EXPECT_THAT(log.substr(at, log.find('\n', at) - at),
                    testing::StartsWith("[boot] release \"" + version + "\" ("));
    }
    static constexpr const char* kFolder = "mygame/android";
};

TEST_F(OldLauncher, BootsTheReleaseProductionGivesEveryoneFromTheVersionOneFiles) {
    if (*DLAUNCH_OLD_LAUNCHER_SKIP)
        GTEST_SKIP() << "building a launcher of " << kOldCommit << " is left to the plain build, "
                     << "not " << DLAUNCH_OLD_LAUNCHER_SKIP;
    std::string why;
    const std::string old = old_launcher(dir(), why);
    if (old.empty()) GTEST_SKIP() << "no launcher of " << kOldCommit << ": " << why;

    publish(1, {"--game", "mygame"});
    publish(2, {"--rollout", "50"});
    serve();
    // Release 2 is staged: the old launcher, which reads no track, keeps release 1.
    expect_old_boots(old, "1");
    EXPECT_THAT(requests_with("_tracks/"), testing::IsEmpty());

    command("rollout", {"--track", "production", "--to", "100"});
    serve();
    expect_old_boots(old, "2");
    // It knows the stream patches alone: it takes one, and never asks for the raw ones.
    EXPECT_THAT(requests_with(".zpatch"), testing::SizeIs(1));
    EXPECT_THAT(requests_with("_patches2"), testing::IsEmpty());
    EXPECT_THAT(requests_with(".rpatch"), testing::IsEmpty());

    // A rollback writes the version-1 envelope's next seq, which the old launcher takes.
    command("rollback", {"--to", "1"});
    serve();
    expect_old_boots(old, "1");
}

}  // namespace
}  // namespace dlaunch::test
