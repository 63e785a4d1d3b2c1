// A Retry-After header and an address as a server and a remote answer may send them: any text
// gives a delay that is never negative, or none; an HTTP-date read is whole seconds and reads
// back the same from its IMF form; the hold it makes never passes its cap.
#include <cstdlib>
#include <ctime>
#include <string>

#include "fuzz_env.h"
#include "net/retry_after.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    dlaunch::fuzz::quiet();
    const std::string_view text = dlaunch::fuzz::text(data, size);
    constexpr int64_t now = 1799000000000;
    const auto delay = dlaunch::parse_retry_after(text, now);
    if (delay && *delay < 0) std::abort();
    if (const auto at = dlaunch::parse_http_date(text)) {
        if (*at % 1000 != 0) std::abort();
        const std::time_t t = static_cast<std::time_t>(*at / 1000);
        std::tm tm{};
        if (gmtime_r(&t, &tm)) {
            char imf[64];
            std::strftime(imf, sizeof imf, "%a, %d %b %Y %H:%M:%S GMT", &tm);
            // strftime pads no year to four digits; the dates themselves always have four.
            const int year = tm.tm_year + 1900;
            if (year >= 1000 && year <= 9999 && dlaunch::parse_http_date(imf) != at) std::abort();
        }
    }
    dlaunch::OriginHolds holds;
    holds.hold(text, delay.value_or(0), now, 600000, 0.999);
    const int64_t wait = holds.wait_ms(text, now);
    if (wait < 0 || wait > 720000) std::abort();
    (void)dlaunch::OriginHolds::origin_of(text);
    return 0;
}
