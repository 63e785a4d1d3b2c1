// dlaunch-art, the build's drawer of the default launch scene's pictures, run as it ships: what it
// writes, and the faults that must leave no output folder behind.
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

// Runs the real program in the test's own folder, so exit codes, error text and files are checked
// as a caller of the build step would meet them.
class Art : public test::TestEnv {
  protected:
    test::Run art(std::vector<std::string> args) {
        args.insert(args.begin(), DLAUNCH_ART);
        return test::run_program(args, dir());
    }
};

TEST_F(Art, DrawsThePicturesBesideACopyOfTheScene) {
    test::write_file(path("launch.scene.json"), R"({"objects": []})");
    const test::Run r = art({"--scene", path("launch.scene.json"), "--out", path("out")});
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(test::read_file(path("out/launch.scene.json")), R"({"objects": []})");
    const std::vector<std::string> names = test::list_dir(path("out"));
    // More than one name means that at least one picture was drawn beside the copied scene; the
    // loop then allows nothing but .png files next to it.
    EXPECT_GT(names.size(), 1u);
    for (const std::string& n : names) {
        if (n != "launch.scene.json") {
            EXPECT_THAT(n, testing::EndsWith(".png"));
        }
    }
}

TEST_F(Art, FaultsNameTheArgumentOrFileAndLeaveNoFolder) {
    test::write_file(path("launch.scene.json"), "{}");
    const std::string scene = path("launch.scene.json");
    struct Row {
        std::vector<std::string> args;
        int code;
        std::string message;
    };
    // Code 2 marks faults in the command line, code 1 faults in the files or pictures it names.
    // The unknown argument is tried first with a value and then last without one, where it must
    // still be called unknown rather than short of a value.
    const Row rows[] = {
        {{"--bogus", "1", "--scene", scene, "--out", path("out")},
         2,
         "dlaunch-art: unknown argument '--bogus'\nusage: dlaunch-art"},
        {{"--scene", scene, "--out", path("out"), "--bogus"},
         2,
         "dlaunch-art: unknown argument '--bogus'"},
        {{"--scene", scene, "--out"}, 2, "dlaunch-art: --out needs a value"},
        {{"--scene", scene}, 2, "dlaunch-art: --scene and --out are required"},
        {{"--scene", path("missing.json"), "--out", path("out")},
         1,
         "dlaunch-art: cannot read '" + path("missing.json") + "'"},
        {{"--scene", scene, "--out", path("out"), "--pictures", "nothing.png"},
         1,
         "'nothing.png' is named but not drawn"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(testing::PrintToString(row.args));
        const test::Run r = art(row.args);
        EXPECT_EQ(r.code, row.code);
        EXPECT_THAT(r.err, HasSubstr(row.message));
        // The rows share one output path, so a folder left by one row would also fail the rows
        // after it; the trace names the arguments of each.
        EXPECT_FALSE(std::filesystem::exists(path("out")));
    }
}

}  // namespace
}  // namespace dlaunch
