#pragma once
// HostSettings: the one table of every key the system reads from the host settings and the
// debug override file, and the checks that make a settings mistake loud instead of silent. A
// feature that reads a new key adds one row to the table (host_settings.cpp) and one to the
// README's table of host settings. Main thread only.
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "engine/export.h"
#include "io/ufile.h"

namespace dlaunch {

class DLAUNCH_EXPORT HostSettings {
  public:
    struct Key {
        std::string_view name;
        // The value when nothing sets the key, as the README shows it; for the numbers read
        // with get_int it is exactly the decimal number used.
        std::string_view default_value;
        // What reads it, and what it changes.
        std::string_view read_by;
        // Read from the debug override file only, never from the host.
        bool debug_only = false;
        // It sets up a guard (the keys that sign releases, the certificates trusted): a
        // misspelt name would boot without the guard, so in the host's settings a near miss of
        // it stops the start-up instead of warning.
        bool security = false;
    };
    // What is wrong with a key met in a settings text.
    struct Fault {
        std::string message;
        // The start-up stops rather than boot on (a near miss of a security key).
        bool stops = false;
    };
    // Thrown by a report of report_to for a Fault that stops; the message names the file, the
    // line and the key.
    struct Refused : std::runtime_error {
        using std::runtime_error::runtime_error;
    };
    // Where a settings text comes from: the host's settings, or the debug override file (which
    // may also set every host key).
    enum class Source { host, debug_overrides };

    static std::span<const Key> known();
    static const Key* find(std::string_view name);
    // The known key that `name` most likely means (a case slip, a stray space, a letter or two
    // off); std::nullopt when none is close. A name far longer than every key is not compared.
    static std::optional<std::string_view> nearest(std::string_view name);
    // The security key that `name`, itself not a known key, is a near miss of: equal to it once
    // lower-cased and trimmed of white space, or (for a security key of 8 characters or more)
    // one insertion, deletion, change or swap of two neighbours from it after that; else null.
    static const Key* near_security_key(std::string_view name);
    // What is wrong with meeting `key` in a text of `source`, or std::nullopt when nothing is.
    // Only the host's settings stop: the debug override file is the developer's own.
    static std::optional<Fault> key_fault(std::string_view key, Source source);
    // A report for Ufile::parse_properties that adds one warning to `warnings` for each line it
    // skipped and each key_fault that does not stop, each starting with the file and the line
    // number, and throws Refused for one that stops. `warnings` must outlive the report.
    static Ufile::PropertyReport report_to(std::vector<std::string>& warnings, std::string file,
                                           Source source);

    // E_ini::get_xml_int(name, the key's default). A name missing from the table, or one whose
    // default is not a number, is a fault of the caller: std::invalid_argument.
    static int32_t get_int(std::string_view name);
    // get_int, with the key's default in place of a value that is not positive: for limits and
    // pauses, where zero or less would switch the guard off.
    static int32_t get_positive_int(std::string_view name);
};

}  // namespace dlaunch
