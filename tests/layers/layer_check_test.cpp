// The layer check on small planted trees: each row is a tree, a reaches table and the faults the
// check must report (none for a tree that keeps the order).
#include "layers/layer_check.h"

#include <gtest/gtest.h>

#include <unistd.h>
#include <fstream>
#include <map>
#include <string>
#include <vector>

namespace dlaunch::layers {
namespace {

namespace fs = std::filesystem;

// A header of util/ that names its reach into config/.
const char* const kNamingHeader = "#pragma once\n// Reaches upward: reads config/e_ini.h.\n";

// One planted tree: files maps a path under the root to its text, and table goes to parse_reaches
// as it stands. An empty faults list demands silence from the check, since the counts are compared
// too.
struct Case {
    const char* name;
    std::map<std::string, std::string> files;
    const char* table;
    std::vector<std::string> faults;  // a part of each expected fault, in order
};

class LayerCheck : public ::testing::Test {
  protected:
    // The process id in the folder name keeps test processes that run at the same time apart. The
    // removal clears what an earlier process with the same id may have left; a missing folder is
    // no error for remove_all.
    void SetUp() override {
        const char* tmp = std::getenv("DLAUNCH_TEST_TMP");
        root_ = fs::path(tmp ? tmp : fs::temp_directory_path().string()) /
                ("layers-" + std::to_string(::getpid()));
        fs::remove_all(root_);
    }
    void TearDown() override { fs::remove_all(root_); }

    // Starts from an empty root, because the cases of one test share the folder and a file left
    // from the case before could add faults of its own. Parent folders are made first, as ofstream
    // creates none.
    void plant(const std::map<std::string, std::string>& files) {
        fs::remove_all(root_);
        fs::create_directories(root_);
        for (const auto& [path, text] : files) {
            fs::create_directories((root_ / path).parent_path());
            // The temporary stream closes at the end of the statement, so the text is written out
            // before check_tree reads the file.
            std::ofstream(root_ / path) << text;
        }
    }

