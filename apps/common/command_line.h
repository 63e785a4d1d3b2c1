#pragma once
// The command lines of dlaunch, dlaunch-publish and dlaunch-serve, read one way: flags start with
// "--", a flag's value is the argument after it, numbers are read by util's parse_number (decimal,
// whatever the locale), and each fault is a UsageError whose message names the flag and, for a
// bad value, the value. Each program keeps its own flags, usage text and exit status around it,
// and writes a fault as fault_lines() does.
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace dlaunch::command_line {

// A fault of the command line; the message says which flag and why.
struct UsageError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// "--help" or "-h".
bool is_help(std::string_view arg);

// What `program` writes on stderr for a fault of its command line: "PROGRAM: CAUSE", then a line
// saying that PROGRAM --help lists the flags. Not the usage itself: the cause would scroll away.
std::string fault_lines(std::string_view program, std::string_view cause);

// The arguments, read from the first to the last.
class Args {
  public:
    // What may be the value of a flag that takes one.
    enum class Values {
        // The argument after the flag, whatever it is: "--data --x" makes "--x" the data folder.
        any,
        // The argument after the flag unless it starts with "--": a program whose flags take lists
        // of values, ending at the next flag, needs this.
        not_flags,
    };

    // `args` without the program's name.
    Args(std::vector<std::string> args, Values values);

    bool done() const { return at_ >= args_.size(); }
    // The next argument, consumed. Throws std::logic_error when done.
    const std::string& next();
    // The next argument starts with "--".
    bool next_is_flag() const;

    // The value after `flag`, consumed; each time the flag is given it is read again, so the
    // caller decides whether the later wins or adds. "FLAG needs a value" when there is none.
    const std::string& value(std::string_view flag);
    // The value of a flag that may be given once, into `into`: "FLAG is given twice" when `into`
    // holds one already, else as value().
    void value_once(std::string_view flag, std::optional<std::string>& into);
    // Every argument up to the next flag or the end, consumed and appended to `into`; the flag may
    // be given again and adds more. "FLAG needs at least one WHAT" when none follows.
    void values(std::string_view flag, std::vector<std::string>& into, std::string_view what);

  private:
    std::vector<std::string> args_;
    size_t at_ = 0;
    Values values_;
};

// Throws "CONTEXTunknown argument 'ARG'"; `context` is a subcommand's "NAME: " or nothing.
[[noreturn]] void unknown(std::string_view arg, std::string_view context = {});
// The value of a flag that must be given: "CONTEXTFLAG is required" when it was not.
const std::string& required(const std::optional<std::string>& value, std::string_view flag,
                            std::string_view context = {});
// Throws "A and B exclude each other".
[[noreturn]] void exclusive(std::string_view a, std::string_view b);

// The whole number that `value`, the value of `flag`, is: decimal, a sign allowed, and nothing
// around it (no white space either). Anything else, and a number below `low` or above `high`, is
// "FLAG needs NEEDS, not 'VALUE'", NEEDS being `needs` or by default "a whole number from LOW to
// HIGH".
int64_t whole_number(std::string_view flag, const std::string& value, int64_t low, int64_t high,
                     std::string_view needs = {});
// The number, with a fraction and an exponent allowed, that `value` is, finite and above 0;
// anything else is "FLAG needs NEEDS, not 'VALUE'".
double number_above_zero(std::string_view flag, const std::string& value, std::string_view needs);

}  // namespace dlaunch::command_line
