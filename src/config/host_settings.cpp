#include "config/host_settings.h"

#include <algorithm>
#include <cctype>
#include <stdexcept>
#include <utility>

#include "config/e_ini.h"
#include "util/parse_number.h"

namespace dlaunch {

namespace {

// Every key, in the order the README lists them.
constexpr HostSettings::Key kKeys[] = {
    {"log", "0", "the log level `E_ini.log`: 0 none, 1 error, 2 warning, 3 info"},
    {"env", "0", "`E_ini.env`, the environment number for the game"},
    {"sd_gcid", "0",
     "`E_ini.sd_gcid`, the channel id sent in the remote query (the debug override wins)"},
    {"sd_version", "v1.2.0", "`E_ini.sd_version`, the application's version, sent in the query"},
    {"sd_api", "absent",
     "`E_ini.sd_api`, the service address ending with \"/\": the query goes to it + "
     "`sd/extend`"},
    {"sd_ord", "the value of `sd_api`",
     "`E_ini.sd_ord`, the order service for the game (the remote answer may replace it)"},
    {"sd_data", "the value of `sd_api`",
     "`E_ini.sd_data`, the data service for the game (the remote answer may replace it)"},
    {"cdn", "absent", "`E_ini.cdn`, the content root when the remote answer names none"},
    {"cdnA", "absent",
     "the content root chosen after the remote query, replacing any other (redirect included)"},
    {"manifest_key", "the build's `DLAUNCH_MANIFEST_KEY`",
     "the loader: the base64 Ed25519 public keys, separated by \",\", one of which must sign "
     "the release envelope `_versionh.sig`; with a build key an empty value is refused"},
    {"txt_loadtip", "服务器加载中...", "the launch screen's loading tip"},
    {"err_str_title", "提 示", "the error window's title"},
    {"err_btn_exit", "退 出", "the error window's exit button"},
    {"err_btn_wait", "继续等待", "the error window's wait button"},
    {"err_str_net", "江湖路远，连接受阻。请少侠稍作休息，等待片刻后再试。",
     "the error window's explanation of a network error"},
    {"err_str_ver", "江湖事件发生重大变革，大侠当前版本过旧，请安装最新游戏包，以续侠缘。",
     "the error window's explanation of a version error"},
    {"retry_cap_ms", "30000",
     "the longest wait in ms between retries of the remote query, the manifest and the file "
     "passes"},
    {"max_answer_bytes", "1048576", "the largest remote answer accepted, in bytes"},
    {"max_manifest_bytes", "67108864", "the largest `_versionh` accepted, in bytes"},
    {"max_signature_bytes", "4096", "the largest `_versionh.sig` accepted, in bytes"},
    {"max_picture_bytes", "33554432", "the largest picture the texture cache downloads, in bytes"},
    {"max_texture_pixels", "16777216", "the most pixels a downloaded picture may decode to"},
    {"max_failed_starts", "2",
     "the loader: a release with this many crashed starts since it was last healthy, or this "
     "many + 2 that crashed or ended unknown, is not loaded again; the last good release is "
     "booted instead"},
    {"health_seconds", "10",
     "the frames' seconds after the game's entry point returned that make its start healthy "
     "(earlier: E_api.markHealthy, E_api.exitApp)"},
    {"err_str_storage", "存储空间不足，请清理手机存储后点击继续等待。",
     "the error window's explanation when the storage is too full for the downloads"},
    {"ca_file", "absent",
     "the HTTP client: a PEM file of certificates trusted for HTTPS besides the system's "
     "(peers and host names are always verified)"},
    {"resume_min_bytes", "1048576",
     "the group download: files of at least this many bytes are kept in the cache as "
     "`name_md5.part` while they arrive, so a broken transfer resumes where it stopped"},
    {"expiry_grace_s", "86400",
     "how long past its expiry, in s, a signed release is still accepted (for devices whose "
     "clock is behind)"},
    {"fps", "unchanged", "start-up: the target frame rate, when 1 or more", true},
    {"local", "absent", "the remote query: \"true\" boots on without the service when it fails",
     true},
};

std::string lower(std::string_view s) {
    std::string out(s);
    for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

// Edits from a to b, a swap of two neighbours counting as one (the commonest slip of all).
size_t edit_distance(std::string_view a, std::string_view b) {
    std::vector<std::vector<size_t>> d(a.size() + 1, std::vector<size_t>(b.size() + 1));
    for (size_t i = 0; i <= a.size(); ++i) d[i][0] = i;
    for (size_t j = 0; j <= b.size(); ++j) d[0][j] = j;
    for (size_t i = 1; i <= a.size(); ++i) {
        for (size_t j = 1; j <= b.size(); ++j) {
            const size_t change = a[i - 1] != b[j - 1];
            d[i][j] = std::min({d[i - 1][j] + 1, d[i][j - 1] + 1, d[i - 1][j - 1] + change});
            if (i > 1 && j > 1 && a[i - 1] == b[j - 2] && a[i - 2] == b[j - 1])
                d[i][j] = std::min(d[i][j], d[i - 2][j - 2] + 1);
        }
    }
    return d[a.size()][b.size()];
}

}  // namespace

std::span<const HostSettings::Key> HostSettings::known() {
    return kKeys;
}

const HostSettings::Key* HostSettings::find(std::string_view name) {
    for (const Key& k : kKeys)
        if (k.name == name) return &k;
    return nullptr;
}

std::optional<std::string_view> HostSettings::nearest(std::string_view name) {
    // Short names differ from each other by a letter or two already: allow less for them.
    const size_t allowed = std::clamp<size_t>(name.size() / 3, 1, 3);
    const std::string wanted = lower(name);
    std::optional<std::string_view> best;
    size_t best_distance = allowed + 1;
    for (const Key& k : kKeys) {
        const size_t d = edit_distance(wanted, lower(k.name));
        if (d < best_distance) {
            best = k.name;
            best_distance = d;
        }
    }
    return best;
}

std::optional<std::string> HostSettings::key_fault(std::string_view key, Source source) {
    if (const Key* k = find(key)) {
        if (k->debug_only && source == Source::host)
            return "'" + std::string(key) +
                   "' is read from the debug override file (_user/__debug.ini) only";
        return std::nullopt;
    }
    std::string fault =
        "unknown key '" + std::string(key) + "' (the game may read keys of its own)";
    if (const auto near = nearest(key)) fault += "; did you mean '" + std::string(*near) + "'?";
    return fault;
}

Ufile::PropertyReport HostSettings::report_to(std::vector<std::string>& warnings, std::string file,
                                              Source source) {
    return [&warnings, file = std::move(file), source](const Ufile::PropertyLine& l) {
        const std::string where = "'" + file + "' line " + std::to_string(l.number) + ": ";
        if (l.skipped)
            warnings.push_back(where + "skipped, " + l.skipped + ": " + std::string(l.text));
        else if (auto fault = key_fault(l.key, source))
            warnings.push_back(where + *fault);
    };
}

namespace {

int32_t default_int(std::string_view name) {
    const HostSettings::Key* k = HostSettings::find(name);
    if (!k) throw std::invalid_argument("not a known host setting: " + std::string(name));
    try {
        return parse_number::int32(k->default_value);
    } catch (const std::exception&) {
        throw std::invalid_argument("the host setting " + std::string(name) +
                                    " has no number for a default");
    }
}

}  // namespace

int32_t HostSettings::get_int(std::string_view name) {
    return E_ini::get_xml_int(std::string(name), default_int(name));
}

int32_t HostSettings::get_positive_int(std::string_view name) {
    const int32_t def = default_int(name);
    const int32_t v = E_ini::get_xml_int(std::string(name), def);
    return v > 0 ? v : def;
}

}  // namespace dlaunch
