// The command-line reading that dlaunch, dlaunch-publish and dlaunch-serve share.
#include "common/command_line.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace dlaunch {
namespace {

namespace cl = command_line;
using Values = cl::Args::Values;

// The message of the UsageError that `f` throws; empty when it throws none.
std::string fault(const std::function<void()>& f) {
    // Only UsageError is turned into text. Another exception type passes through and fails the
    // test that called this.
    try {
        f();
    } catch (const cl::UsageError& e) {
        return e.what();
    }
    return "";
}

// A reader in the manner of the programs: --name takes one value (once, or the later winning),
// --list takes values up to the next flag, --on takes none.
struct Read {
    // Optional, so that a flag never given stays apart from one given an empty value, which the
    // {"--name", ""} row relies on.
    std::optional<std::string> name;
    std::vector<std::string> list;
    bool on = false;
};

Read read(std::vector<std::string> args, Values values, bool once) {
    cl::Args in(std::move(args), values);
    Read r;
    while (!in.done()) {
        const std::string& flag = in.next();
        // `once` picks the rule for a repeated --name: value_once() sees the value already stored
        // and refuses a second, while the plain assignment below overwrites it.
        if (flag == "--name" && once)
            in.value_once(flag, r.name);
        else if (flag == "--name")
            r.name = in.value(flag);
        else if (flag == "--list")
            in.values(flag, r.list, "file");
        else if (flag == "--on")
            r.on = true;
        else
            cl::unknown(flag);
    }
    return r;
}

TEST(CommandLine, FlagsAndTheirValues) {
    // `values` says whether a text that looks like a flag may serve as a value, and `once` selects
    // the branch in read(). The default for `list` lets rows without --list leave it out.
    struct Row {
        std::vector<std::string> args;
        Values values;
        bool once;
        std::string fault;                // empty: read
        std::optional<std::string> name;  // what was read
        std::vector<std::string> list = {};
    };
    // Some rows fix an order or a boundary. With `once`, "--name a --name" reports the repeat and
    // not the missing value, so the repeat must be noticed first. Under not_flags "-1" is still a
    // value though "--on" is not. In the list row, "x" and "y" end at --on and the later "z" is
    // added to them.
    const Row rows[] = {
        {{}, Values::any, false, "", std::nullopt},
        {{"--name", "a"}, Values::any, false, "", "a"},
        {{"--name", ""}, Values::any, false, "", ""},
        // A missing value.
        {{"--name"}, Values::any, false, "--name needs a value", std::nullopt},
        {{"--name"}, Values::not_flags, true, "--name needs a value", std::nullopt},
        // A value that looks like a flag: taken as it is, or missing.
        {{"--name", "--on"}, Values::any, false, "", "--on"},
        {{"--name", "--on"}, Values::not_flags, true, "--name needs a value", std::nullopt},
        {{"--name", "-1"}, Values::not_flags, true, "", "-1"},
        // Repeated flags: the later wins (dlaunch), or the second is refused (publish, serve).
        {{"--name", "a", "--name", "b"}, Values::any, false, "", "b"},
        {{"--name", "a", "--name", "b"}, Values::any, true, "--name is given twice", std::nullopt},
        {{"--name", "a", "--name"}, Values::any, true, "--name is given twice", std::nullopt},
        {{"--on", "--on", "--name", "a"}, Values::any, false, "", "a"},
        // Lists end at the next flag and add up when given again.
        {{"--list", "x", "y", "--on", "--list", "z"},
         Values::not_flags,
         true,
         "",
         std::nullopt,
         {"x", "y", "z"}},
        {{"--list"}, Values::not_flags, true, "--list needs at least one file", std::nullopt},
        {{"--list", "--on"},
         Values::not_flags,
         true,
         "--list needs at least one file",
         std::nullopt},
        // Unknown arguments, flags or not.
        {{"--verbose", "1"}, Values::any, false, "unknown argument '--verbose'", std::nullopt},
        {{"extra"}, Values::any, false, "unknown argument 'extra'", std::nullopt},
        {{"-h"}, Values::any, false, "unknown argument '-h'", std::nullopt},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(testing::PrintToString(row.args));
        // Made afresh for each row, so that no values carry over from the row before.
        Read got;
        const std::string why = fault([&] { got = read(row.args, row.values, row.once); });
        EXPECT_EQ(why, row.fault);
        // When read() throws, the assignment to `got` never happens, so there is nothing to
        // compare.
        if (!row.fault.empty()) continue;
        EXPECT_EQ(got.name, row.name);
        EXPECT_EQ(got.list, row.list);
    }
}

TEST(CommandLine, HelpRequiredAndExclusiveFlags) {
    // Only the exact spellings count: neither the bare word nor a form with "=1" attached asks for
    // help.
    EXPECT_TRUE(cl::is_help("--help"));
    EXPECT_TRUE(cl::is_help("-h"));
    EXPECT_FALSE(cl::is_help("help"));
    EXPECT_FALSE(cl::is_help("--help=1"));

    const std::optional<std::string> none, some = "dir";
    EXPECT_EQ(cl::required(some, "--root"), "dir");
    EXPECT_EQ(fault([&] { cl::required(none, "--root"); }), "--root is required");
    // The last argument goes in front of the message just as it is, so it has to bring its own
    // colon and space.
    EXPECT_EQ(fault([&] { cl::required(none, "--out", "archive: "); }),
              "archive: --out is required");
    EXPECT_EQ(fault([] { cl::unknown("--force", "keygen: "); }),
              "keygen: unknown argument '--force'");
    EXPECT_EQ(fault([] { cl::exclusive("--window", "--headless"); }),
              "--window and --headless exclude each other");

    // At the end of the arguments next_is_flag() answers false, but next() throws. A loop must
    // therefore ask done() before each next(), as read() above does.
    cl::Args in({"a"}, Values::any);
    EXPECT_EQ(in.next(), "a");
    EXPECT_TRUE(in.done());
    EXPECT_FALSE(in.next_is_flag());
    EXPECT_THROW(in.next(), std::logic_error);
}

TEST(CommandLine, WholeNumbersNameTheFlagAndTheValue) {
    // `needs` replaces the words between "needs" and ", not" in the message. When it is empty, the
    // message is built from the two bounds, so a row with its own text must name the range itself.
    struct Row {
        std::string value;
        int64_t low, high;
        std::string needs;  // empty: the default text
        std::optional<int64_t> read;
        std::string fault = "";
    };
    // The opening shared by the faults for 1 to 1000, up to and including the first quote. Rows
    // add the value and the closing quote, so the empty value ends in "not ''".
    const std::string fps = "--fps needs a whole number from 1 to 1000, not '";
    // A leading zero does not mean octal: "030" is 30, not 24. Twenty nines do not fit in 64 bits
    // and must still give the ordinary range message. Both bounds are inclusive, even at
    // INT64_MAX, so the range test cannot be written with high + 1. The last two rows stand on
    // either side of a bound of 2^53 - 1.
    const Row rows[] = {
        {"30", 1, 1000, "", 30},
        {"1", 1, 1000, "", 1},
        {"1000", 1, 1000, "", 1000},
        {"+30", 1, 1000, "", 30},
        {"030", 1, 1000, "", 30},
        // Out of range.
        {"0", 1, 1000, "", std::nullopt, fps + "0'"},
        {"1001", 1, 1000, "", std::nullopt, fps + "1001'"},
        {"-5", 1, 1000, "", std::nullopt, fps + "-5'"},
        {"99999999999999999999", 1, 1000, "", std::nullopt, fps + "99999999999999999999'"},
        // Not a whole number.
        {"", 1, 1000, "", std::nullopt, fps + "'"},
        {"30x", 1, 1000, "", std::nullopt, fps + "30x'"},
        {"x30", 1, 1000, "", std::nullopt, fps + "x30'"},
        {"1.5", 1, 1000, "", std::nullopt, fps + "1.5'"},
        {"1e3", 1, 1000, "", std::nullopt, fps + "1e3'"},
        {"0x10", 1, 1000, "", std::nullopt, fps + "0x10'"},
        {" 30", 1, 1000, "", std::nullopt, fps + " 30'"},
        {"30 ", 1, 1000, "", std::nullopt, fps + "30 '"},
        {"+", 1, 1000, "", std::nullopt, fps + "+'"},
        // The programs' own texts, and the widest ranges they use.
        {"0", 0, 65535, "a number from 0 to 65535", 0},
        {"65536", 0, 65535, "a number from 0 to 65535", std::nullopt,
         "--fps needs a number from 0 to 65535, not '65536'"},
        {"9223372036854775807", 1, INT64_MAX, "a frame number from 1", INT64_MAX},
        {"9007199254740991", 1, 9007199254740991, "", 9007199254740991},
        {"9007199254740992", 1, 9007199254740991, "", std::nullopt,
         "--fps needs a whole number from 1 to 9007199254740991, not '9007199254740992'"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE("'" + row.value + "'");
        // Stays empty when whole_number() throws, so the same two comparisons serve good and bad
        // rows alike.
        std::optional<int64_t> got;
        const std::string why = fault(
            [&] { got = cl::whole_number("--fps", row.value, row.low, row.high, row.needs); });
        EXPECT_EQ(why, row.fault);
        EXPECT_EQ(got, row.read);
    }
}

TEST(CommandLine, NumbersAboveZeroNameTheFlagAndTheValue) {
    const std::string needs = "a number of seconds above 0";
    const std::string prefix = "--max-seconds needs " + needs + ", not '";
    // No fault column is needed, since the message follows from the value. Unlike whole_number(),
    // this reader takes an exponent, so "1e3" is 1000. "inf" and "nan" are refused although many
    // number parsers know them, and so is "1e400", which is beyond the range of a double.
    struct Row {
        std::string value;
        std::optional<double> read;
    } rows[] = {
        {"2.5", 2.5},
        {"10", 10},
        {".5", 0.5},
        {"1e3", 1000},
        {"+3", 3},
        {"0", std::nullopt},
        {"-1", std::nullopt},
        {"-0.5", std::nullopt},
        {"", std::nullopt},
        {"soon", std::nullopt},
        {"inf", std::nullopt},
        {"nan", std::nullopt},
        {"1e400", std::nullopt},
        {"0x10", std::nullopt},
        {" 1", std::nullopt},
        {"1 ", std::nullopt},
        {"1,5", std::nullopt},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE("'" + row.value + "'");
        std::optional<double> got;
        const std::string why =
            fault([&] { got = cl::number_above_zero("--max-seconds", row.value, needs); });
        // Exact comparison is fine here, because 2.5, 10, 0.5, 1000 and 3 all have exact binary
        // forms.
        EXPECT_EQ(got, row.read);
        // The condition asks whether the row holds a number at all, not whether that number is
        // zero.
        EXPECT_EQ(why, row.read ? "" : prefix + row.value + "'");
    }
}

}  // namespace
}  // namespace dlaunch
