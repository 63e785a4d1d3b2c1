/*
 * Turns a Retry-After value into a wait in milliseconds and keeps, per origin, the time until
 * which requests are held back. parse_retry_after accepts a count of seconds or an HTTP date;
 * parse_http_date tries three date forms with small readers that eat the front of a string_view.
 * OriginHolds files each hold under origin_of(url), so addresses that differ only in path share
 * it. hold and wait_ms must be given times of the same clock, and a mutex guards their table.
 */
#include "net/retry_after.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <limits>

#include "util/civil_date.h"

namespace dlaunch {

namespace {

// A quarter of the range leaves room for the fifth that hold may add and for the current time
// added after that.
constexpr int64_t kMaxMs = std::numeric_limits<int64_t>::max() / 4;

std::string_view trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
    return s;
}

bool is_digit(char c) {
    return c >= '0' && c <= '9';
}

// Reads exactly `count` digits (or 1..count when `exact` is false) from the front of s.
std::optional<int32_t> take_digits(std::string_view& s, size_t count, bool exact = true) {
    // Nothing is removed from s on failure. With count 2 and exact false, "6 08" gives 6 and
    // leaves " 08". Callers ask for four digits at most, so v cannot overflow.
    size_t n = 0;
    int32_t v = 0;
    while (n < count && n < s.size() && is_digit(s[n])) v = v * 10 + (s[n++] - '0');
    if (n == 0 || (exact && n != count)) return std::nullopt;
    s.remove_prefix(n);
    return v;
}

bool take(std::string_view& s, std::string_view text) {
    // When s is shorter than text, substr returns what there is and the comparison fails, leaving
    // s as it was.
    if (s.substr(0, text.size()) != text) return false;
    s.remove_prefix(text.size());
    return true;
}

constexpr std::array<std::string_view, 12> kMonths = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                      "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
constexpr std::array<std::string_view, 7> kDays = {"Mon", "Tue", "Wed", "Thu", "Fri", "Sat", "Sun"};
constexpr std::array<std::string_view, 7> kLongDays = {
    "Monday", "Tuesday", "Wednesday", "Thursday", "Friday", "Saturday", "Sunday"};

template <size_t N>
bool take_any(std::string_view& s, const std::array<std::string_view, N>& names,
              int32_t* index = nullptr) {
    for (size_t i = 0; i < N; ++i) {
        if (take(s, names[i])) {
            if (index) *index = static_cast<int32_t>(i);
            return true;
        }
    }
    return false;
}

// "HH:MM:SS"; a leap second (60) is read as the last second of its minute.
bool take_time(std::string_view& s, int32_t& h, int32_t& mi, int32_t& sec) {
    const auto hh = take_digits(s, 2);
    if (!hh || !take(s, ":")) return false;
    const auto mm = take_digits(s, 2);
    if (!mm || !take(s, ":")) return false;
    const auto ss = take_digits(s, 2);
    if (!ss || *hh > 23 || *mm > 59 || *ss > 60) return false;
    // The outputs are written only once all three parts are in range.
    h = *hh;
    mi = *mm;
    sec = std::min(*ss, 59);
    return true;
}

std::optional<int64_t> to_unix_ms(int64_t y, int32_t m, int32_t d, int32_t h, int32_t mi,
                                  int32_t sec) {
    // The month is tested first, so days_in_month is called only with 1 to 12.
    if (m < 1 || m > 12 || d < 1 || d > civil_date::days_in_month(y, m)) return std::nullopt;
    const int64_t days = civil_date::days_from_civil(y, m, d);
    // With days = 0, the time 00:01:05 gives 1 * 60000 + 5 * 1000 = 65000.
    return ((days * 24 + h) * 60 + mi) * 60000 + int64_t{sec} * 1000;
}

}  // namespace

std::optional<int64_t> parse_http_date(std::string_view s) {
    s = trim(s);
    int32_t month = 0, h = 0, mi = 0, sec = 0;
    // Each form starts from a fresh copy, because a failed attempt may have eaten part of it:
    // "Sunday, 06-Nov-94" loses "Sun" to the first form, which then stops at the missing ", ". The
    // day name is not compared with the date.
    std::string_view rest = s;
    // IMF fixdate: "Sun, 06 Nov 1994 08:49:37 GMT".
    if (take_any(rest, kDays) && take(rest, ", ")) {
        const auto day = take_digits(rest, 2);
        if (!day || !take(rest, " ") || !take_any(rest, kMonths, &month) || !take(rest, " "))
            return std::nullopt;
        const auto year = take_digits(rest, 4);
        if (!year || !take(rest, " ") || !take_time(rest, h, mi, sec) || rest != " GMT")
            return std::nullopt;
        // take_any counts months from 0, so "Nov" comes back as 10 and is passed on as 11.
        return to_unix_ms(*year, month + 1, *day, h, mi, sec);
    }
    // RFC 850: "Sunday, 06-Nov-94 08:49:37 GMT". A two-digit year is read within 1970..2069.
    rest = s;
    if (take_any(rest, kLongDays) && take(rest, ", ")) {
        const auto day = take_digits(rest, 2);
        if (!day || !take(rest, "-") || !take_any(rest, kMonths, &month) || !take(rest, "-"))
            return std::nullopt;
        const auto yy = take_digits(rest, 2);
        if (!yy || !take(rest, " ") || !take_time(rest, h, mi, sec) || rest != " GMT")
            return std::nullopt;
        // 70 becomes 1970 and 69 becomes 2069.
        return to_unix_ms(*yy < 70 ? 2000 + *yy : 1900 + *yy, month + 1, *day, h, mi, sec);
    }
    // asctime: "Sun Nov  6 08:49:37 1994" (a one-digit day padded with a space).
    rest = s;
    if (take_any(rest, kDays) && take(rest, " ") && take_any(rest, kMonths, &month) &&
        take(rest, " ")) {
        // The result is ignored on purpose: the second space is there only before a one-digit day.
        take(rest, " ");
        const auto day = take_digits(rest, 2, false);
        if (!day || !take(rest, " ") || !take_time(rest, h, mi, sec) || !take(rest, " "))
            return std::nullopt;
        const auto year = take_digits(rest, 4);
        if (!year || !rest.empty()) return std::nullopt;
        return to_unix_ms(*year, month + 1, *day, h, mi, sec);
    }
    return std::nullopt;
}

