/*
 * Walks the argument list through one cursor, at_, that only moves forward, and turns text into
 * checked values. Args hands out strings; the free functions below then judge them, so a caller
 * reads a flag with next(), fetches its value, and passes that to whole_number() or
 * number_above_zero(). Faults of the user's input leave as UsageError, while reading past the end
 * with next() is a std::logic_error, a mistake of the caller.
 */
#include "common/command_line.h"

#include <cmath>
#include <exception>
#include <utility>

#include "engine/chars.h"
#include "util/parse_number.h"

namespace dlaunch::command_line {

namespace {

std::string joined(std::string_view a, std::string_view b, std::string_view c = {}) {
    std::string s(a);
    s += b;
    s += c;
    return s;
}

[[noreturn]] void bad_value(std::string_view flag, std::string_view needs,
                            const std::string& value) {
    throw UsageError(std::string(flag) + " needs " + std::string(needs) + ", not '" + value + "'");
}

// A number's text is the value as it is: parse_number forgives the white space of a settings line,
// a command line has none to forgive.
bool bare(const std::string& value) {
    // The empty test comes first because front() and back() need at least one character.
    return !value.empty() && !chars::is_space(value.front()) && !chars::is_space(value.back());
}

}  // namespace

bool is_help(std::string_view arg) {
    return arg == "--help" || arg == "-h";
}

std::string fault_lines(std::string_view program, std::string_view cause) {
    return joined(program, ": ", cause) + "\n" + joined(program, " --help lists the flags\n");
}

Args::Args(std::vector<std::string> args, Values values)
    : args_(std::move(args)), values_(values) {}

// The reference points into args_, so it lasts only as long as this Args.
const std::string& Args::next() {
    if (done()) throw std::logic_error("command_line::Args::next: no argument left");
    return args_[at_++];
}

bool Args::next_is_flag() const {
    return !done() && args_[at_].starts_with("--");
}

const std::string& Args::value(std::string_view flag) {
    // Checking done() here keeps next() from throwing its logic_error for a value the user left
    // out.
    if (done() || (values_ == Values::not_flags && next_is_flag()))
        throw UsageError(joined(flag, " needs a value"));
    return next();
}

void Args::value_once(std::string_view flag, std::optional<std::string>& into) {
    // Tested before value() consumes anything, so a repeated flag is reported as such even when
    // its second value is missing too.
    if (into) throw UsageError(joined(flag, " is given twice"));
    into = value(flag);
}

void Args::values(std::string_view flag, std::vector<std::string>& into, std::string_view what) {
    // `into` may hold entries from an earlier use of the flag: with 2 there already and none
    // following, the size stays 2 and the flag is still refused.
    const size_t before = into.size();
    while (!done() && !next_is_flag()) into.push_back(next());
    if (into.size() == before) throw UsageError(joined(flag, " needs at least one ", what));
}

void unknown(std::string_view arg, std::string_view context) {
    throw UsageError(joined(context, "unknown argument '", arg) + "'");
}

const std::string& required(const std::optional<std::string>& value, std::string_view flag,
                            std::string_view context) {
    if (!value) throw UsageError(joined(context, flag, " is required"));
    // Refers into the caller's optional, which must outlive the use of the result.
    return *value;
}

void exclusive(std::string_view a, std::string_view b) {
    throw UsageError(joined(a, " and ", b) + " exclude each other");
}

int64_t whole_number(std::string_view flag, const std::string& value, int64_t low, int64_t high,
                     std::string_view needs) {
    // A named string, since `needs` may become a view of it and is read until the last check.
    const std::string range =
        "a whole number from " + std::to_string(low) + " to " + std::to_string(high);
    if (needs.empty()) needs = range;
    if (!bare(value)) bad_value(flag, needs, value);
    int64_t n = 0;
    try {
        n = parse_number::int64(value);
    } catch (const std::exception&) {  // not a number, or beyond 64 bits
        bad_value(flag, needs, value);
    }
    if (n < low || n > high) bad_value(flag, needs, value);
    return n;
}

double number_above_zero(std::string_view flag, const std::string& value, std::string_view needs) {
    if (!bare(value)) bad_value(flag, needs, value);
    double x = 0;
    try {
        x = parse_number::float64(value);
    } catch (const std::exception&) {  // not a number, or beyond a double
        bad_value(flag, needs, value);
    }
    // NaN compares false with everything, so `x <= 0` alone would let it through.
    if (!std::isfinite(x) || x <= 0) bad_value(flag, needs, value);
    return x;
}

}  // namespace dlaunch::command_line
