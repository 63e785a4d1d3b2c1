#include "config/e_ini.h"

#include <algorithm>
#include <exception>
#include <nlohmann/json.hpp>
#include <string_view>

#include "config/e_debug.h"
#include "config/host_settings.h"
#include "engine/app.h"
#include "engine/chars.h"
#include "engine/host_bridge.h"
#include "engine/http.h"
#include "engine/key_value_store.h"
#include "engine/path_rules.h"
#include "engine/texture.h"
#include "io/ufile.h"
#include "runtime/e_api.h"
#include "util/eutil.h"
#include "util/parse_number.h"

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

namespace {
// The codecs time themselves by this level; telling them here keeps util from reading config.
[[maybe_unused]] const bool codecs_told = (Eutil::record_level = &E_ini::log, true);

std::string ver_key() {
    return E_ini::autoId.value_or("") + "_ver";
}

// The stored redirect, "-" when there is none. The boot goes on without a redirect when the
// store cannot be read: a stale cache folder is better than no game.
std::string stored_ver() {
    try {
        return engine::KeyValueStore::shared().get(ver_key(), "-");
    } catch (const std::exception& e) {
        Eutil::log2fileErr("[env] version redirect not read:", e);
        return "-";
    }
}

void forget_ver() {
    try {
        E_ini::setVer(std::nullopt);
    } catch (const std::exception& e) {
        Eutil::log2fileErr("[env] version redirect not deleted:", e);
    }
}

}  // namespace

void E_ini::_init() {
    using engine::App;
    using engine::Platform;
    std::string base = App::is_mobile_platform() ? App::persistent_data_path() : App::data_path();
    if (App::platform() == Platform::macos_editor) {
        // The editor's data folder is the project's Assets folder; keep its parent.
        const size_t slash = base.rfind('/');
        base.resize(slash == std::string::npos ? 0 : slash + 1);
    }
    std::replace(base.begin(), base.end(), '\\', '/');
    if (!base.ends_with('/')) base += '/';
    rootBase = base;
    rootUser = base + "_user/";
    rootAds = base + "_ads/";
    rootData = base + "_d/";
    Ufile::tryCreatDirectory(rootUser);
    Ufile::tryCreatDirectory(rootAds);
    Ufile::tryCreatDirectory(rootData);

    isAndroid = App::platform() == Platform::android_player;
    if (App::platform() == Platform::ios_player) isIOS = true;
    rootSource = source_root();
    autoId = Eutil::md5_p(rootSource, 8);
}

std::string E_ini::source_root() {
    using engine::App;
    switch (App::platform()) {
        case engine::Platform::ios_player:
            return App::data_path() + "/Raw/";
        case engine::Platform::android_player:
            // The data path is the package file; its assets are read through the URL loader.
            return "jar:file://" + App::data_path() + "!/assets/";
        default: {
            const std::string& assets = App::streaming_assets_path();
            return chars::is_blank(assets) ? App::data_path() + "/StreamingAssets/" : assets + "/";
        }
    }
}

void E_ini::_init_game() {
    log = get_xml_int("log", log);
    env = get_xml_int("env", env);
    cdn = get_xml_str("cdn", cdn);
    sd_version = get_xml_str("sd_version", sd_version).value_or(sd_version);
    sd_api = get_xml_str("sd_api", sd_api);
    sd_ord = get_xml_str("sd_ord", sd_api);
    sd_data = get_xml_str("sd_data", sd_api);
    sd_gcid = get_xml_int("sd_gcid", sd_gcid);
    sd_gcid = E_debug::get_int("sd_gcid", sd_gcid);
    // Pictures from outside decode to at most this many pixels.
    engine::Texture::set_max_pixels(
        static_cast<size_t>(HostSettings::get_positive_int("max_texture_pixels")));
    // Before the first request: the HTTP client trusts it on every connection it makes.
    if (const auto ca = get_xml_str("ca_file", std::nullopt); ca && !ca->empty()) {
        try {
            engine::http().set_extra_ca_file(*ca);
        } catch (const std::exception& e) {
            // Verification stays on: servers signed by it are refused, naming their failure.
            Eutil::log2fileErr("[settings] ca_file is not trusted:", e);
        }
    }
}

std::optional<std::string> E_ini::get_xml_str(const std::string& key,
                                              const std::optional<std::string>& def) {
    // "@@" stands for "no override"; an override that is present but empty still wins.
    std::string over = E_debug::get_str(key, "@@");
    if (over != "@@") return over;
    std::optional<std::string> host =
        engine::HostBridge::get_xml_str(engine::host_config_class, key);
    if (!host || host->empty()) return def;
    return host;
}

int32_t E_ini::get_xml_int(const std::string& key, int32_t def) {
    const int32_t host = engine::HostBridge::get_xml_int(engine::host_config_class, key);
    if (host != 0) return host;
    const std::optional<std::string> text = get_xml_str(key, "@@");
    if (!text || text->empty() || *text == "@@") return def;
    try {
        return parse_number::int32(*text);
    } catch (const std::exception&) {
        engine::Console::error("参数解析错误,key=" + key + ",value=s");
        return def;
    }
}

void E_ini::env_complete() {
    cdn_src = cdn;
    std::optional<std::string> target = cdn;
    const std::string ver = stored_ver();
    // A folder name needs a root to sit beside; without one it waits for a boot that has one.
    bool unusable = false;
    if (!ver.empty() && ver != "-") {
        if (ver.starts_with("http"))
            target = ver;
        else if (cdn)  // the folder named `ver` beside the root's own folder
            target = Eutil::getParent(*cdn) + "/" + ver;
        else
            unusable = true;
    }
    // A redirect that leads back to the root as it was is forgotten.
    if (!unusable && target == cdn_src) forget_ver();
    set_cdn_up(get_xml_str("cdnA", target));
    set_extend_str("sd_ord", sd_ord);
    set_extend_str("sd_data", sd_data);
    // The comma after "complete" is the full-width one.
    Eutil::log2assert(true, autoId, pf, "init complete， sd_version=", sd_version,
                      "\n\tgcid =", sd_gcid, "\n\tapi =", sd_api, "\n\tord =", sd_ord,
                      "\n\tdata =", sd_data, "\n\tcdn =", cdn, "\n\tcdn_cache =", ver);
    E_api::_initComplete();
}

void E_ini::setVer(const std::optional<std::string>& v) {
    engine::KeyValueStore& kv = engine::KeyValueStore::shared();
    if (!v || v->empty())
        kv.remove(ver_key());
    else
        kv.set(ver_key(), *v);
}

bool E_ini::set_cdn_up(const std::optional<std::string>& url) {
    if (!url || url->empty()) return false;
    cdn = url->ends_with('/') ? *url : *url + "/";
    Eutil::log2assert(log > 0, "设置cdn：", cdn, "pf=", pf);
    cdn_pf = *cdn + pf + "/";
    return true;
}

bool E_ini::set_dict(const std::string& k, const std::optional<std::string>& v) {
    if (!v || v->empty() || !path_rules::stays_in_folder(*v)) return false;
    img_dict[k] = v->find('/') == std::string::npos ? "_ads/" + *v : *v;
    return true;
}

void E_ini::delFile(const std::string& path) {
    // The path comes from the game; it may name nothing outside the storage base.
    if (!path_rules::stays_in_folder(path)) {
        Eutil::log2fileErr("[env] delFile refused a path that leaves the storage base:", path);
        return;
    }
    Ufile::del(rootBase + path);
}

}  // namespace dlaunch
