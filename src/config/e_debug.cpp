#include "config/e_debug.h"

#include "config/e_ini.h"
#include "io/ufile.h"
#include "runtime/e_api.h"

namespace dlaunch {

std::unique_ptr<std::map<std::string, std::string>> E_debug::_d;

void E_debug::init() {
    if (!_d) _d = std::make_unique<std::map<std::string, std::string>>();
    // rootUser ends with "/", so the path has "//" there; the file system reads it as one.
    Ufile::readProperties(E_ini::rootUser + "/__debug.ini", _d.get());
}

std::string E_debug::get_str(const std::string& k, const std::string& def) {
    return _d ? E_api::get_str(k, def, *_d) : def;
}

int32_t E_debug::get_int(const std::string& k, int32_t def) {
    return _d ? E_api::get_int(k, def, *_d) : def;
}

bool E_debug::set_str(const std::string& k, const std::string& v) {
    if (!_d) return false;
    (*_d)[k] = v;
    return true;
}

}  // namespace dlaunch
