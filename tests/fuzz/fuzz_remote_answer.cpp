// The remote environment answer: the launch component's reading of it, then the lookups that
// the boot makes in what it kept.
#include <nlohmann/json.hpp>

#include <memory>
#include <string>

#include "boot/extend_answer.h"
#include "config/e_ini.h"
#include "fuzz_env.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    dlaunch::fuzz::quiet();
    nlohmann::json answer;
    try {
        answer = dlaunch::parse_extend_answer(dlaunch::fuzz::text(data, size)).data;
    } catch (const std::exception&) {
        return 0;
    }
    dlaunch::E_ini::sd_api_extend_data_json = std::make_shared<nlohmann::json>(std::move(answer));
    std::string s;
    int32_t n = 0;
    for (const char* key :
         {"rpath_new", "img_splash", "img_logo", "img_login", "img_load", "verify"})
        dlaunch::E_ini::get_extend_str(key, s);
    dlaunch::E_ini::get_extend_int("verify", n);
    dlaunch::E_ini::sd_api_extend_data_json.reset();
    return 0;
}