    // Deleted whole by SetUp, plant and TearDown, so it must stay a folder that belongs to the
    // test alone.
    fs::path root_;
};

TEST_F(LayerCheck, ReportsEveryIncludeAgainstTheOrder) {
    // Expected faults stand in the order check_tree reports them: by sorted path, then by line,
    // with unused rows last. In the engine case with a table row, the include is refused before
    // the lookup, so the row stays unused and gives the second fault. Many included files are not
    // planted, since a target is judged by its text; the header that a row names must exist.
    const std::vector<Case> cases = {
        {"downward and sideways includes",
         {{"util/a.h", "#include \"engine/clock.h\"\n#include \"util/b.h\"\n"},
          {"boot/x.cpp", "#include \"ui/y.h\"\n  #  include \"engine/z.h\"\n#include <vector>\n"}},
         "",
         {}},
        {"the engine includes the system",
         {{"engine/http.cpp", "#include \"engine/http.h\"\n#include \"util/eutil.h\"\n"}},
         "",
         {"engine/http.cpp:2: #include \"util/eutil.h\": engine/ includes nothing of the system"}},
        {"no table row lets the engine reach up",
         {{"engine/a.cpp", "#include \"util/eutil.h\"\n"}, {"engine/a.h", kNamingHeader}},
         "engine/a.cpp util/eutil.h engine/a.h",
         {"engine/ includes nothing of the system", "allows no upward include"}},
        {"a header reaches upward",
         {{"util/eutil.h", "#include \"config/e_ini.h\"\n"}},
         "",
         {"util/eutil.h:1: #include \"config/e_ini.h\": util/ is below config/; a header"}},
        {"a .cpp reaches upward without a row",
         {{"util/codec.cpp", "#include \"util/eutil.h\"\n#include \"config/e_ini.h\"\n"}},
         "",
         {"util/codec.cpp:2: #include \"config/e_ini.h\": util/ is below config/, and the "
          "reaches table does not allow it"}},
        {"a .cpp reaches upward by its row",
         {{"util/codec.cpp", "#include \"config/e_ini.h\"\n"}, {"util/eutil.h", kNamingHeader}},
         "# a comment\nutil/codec.cpp config/e_ini.h util/eutil.h  # the codecs' log level\n",
         {}},
        {"the row's header does not name the reach",
         {{"util/codec.cpp", "#include \"config/e_ini.h\"\n"},
          {"util/eutil.h", "#pragma once\n// Reaches upward: reads engine/config/x.h.\n"}},
         "util/codec.cpp config/e_ini.h util/eutil.h",
         {"util/eutil.h does not name the reach"}},
        {"the row's header is of another folder",
         {{"util/codec.cpp", "#include \"config/e_ini.h\"\n"}, {"io/ufile.h", kNamingHeader}},
         "util/codec.cpp config/e_ini.h io/ufile.h",
         {"its row names io/ufile.h, which is no header of util/"}},
        {"a stale row",
         {{"util/codec.cpp", "#include \"util/eutil.h\"\n"}, {"util/eutil.h", kNamingHeader}},
         "util/codec.cpp config/e_ini.h util/eutil.h",
         {"reaches table: util/codec.cpp -> config/e_ini.h allows no upward include"}},
        {"the system includes the renderer",
         {{"boot/screen.cpp", "#include \"engine/render/ui_window.h\"\n"}},
         "",
         {"engine/render/ is for the host and the tests"}},
        {"the renderer includes the system",
         {{"engine/render/ui.cpp",
           "#include \"engine/render/ui.h\"\n#include \"engine/a.h\"\n"
           "#include \"boot/dlaunch.h\"\n"}},
         "",
         {"engine/render/ui.cpp:3: #include \"boot/dlaunch.h\": engine/render/ sits on the "
          "engine alone"}},
        {"includes outside the order",
         {{"net/a.cpp", "#include \"a.h\"\n#include \"support/x.h\"\n"}, {"tools/b.cpp", ""}},
         "",
         {"net/a.cpp:1: #include \"a.h\": names no folder", "net/a.cpp:2: #include \"support/x.h\"",
          "tools/b.cpp: not in a folder of the layer order"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        plant(c.files);
        std::vector<std::string> faults;
        const auto table = parse_reaches(c.table, faults);
        // The tables of these cases are well formed, so a fault here is a mistake in the case
        // itself. The message is built only on failure, so front() is not called on an empty list.
        ASSERT_TRUE(faults.empty()) << faults.front();
        faults = check_tree(root_, table);
        // The sizes must agree before the loop, which uses one index for both lists. Too few
        // faults can mean none at all, hence the test for empty before front().
        ASSERT_EQ(faults.size(), c.faults.size()) << (faults.empty() ? "" : faults.front());
        for (size_t i = 0; i < faults.size(); ++i)
            EXPECT_NE(faults[i].find(c.faults[i]), std::string::npos) << faults[i];
    }
}

// The first line has two words and gives the fault, the empty second line gives nothing, and the
// third becomes the only row. A bad line thus does not stop the parse.
TEST_F(LayerCheck, RefusesATableLineOfAnotherShape) {
    std::vector<std::string> faults;
    const auto rows = parse_reaches("util/a.cpp config/e_ini.h\n\nx y z\n", faults);
    ASSERT_EQ(faults.size(), 1u);
    EXPECT_NE(faults[0].find("line 1"), std::string::npos) << faults[0];
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].from, "x");
}

// SetUp has removed the root, so neither it nor "none" exists. The single fault comes from the
// early return of check_tree, before files or rows are looked at.
TEST_F(LayerCheck, AMissingTreeIsAFault) {
    EXPECT_EQ(check_tree(root_ / "none", {}).size(), 1u);
}

}  // namespace
}  // namespace dlaunch::layers
