#include "config/e_debug.h"

#include <vector>

#include "config/e_ini.h"
#include "config/host_settings.h"
#include "io/ufile.h"
#include "util/eutil.h"
#include "util/settings_lookup.h"

namespace dlaunch {

std::unique_ptr<std::map<std::string, std::string>> E_debug::_d;

void E_debug::init() {
    if (!_d) _d = std::make_unique<std::map<std::string, std::string>>();
    // rootUser ends with "/", so the path has "//" there; the file system reads it as one.
    const std::string file = E_ini::rootUser + "/__debug.ini";
    std::vector<std::string> warnings;
    std::map<std::string, std::string> read;
    Ufile::readProperties(
        file, &read,
        HostSettings::report_to(warnings, file, HostSettings::Source::debug_overrides));
    for (const std::string& w : warnings) Eutil::log2fileErr("[settings]", w);
    // The file lives in the writable data folder: whatever can write there must not choose
    // the keys releases are checked with or the certificates trusted.
    for (auto& [key, value] : read) {
        const HostSettings::Key* k = HostSettings::find(key);
        if (k && k->security)
            Eutil::log2fileErr("[settings] '" + file + "': the security key " + key +
                               " is never taken from the debug override file; ignored");
        else
            (*_d)[key] = std::move(value);
    }
}

std::string E_debug::get_str(const std::string& k, const std::string& def) {
    return _d ? settings_lookup::get_str(k, def, *_d) : def;
}

int32_t E_debug::get_int(const std::string& k, int32_t def) {
    return _d ? settings_lookup::get_int(k, def, *_d) : def;
}

bool E_debug::set_str(const std::string& k, const std::string& v) {
    // Changes only the map: the file is not rewritten, and the key is not checked.
    if (!_d) return false;
    (*_d)[k] = v;
    return true;
}

}  // namespace dlaunch
