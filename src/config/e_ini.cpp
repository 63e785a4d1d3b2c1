#include "config/e_ini.h"

#include <nlohmann/json.hpp>

namespace dlaunch {

int32_t E_ini::env = 0;
int32_t E_ini::sd_gcid = 0;
bool E_ini::verify = false;
const std::string E_ini::pf = "android";
std::optional<std::string> E_ini::dom_url;
std::string E_ini::sd_version = "v1.2.0";
std::optional<std::string> E_ini::sd_api;
std::optional<std::string> E_ini::sd_ord;
std::optional<std::string> E_ini::sd_data;
std::optional<std::string> E_ini::cdn;
std::optional<std::string> E_ini::cdn_src;
std::optional<std::string> E_ini::sd_api_extend_data;
std::shared_ptr<nlohmann::json> E_ini::sd_api_extend_data_json;
std::map<std::string, std::string> E_ini::img_dict = {
    {"splash", "splash.png"},
    {"img_logo", "logo.png"},
    {"img_login", "login.png"},
    {"img_load", "load.png"},
};
std::optional<std::string> E_ini::cdn_pf;
bool E_ini::use_ab = true;
std::string E_ini::name_mainfest = "res";
std::shared_ptr<Eversion_hybrid> E_ini::hybrid;
int64_t E_ini::timeStart = 0;
int32_t E_ini::net_timeout = 60000;
int32_t E_ini::net_retry = 3;
bool E_ini::isAndroid = false;
bool E_ini::isIOS = false;
std::optional<std::string> E_ini::autoId;
std::string E_ini::rootData = "./_data/";
std::string E_ini::rootUser = "./_user/";
std::string E_ini::rootBase = "./";
std::string E_ini::rootSource = "./";
std::string E_ini::rootAds = "./_ads/";
std::string E_ini::ext_ab = "";
int32_t E_ini::log = 0;

}  // namespace dlaunch
