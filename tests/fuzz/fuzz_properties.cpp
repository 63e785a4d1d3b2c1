// The properties reader: any text gives a map, never a fault.
#include <map>
#include <string>

#include "fuzz_env.h"
#include "io/ufile.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    dlaunch::fuzz::quiet();
    std::map<std::string, std::string> out;
    dlaunch::Ufile::parse_properties(dlaunch::fuzz::text(data, size), out);
    return 0;
}
