#include "config/host_settings.h"

#include <algorithm>
#include <cctype>
#include <stdexcept>
#include <utility>

#include "config/e_ini.h"
#include "engine/chars.h"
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
    {.name = "manifest_key",
     .default_value = "the build's `DLAUNCH_MANIFEST_KEY`",
     .read_by = "the loader: the base64 Ed25519 public keys, separated by \",\", one of which must "
                "sign the release envelope `_versionh.sig`; with a build key an empty value is "
                "refused",
     .security = true},
    {.name = "game_id",
     .default_value = "the build's `DLAUNCH_GAME_ID`",
     .read_by = "the loader: the game the release track envelopes must name; with a signing "
                "key and a game the device boots its track's release (`_tracks/TRACK.sig`), "
                "without one only the version-1 `_versionh.sig`",
     .security = true},
    {.name = "trust_root",
     .default_value = "the build's `DLAUNCH_TRUST_ROOT`",
     .read_by = "the loader: the base64 of the device's first root of trust `_root/N.root`, "
                "which names the release keys (k of n sign an envelope) and the halt keys; with "
                "one `manifest_key` is ignored and `game_id` is required",
     .security = true},
    {"track", "production",
     "the loader: the release track the device follows (`_tracks/TRACK.sig`), 1 to 32 of "
     "`a-z 0-9 _ -`"},
    {"txt_loadtip", "服务器加载中...", "the launch screen's loading tip"},
    {"txt_offline", "网络不通，启动本机已有的版本",
     "the loading tip of an offline start (the good release without the network)"},
    {"txt_deferred", "新版本将在游戏中下载，下次启动生效",
     "the loading tip of a start that runs the good release while an optional update downloads"},
    {"txt_ready", "启动已下载的新版本",
     "the loading tip of a start of an optional update downloaded before"},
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
    {"retry_after_cap_s", "600",
     "the longest wait in s that a 429 or 503 answer's `Retry-After` holds back the next "
     "request to its origin (scheme, host and port), before the jitter"},
    {"cdn_fallbacks", "absent",
     "content roots separated by \",\", each as `cdn` takes it (the platform's folder is "
     "added), asked in order after the one chosen after the remote query (`cdnA`, the answer's "
     "`rpath_new`, `cdn`): by the files, and by the envelopes and manifests, which are signed"},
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
    {.name = "ca_file",
     .default_value = "absent",
     .read_by = "the HTTP client: a PEM file of certificates trusted for HTTPS besides the "
                "system's (peers and host names are always verified)",
     .security = true},
    {"report_url", "absent",
     "the start reports: the collector's address the queued events are POSTed to (README "
     "\"Fleet health\"); absent: no event is made or queued"},
    {"resume_min_bytes", "1048576",
     "the group download: files of at least this many bytes are kept in the cache as "
     "`name_md5.part` while they arrive, so a broken transfer resumes where it stopped"},
    {"frame_budget_us", "4000",
     "the download manager: the main thread's time per frame, in microseconds, for starting "
     "queued transfers and finishing ended ones (at least one of each per frame)"},
    {"expiry_grace_s", "86400",
     "how long past its expiry, in s, a signed release is still accepted (for devices whose "
     "clock is behind)"},
    {"offline_after_s", "8",
     "how long, in s from the boot's first request, it waits for a verified manifest before it "
     "starts the good release already on the device; 0: never without the network"},
    {"background_bytes_per_s", "2000000",
     "the most bytes per second an optional update downloads while the game runs"},
    {"fps", "unchanged", "start-up: the target frame rate, when 1 or more", true},
    {"local", "absent", "the remote query: \"true\" boots on without the service when it fails",
     true},
};

constexpr size_t kLongestKey = [] {
    size_t n = 0;
    for (const HostSettings::Key& k : kKeys) n = std::max(n, k.name.size());
    return n;
}();

std::string lower(std::string_view s) {
    std::string out(s);
    // The cast is needed because std::tolower is undefined for negative values, which the bytes of
    // non-ASCII text are where char is signed.
    for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

// Edits from a to b, a swap of two neighbours counting as one (the commonest slip of all), or
// most + 1 when there are more: only the cells within `most` of the diagonal are worked out,
// three rows of b kept, so a long `a` costs time in proportion to its length only.
size_t edits_within(std::string_view a, std::string_view b, size_t most) {
    const size_t over = most + 1;
    if ((a.size() > b.size() ? a.size() - b.size() : b.size() - a.size()) > most) return over;
    std::vector<size_t> before(b.size() + 1, over), prev(b.size() + 1, over), row(b.size() + 1);
    for (size_t j = 0; j <= std::min(b.size(), most); ++j) prev[j] = j;
    for (size_t i = 1; i <= a.size(); ++i) {
        std::fill(row.begin(), row.end(), over);
        if (i <= most) row[0] = i;
        const size_t last = std::min(b.size(), i + most);
        for (size_t j = i > most ? i - most : 1; j <= last; ++j) {
            size_t d =
                std::min({prev[j] + 1, row[j - 1] + 1, prev[j - 1] + (a[i - 1] != b[j - 1])});
            if (i > 1 && j > 1 && a[i - 1] == b[j - 2] && a[i - 2] == b[j - 1])
                d = std::min(d, before[j - 2] + 1);
            row[j] = std::min(d, over);
        }
        std::swap(before, prev);
        std::swap(prev, row);
    }
    return prev[b.size()];
}

// A text of the settings as a message shows it: a long one cut (at a character's start), so a
// line of megabytes makes a line of log.
std::string shown(std::string_view text) {
    constexpr size_t most = 200;
    if (text.size() <= most) return std::string(text);
    size_t cut = most;
    while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
    return std::string(text.substr(0, cut)) + "... (" + std::to_string(text.size()) + " bytes)";
}

}  // namespace

