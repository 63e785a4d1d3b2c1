#pragma once
// E_ini: the static environment of the system: storage roots, endpoints, versions, the log level
// and switches for the game code. All roots end with "/"; callers form paths by concatenation.
// Reaches upward: `hybrid` is the manifest of boot/ (forward-declared, held by pointer).
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include <nlohmann/json_fwd.hpp>

namespace dlaunch {

class Eversion_hybrid;

class E_ini {
  public:
    static int32_t env;
    static int32_t sd_gcid;
    static bool verify;
    static const std::string pf;
    static std::optional<std::string> dom_url;
    static std::string sd_version;
    static std::optional<std::string> sd_api;
    static std::optional<std::string> sd_ord;
    static std::optional<std::string> sd_data;
    static std::optional<std::string> cdn;
    static std::optional<std::string> cdn_src;
    static std::optional<std::string> sd_api_extend_data;
    // The "data" object of the remote answer; null until one arrives.
    static std::shared_ptr<nlohmann::json> sd_api_extend_data_json;
    static std::map<std::string, std::string> img_dict;
    static std::optional<std::string> cdn_pf;
    static bool use_ab;
    static std::string name_mainfest;
    static std::shared_ptr<Eversion_hybrid> hybrid;
    static int64_t timeStart;
    static int32_t net_timeout;
    static int32_t net_retry;
    static bool isAndroid;
    static bool isIOS;
    static std::optional<std::string> autoId;
    static std::string rootData;
    static std::string rootUser;
    static std::string rootBase;
    static std::string rootSource;
    static std::string rootAds;
    static std::string ext_ab;
    // Global log level: 0 none, 1 error, 2 warning, 3 info.
    static int32_t log;
};

}  // namespace dlaunch
