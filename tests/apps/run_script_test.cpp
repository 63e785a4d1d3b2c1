// ./run, the project's entry point, given arguments its commands do not take: each is refused
// before anything runs. It runs from a copy in a scratch git checkout holding one C++ file that
// clang-format would rewrite, so a command that went ahead would show there.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "apps/programs.h"
#include "support/test_env.h"

namespace dlaunch {
namespace {

using ::testing::HasSubstr;

// Makes a throwaway git repository for each test and runs the script copied into it against a
// table of bad command lines. SetUp copies the script, writes the badly formatted source and
// stages both, without a commit. Each row then checks the exit code, the message and the state of
// the checkout; kUgly is both what the source starts with and what it must still hold afterwards.
class RunScript : public test::TestEnv {
  protected:
    void SetUp() override {
        TestEnv::SetUp();
        checkout_ = path("checkout");
        std::filesystem::create_directories(checkout_);
        std::filesystem::copy_file(DLAUNCH_SOURCE_DIR "/run", checkout_ + "/run");
        test::write_file(checkout_ + "/ugly.cpp", kUgly);
        for (const std::vector<std::string>& git :
             {std::vector<std::string>{"init", "-q"}, {"add", "run", "ugly.cpp"}}) {
            // With -C git acts on the checkout although the process starts in dir(). The init has
            // to come first, since add needs a repository to stage into.
            std::vector<std::string> argv = {"/usr/bin/git", "-C", checkout_};
            argv.insert(argv.end(), git.begin(), git.end());
            const test::Run r = test::run_program(argv, dir());
            // A fatal failure in SetUp makes GoogleTest skip the test body, so no row runs against
            // a half-made checkout.
            ASSERT_EQ(r.code, 0) << r.err;
        }
    }

    static constexpr const char* kUgly = "int   main( ){return 0 ;}\n";
    std::string checkout_;
};

TEST_F(RunScript, ArgumentsACommandDoesNotTakeAreRefusedBeforeItRuns) {
    struct Row {
        std::vector<std::string> args;
        std::string message;
    };
    // A valid first argument does not excuse the next one: --check is accepted, yet the --all
    // after it is refused. In the same way 5 could be the SECONDS of fuzz, but not once --replay
    // has been given.
    const Row rows[] = {
        {{"format", "--chek"},
         "./run format: unknown argument '--chek' (usage: ./run format [--check])"},
        {{"format", "--check", "--all"}, "./run format: unknown argument '--all'"},
        {{"build", "--asan"}, "./run build: unknown argument '--asan' (usage: ./run build)"},
        {{"headless", "x"}, "./run headless: unknown argument 'x'"},
        {{"test", "--asna"},
         "./run test: unknown argument '--asna' (usage: ./run test [--asan | --tsan])"},
        {{"fuzz", "10s"},
         "./run fuzz: unknown argument '10s' (usage: ./run fuzz [SECONDS | --replay])"},
        {{"fuzz", "--replay", "5"}, "./run fuzz: unknown argument '5'"},
        {{"deps", ""}, "./run deps: unknown argument ''"},
        {{"formta"}, "usage: ./run deps | build"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(testing::PrintToString(row.args));
        std::vector<std::string> argv = {checkout_ + "/run"};
        argv.insert(argv.end(), row.args.begin(), row.args.end());
        const test::Run r = test::run_program(argv, dir());
        EXPECT_EQ(r.code, 2) << r.err;
        EXPECT_THAT(r.err, HasSubstr(row.message));
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(test::read_file(checkout_ + "/ugly.cpp"), kUgly) << "the file was rewritten";
        // The whole listing is matched, so a build folder or any other leftover fails the row as
        // well.
        EXPECT_THAT(test::list_dir(checkout_), testing::ElementsAre(".git", "run", "ugly.cpp"));
    }
}

}  // namespace
}  // namespace dlaunch
