#pragma once
// Retry-After: a server that answers 429 or 503 may say when to come back, as a number of
// seconds or as an HTTP-date. The holds are kept per origin (scheme, host and port) since every
// address carries a unique mark: a hold keyed by the address would never be met again. Pure
// arithmetic on the caller's clock (the virtual one in tests); OriginHolds is thread-safe.
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

namespace dlaunch {

// The delay a Retry-After value asks for, in ms from now: delta-seconds or an HTTP-date;
// nullopt when malformed or in the past.
std::optional<int64_t> parse_retry_after(std::string_view value, int64_t now_unix_ms);

// An HTTP-date (the IMF fixdate "Sun, 06 Nov 1994 08:49:37 GMT", and the obsolete RFC 850 and
// asctime forms every recipient must still read) as ms since the Unix epoch; nullopt when it is
// none of them or names a day that does not exist.
std::optional<int64_t> parse_http_date(std::string_view value);

// Per origin (scheme://host:port) the earliest time of its next request.
class OriginHolds {
  public:
    // "scheme://host:port" in lower case, the port made explicit (80 for http, 443 for https),
    // without user info, path, query or fragment. An address without "://" is its text up to
    // the first "/", "?" or "#".
    static std::string origin_of(std::string_view url);
    // A 429/503 answered with Retry-After: hold that origin delay_ms (capped by cap_ms) from
    // now_ms. A hold never shortens a longer one already in place: answers to requests that were in
    // flight together may disagree, and the longest is the safe one.
    void hold(std::string_view url, int64_t delay_ms, int64_t now_ms, int64_t cap_ms);
    // The same with a jitter draw u in [0, 1) on top of the capped delay, 0 to 20 % of it, so
    // a crowd of devices told the same pause does not come back in the same second.
    void hold(std::string_view url, int64_t delay_ms, int64_t now_ms, int64_t cap_ms, double u);
    // How long a request to url must still wait at now_ms (0: go).
    int64_t wait_ms(std::string_view url, int64_t now_ms) const;
    // Every hold dropped.
    void clear();

  private:
    mutable std::mutex mutex_;
    std::unordered_map<std::string, int64_t> until_ms_;
};

// The holds of the run, shared by everything that asks the network (the download manager, the
// start reports), on the engine's clock.
OriginHolds& origin_holds();

}  // namespace dlaunch