std::span<const HostSettings::Key> HostSettings::known() {
    return kKeys;
}

const HostSettings::Key* HostSettings::find(std::string_view name) {
    // The match is exact, case included. The returned pointer leads into the static table, so it
    // stays valid for the whole run and is not the caller's to free.
    for (const Key& k : kKeys)
        if (k.name == name) return &k;
    return nullptr;
}

std::optional<std::string_view> HostSettings::nearest(std::string_view name) {
    // Short names differ from each other by a letter or two already: allow less for them.
    const size_t allowed = std::clamp<size_t>(name.size() / 3, 1, 3);
    // Further from every key's length than the edits allowed: near none, and not even copied.
    if (name.size() > kLongestKey + allowed) return std::nullopt;
    const std::string wanted = lower(name);
    std::optional<std::string_view> best;
    size_t best_distance = allowed + 1;
    for (const Key& k : kKeys) {
        const size_t d = edits_within(wanted, lower(k.name), allowed);
        if (d < best_distance) {
            best = k.name;
            best_distance = d;
        }
    }
    return best;
}

const HostSettings::Key* HostSettings::near_security_key(std::string_view name) {
    if (find(name)) return nullptr;
    const std::string_view trimmed = chars::trim(name);
    if (trimmed.size() > kLongestKey + 1) return nullptr;
    const std::string wanted = lower(trimmed);
    for (const Key& k : kKeys) {
        if (!k.security) continue;
        const std::string key = lower(k.name);
        if (wanted == key || (key.size() >= 8 && edits_within(wanted, key, 1) <= 1)) return &k;
    }
    return nullptr;
}

std::optional<HostSettings::Fault> HostSettings::key_fault(std::string_view key, Source source) {
    const std::string quoted = "'" + shown(key) + "'";
    if (const Key* k = find(key)) {
        if (k->debug_only && source == Source::host)
            return Fault{quoted + " is read from the debug override file (_user/__debug.ini) only"};
        return std::nullopt;
    }
    if (source == Source::host) {
        if (const Key* k = near_security_key(key))
            return Fault{quoted + " is a near miss of the security key '" + std::string(k->name) +
                             "': taken as unknown it would leave that guard off, so the start "
                             "stops (spell it '" +
                             std::string(k->name) +
                             "', or give a key of the game's own another name)",
                         true};
    }
    std::string message = "unknown key " + quoted + " (the game may read keys of its own)";
    if (const auto near = nearest(key)) message += "; did you mean '" + std::string(*near) + "'?";
    return Fault{std::move(message)};
}

Ufile::PropertyReport HostSettings::report_to(std::vector<std::string>& warnings, std::string file,
                                              Source source) {
    return [&warnings, file = std::move(file), source](const Ufile::PropertyLine& l) {
        const std::string where = "'" + file + "' line " + std::to_string(l.number) + ": ";
        if (l.skipped) {
            warnings.push_back(where + "skipped, " + l.skipped + ": " + shown(l.text));
        } else if (auto fault = key_fault(l.key, source)) {
            if (fault->stops) throw Refused(where + fault->message);
            warnings.push_back(where + fault->message);
        }
    };
}

namespace {

int32_t default_int(std::string_view name) {
    const HostSettings::Key* k = HostSettings::find(name);
    if (!k) throw std::invalid_argument("not a known host setting: " + std::string(name));
    // A default that is a word, such as "absent" for "cdn", ends in the same exception type as a
    // missing row, so callers see one kind of failure for a wrongly chosen name.
    try {
        return parse_number::int32(k->default_value);
    } catch (const std::exception&) {
        throw std::invalid_argument("the host setting " + std::string(name) +
                                    " has no number for a default");
    }
}

}  // namespace

int32_t HostSettings::get_int(std::string_view name) {
    // The default is worked out before the lookup, so a name without a numeric default throws even
    // when the host has set a value for it.
    return E_ini::get_xml_int(std::string(name), default_int(name));
}

int32_t HostSettings::get_positive_int(std::string_view name) {
    const int32_t def = default_int(name);
    const int32_t v = E_ini::get_xml_int(std::string(name), def);
    // The default is returned unchecked, so a key read this way needs a positive one in its row:
    // -5 for "max_failed_starts" gives 2, but 0 for "log" would give 0 again.
    return v > 0 ? v : def;
}

}  // namespace dlaunch
