#pragma once
// E_debug: the debug overrides, read once at start-up from rootUser + "/__debug.ini".
// Main thread only.
#include <cstdint>
#include <map>
#include <memory>
#include <string>

namespace dlaunch {

class E_debug {
  public:
    // Absent until init.
    static std::unique_ptr<std::map<std::string, std::string>> _d;

    // Creates _d when absent, then adds the file's entries. A missing file is silent; a file
    // that cannot be read throws to the caller. Each line skipped that is not blank or a
    // comment, and each key HostSettings does not know, is an error record; so is each security
    // key of the table (manifest_key, trust_root, ...), which is left out.
    static void init();
    // def before init or when the key is absent.
    static std::string get_str(const std::string& k, const std::string& def);
    static int32_t get_int(const std::string& k, int32_t def);
    // False before init.
    static bool set_str(const std::string& k, const std::string& v);
};

}  // namespace dlaunch
