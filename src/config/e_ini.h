#pragma once
// E_ini: the static environment of the system: storage roots, endpoints, versions, the log level
// and switches for the game code. All roots end with "/"; callers form paths by concatenation.
// Reaches upward: `hybrid` is the manifest of boot/ (forward-declared, held by pointer), and
// env_complete calls runtime/'s E_api::_initComplete. Main thread only.
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include <nlohmann/json_fwd.hpp>

#include "engine/export.h"

namespace dlaunch {

class Eversion_hybrid;

class DLAUNCH_EXPORT E_ini {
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

    // Storage roots, rootSource and autoId for the platform; creates the writable folders (a
    // failure to create one throws engine::FileError).
    static void _init();
    // The packaged assets as _init sets rootSource: a folder ending with "/", or
    // "jar:file://PACKAGE!/assets/" on Android. Reads engine::App only.
    static std::string source_root();
    // The host application's settings (after _init and the debug overrides), among them the
    // engine's picture budget (engine::Texture::set_max_pixels) from "max_texture_pixels".
    static void _init_game();
    // Debug override, then the host's text, then def (absent or empty host text is "not set").
    static std::optional<std::string> get_xml_str(const std::string& key,
                                                  const std::optional<std::string>& def);
    // Non-zero host integer, then the override / host text parsed, then def.
    static int32_t get_xml_int(const std::string& key, int32_t def);
    // Chooses the content root (version redirect, "cdnA"), applies "sd_ord" / "sd_data", logs the
    // environment and completes the service layer's initialisation. A store that cannot be read
    // or written is logged and treated as holding no redirect; a folder redirect with no root
    // to sit beside is kept for a boot that has one.
    static void env_complete();
    // Stores (or, absent or empty, deletes) the content-root redirect for the next boot, in
    // engine::KeyValueStore::shared(); a store failure throws engine::StoreError.
    static void setVer(const std::optional<std::string>& v);
    static bool set_cdn_up(const std::optional<std::string>& url);
    // Refuses (false) an empty value, and one that is absolute or has a ".." component, since
    // it becomes a path under rootBase.
    static bool set_dict(const std::string& k, const std::optional<std::string>& v);
    // Deletes rootBase + path when it is a file; a path that is absolute or has a ".."
    // component is refused with an error record.
    static void delFile(const std::string& path);
    static void env_flush() {}

    // The remote-environment query address, without its time mark.
    static std::string get_extend_url();
    // Readers of the remote answer's "data" object; a missing member writes a record.
    static bool get_extend_str(const std::string& key, std::string& ret);
    static void set_extend_str(const std::string& key, std::optional<std::string>& save);
    static bool get_extend_int(const std::string& key, int32_t& ret);
};

}  // namespace dlaunch