std::optional<int64_t> parse_retry_after(std::string_view value, int64_t now_unix_ms) {
    value = trim(value);
    if (value.empty()) return std::nullopt;
    // A sign or a decimal point makes the value no delay; "-5" goes on to the date parser, which
    // refuses it.
    if (std::all_of(value.begin(), value.end(), is_digit)) {
        // A delay too long to count is as good as the cap that will clip it.
        int64_t seconds = 0;
        for (char c : value) {
            seconds = seconds * 10 + (c - '0');
            // Testing after each digit keeps seconds small enough that neither the next
            // multiplication by ten nor the final one by 1000 can overflow.
            if (seconds > kMaxMs / 1000) return kMaxMs;
        }
        return seconds * 1000;
    }
    const auto at = parse_http_date(value);
    // A date already past gives nothing, while one equal to now gives a wait of 0.
    if (!at || *at < now_unix_ms) return std::nullopt;
    return *at - now_unix_ms;
}

std::string OriginHolds::origin_of(std::string_view url) {
    std::string out;
    const size_t colon = url.find("://");
    std::string scheme;
    if (colon != std::string_view::npos) {
        scheme.assign(url.substr(0, colon));
        url.remove_prefix(colon + 3);
    }
    std::string_view authority = url.substr(0, url.find_first_of("/?#"));
    // User information before the last "@" is not part of the origin.
    if (const size_t at = authority.rfind('@'); at != std::string_view::npos)
        authority.remove_prefix(at + 1);
    std::string host(authority);
    std::string port;
    // The port follows the last ":" unless that ":" sits inside an IPv6 literal "[...]".
    const size_t last_colon = host.rfind(':');
    const size_t bracket = host.rfind(']');
    // "[::1]:8080" is split into "[::1]" and "8080"; in "[::1]" the last ":" lies before the
    // bracket, so there is no port.
    if (last_colon != std::string::npos && (bracket == std::string::npos || last_colon > bracket)) {
        port = host.substr(last_colon + 1);
        host.resize(last_colon);
    }
    auto lower = [](std::string& s) {
        for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    };
    lower(scheme);
    lower(host);
    // Without a scheme no default port can be filled in, so "Host/a" gives just "host".
    if (scheme.empty()) return port.empty() ? host : host + ":" + port;
    if (port.empty()) port = scheme == "https" ? "443" : scheme == "http" ? "80" : "";
    out = scheme + "://" + host;
    if (!port.empty()) out += ":" + port;
    return out;
}

void OriginHolds::hold(std::string_view url, int64_t delay_ms, int64_t now_ms, int64_t cap_ms) {
    hold(url, delay_ms, now_ms, cap_ms, 0.0);
}

void OriginHolds::hold(std::string_view url, int64_t delay_ms, int64_t now_ms, int64_t cap_ms,
                       double u) {
    // A negative delay or cap becomes 0, which means no hold.
    int64_t delay = std::clamp<int64_t>(delay_ms, 0, std::clamp<int64_t>(cap_ms, 0, kMaxMs));
    if (delay == 0) return;
    // The extra is added after the cap, so a hold may outlast cap_ms by up to a fifth: a delay of
    // 10000 with u = 0.5 becomes 11000.
    delay += static_cast<int64_t>(static_cast<double>(delay) * 0.2 * std::clamp(u, 0.0, 1.0));
    const int64_t until = now_ms + delay;
    std::lock_guard lock(mutex_);
    // Holds that are over are dropped here, so a long run keeps a short table.
    std::erase_if(until_ms_, [now_ms](const auto& entry) { return entry.second <= now_ms; });
    int64_t& slot = until_ms_[origin_of(url)];
    // A new slot starts at 0. Taking the later end means a short hold cannot cut a longer one: a
    // slot at 5000 stays there when 3000 is asked.
    slot = std::max(slot, until);
}

int64_t OriginHolds::wait_ms(std::string_view url, int64_t now_ms) const {
    std::lock_guard lock(mutex_);
    // The common case, no hold at all, costs no parse of the address.
    if (until_ms_.empty()) return 0;
    const std::string origin = origin_of(url);
    const auto it = until_ms_.find(origin);
    // An expired entry stays in the table until the next effective hold, so the difference may be
    // negative and is raised to 0.
    return it == until_ms_.end() ? 0 : std::max<int64_t>(0, it->second - now_ms);
}

void OriginHolds::clear() {
    std::lock_guard lock(mutex_);
    until_ms_.clear();
}

OriginHolds& origin_holds() {
    // A local static is constructed once, on first use, even when several threads arrive together.
    static OriginHolds holds;
    return holds;
}

}  // namespace dlaunch
