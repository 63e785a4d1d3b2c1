// Which content root a file is asked at, as files fail and succeed.
#include "net/content_roots.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace dlaunch {
namespace {

// One step of a run: `file` fails (or succeeds), then it is asked at `root`, and the roots
// skipped so far are `skipped` (one letter per root, "." for not skipped).
struct Step {
    const char* file;
    bool ok;
    size_t root;
    const char* skipped;
    bool exhausted = false;
};

void play(ContentRoots& roots, const std::vector<Step>& steps) {
    for (size_t n = 0; n < steps.size(); ++n) {
        const Step& s = steps[n];
        SCOPED_TRACE(testing::Message()
                     << "step " << n << ": " << s.file << (s.ok ? " ok" : " failed"));
        s.ok ? roots.succeeded(s.file) : roots.failed(s.file);
        EXPECT_EQ(roots.root_for(s.file), s.root);
        std::string skipped;
        for (size_t i = 0; i < roots.size(); ++i) skipped += roots.skipped(i) ? 'x' : '.';
        EXPECT_EQ(skipped, s.skipped);
        EXPECT_EQ(roots.exhausted(s.file), s.exhausted);
    }
}

TEST(ContentRoots, AFileMovesOnAfterTwoFailuresAtItsRoot) {
    ContentRoots roots({"http://a/", "http://b/", "http://c/"});
    EXPECT_EQ(roots.root_for("x.bin"), 0u);
    play(roots, {
                    {"x.bin", false, 0, "..."},
                    {"x.bin", false, 1, "..."},
                    {"y.bin", false, 0, "..."},  // another file keeps its own count
                    {"x.bin", false, 1, "..."},
                    {"x.bin", false, 2, "..."},
                    {"x.bin", false, 2, "..."},
                    // No root left: it stays at the last, where the paced retries go on.
                    {"x.bin", false, 2, "...", true},
                    {"x.bin", false, 2, "...", true},
                    {"x.bin", true, 2, "...", true},
                });
    EXPECT_EQ(roots.served(2), 1);
    EXPECT_EQ(roots.served(0), 0);
}

TEST(ContentRoots, FiveFailuresInARowSkipARootForEveryFile) {
    ContentRoots roots({"http://a/", "http://b/"});
    play(roots, {
                    {"1", false, 0, ".."},
                    {"2", false, 0, ".."},
                    {"3", false, 0, ".."},
                    {"4", false, 0, ".."},
                    {"5", false, 1, "x."},
                    // Files that never failed there, or failed once, go to the next root.
                    {"1", false, 1, "x."},
                    {"6", true, 1, "x."},
                });
    EXPECT_EQ(roots.root_for("never-asked"), 1u);
}

TEST(ContentRoots, ASuccessBreaksTheRunOfFailures) {
    ContentRoots roots({"http://a/", "http://b/"});
    play(roots, {
                    {"1", false, 0, ".."},
                    {"2", false, 0, ".."},
                    {"3", false, 0, ".."},
                    {"4", false, 0, ".."},
                    {"5", true, 0, ".."},
                    {"6", false, 0, ".."},
                    {"7", false, 0, ".."},
                    {"8", false, 0, ".."},
                    {"9", false, 0, ".."},
                    {"10", false, 1, "x."},
                });
}

TEST(ContentRoots, WithEveryLaterRootSkippedAFileFallsBackToAnEarlierOne) {
    ContentRoots roots({"http://a/", "http://b/"});
    // Three files move to b while a keeps serving others; then b goes bad. A file with no root
    // left is asked at a, the last root not skipped, rather than at the skipped b.
    play(roots, {
                    {"1", false, 0, ".."},
                    {"1", false, 1, ".."},
                    {"ok1", true, 0, ".."},
                    {"2", false, 0, ".."},
                    {"2", false, 1, ".."},
                    {"ok2", true, 0, ".."},
                    {"3", false, 0, ".."},
                    {"3", false, 1, ".."},
                    {"1", false, 1, ".."},
                    {"2", false, 1, ".."},
                    {"3", false, 1, ".."},
                    {"1", false, 1, "..", true},  // no root left, and b not skipped yet
                    {"2", false, 0, ".x", true},  // the fifth in a row at b
                    {"1", false, 0, ".x", true},
                    {"x", false, 0, ".x"},
                    {"x", true, 0, ".x"},
                    {"3", true, 0, ".x", true},
                });
    EXPECT_EQ(roots.root_for("3"), 0u);
    EXPECT_EQ(roots.served(0), 4);
    EXPECT_EQ(roots.served(1), 0);
}

TEST(ContentRoots, WithOneRootOrEveryRootSkippedTheLastIsAskedForEver) {
    ContentRoots one({"http://a/"});
    play(one, {
                  {"x", false, 0, "."},
                  {"x", false, 0, ".", true},
                  {"1", false, 0, "."},
                  {"2", false, 0, "."},
                  {"3", false, 0, "x", true},
                  {"3", false, 0, "x", true},
              });

    ContentRoots none({});
    ASSERT_EQ(none.size(), 1u);
    EXPECT_EQ(none.root(0), "");
}

TEST(ContentRoots, AFailureCountsAtTheRootItWasAskedAt) {
    ContentRoots roots({"http://a/", "http://b/"});
    // x was asked at a before a was skipped: its failure there is a's, and x's first at a.
    roots.failed("x");
    for (const char* f : {"1", "2", "3"}) roots.failed_at(f, 0);
    roots.failed_at("y", 0);
    ASSERT_TRUE(roots.skipped(0));
    EXPECT_EQ(roots.root_for("x"), 1u);
    roots.failed_at("x", 0);
    // Its second failure at a moved it on; b counts nothing of it.
    roots.failed_at("z", 1);
    roots.failed_at("z", 1);
    roots.failed_at("w", 1);
    roots.failed_at("v", 1);
    EXPECT_FALSE(roots.skipped(1));
    roots.failed_at("x", 1);
    EXPECT_TRUE(roots.skipped(1));
    // Every root skipped: nothing is left for any file, and the last is still asked.
    EXPECT_TRUE(roots.exhausted("q"));
    EXPECT_EQ(roots.root_for("q"), 1u);
    roots.failed_at("x", 7);  // no such root: nothing
    EXPECT_EQ(roots.size(), 2u);
    // An answer from a, asked before it was skipped, is a's.
    roots.succeeded_at("y", 0);
    EXPECT_EQ(roots.served_by("y"), 0u);
    EXPECT_EQ(roots.served(0), 1);
    roots.succeeded_at("y", 1);  // counted once, at the root of its last success
    EXPECT_EQ(roots.served_by("y"), 1u);
    EXPECT_EQ(roots.served(0), 0);
    EXPECT_EQ(roots.served(1), 1);
}

TEST(ContentRoots, AnAddressIsOfTheLongestRootItStartsWith) {
    ContentRoots roots({"http://a/", "http://a/mirror/", "http://b:81/"});
    struct Row {
        const char* url;
        std::optional<size_t> root;
    } const rows[] = {
        {"http://a/x.so_1?t=5", 0},
        {"http://a/mirror/x.so_1", 1},
        {"http://b:81/x.so_1?__retry=2", 2},
        {"http://b/x.so_1", std::nullopt},
        {"", std::nullopt},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.url);
        EXPECT_EQ(roots.root_of(row.url), row.root);
    }
}

TEST(ContentRoots, TheFallbackListSplitsOnCommas) {
    struct Row {
        const char* list;
        std::vector<std::string> roots;
    } const rows[] = {
        {"", {}},
        {" , ,", {}},
        {"http://b/", {"http://b/"}},
        {" http://b/ ,\thttp://c/x/ ,", {"http://b/", "http://c/x/"}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.list);
        EXPECT_EQ(ContentRoots::split(row.list), row.roots);
    }
}

}  // namespace
}  // namespace dlaunch
