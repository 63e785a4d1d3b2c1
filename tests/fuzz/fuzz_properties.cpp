// The properties reader with the reports of the host's settings and of the debug override file,
// so the key checks and the nearest-key suggestion see every line: any text gives a map, the
// host's report at most a refusal of a near miss of a security key, never a fault.
#include <map>
#include <string>
#include <vector>

#include "config/host_settings.h"
#include "fuzz_env.h"
#include "io/ufile.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    dlaunch::fuzz::quiet();
    using dlaunch::HostSettings;
    const std::string_view text = dlaunch::fuzz::text(data, size);
    std::vector<std::string> warnings;
    std::map<std::string, std::string> out;
    dlaunch::Ufile::parse_properties(
        text, out,
        HostSettings::report_to(warnings, "__debug.ini", HostSettings::Source::debug_overrides));
    std::map<std::string, std::string> host;
    try {
        dlaunch::Ufile::parse_properties(
            text, host, HostSettings::report_to(warnings, "game.ini", HostSettings::Source::host));
    } catch (const HostSettings::Refused&) {
    }
    return 0;
}
