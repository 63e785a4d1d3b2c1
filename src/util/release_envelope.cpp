/*
 * Reads, writes and checks a five-line signed text that ties a sequence number and an expiry to a
 * manifest digest. To make one, lines_to_sign() gives the exact message, the caller signs it, and
 * write() appends the signature line. read() goes the other way and keeps the covered bytes as
 * they came, for signed_by_one_of() to verify later. read() itself checks form only: neither the
 * signature nor the expiry is judged there.
 */
#include "util/release_envelope.h"

#include <cstdio>

#include "engine/chars.h"
#include "util/civil_date.h"
#include "util/ed25519.h"
#include "util/envelope_lines.h"
#include "util/eutil.h"

namespace dlaunch {

namespace {

constexpr std::string_view kMagic = "dlaunch-release 1";
// 64 bytes in standard base64 with padding.
constexpr size_t kSigTextSize = 88;

bool is_base64(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || chars::is_digit(c) || c == '+' ||
           c == '/';
}

// The digits of text[at, at + n) as a number, or -1.
int digits(std::string_view text, size_t at, size_t n) {
    int v = 0;
    for (size_t i = at; i < at + n; ++i) {
        if (!chars::is_digit(text[i])) return -1;
        v = v * 10 + (text[i] - '0');
    }
    return v;
}

// "name value" as the signed text files read it.
using envelope_lines::field;

std::optional<ReleaseEnvelope> refuse(std::string& why, std::string text) {
    why = std::move(text);
    return std::nullopt;
}

}  // namespace

std::optional<ReleaseEnvelope> ReleaseEnvelope::read(std::span<const uint8_t> bytes,
                                                     std::string& why) {
    if (bytes.size() > max_bytes)
        return refuse(why, "longer than " + std::to_string(max_bytes) + " bytes");
    std::string_view text(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    std::vector<std::string_view> lines;
    size_t at = 0;
    // The loop stops once it holds a sixth line, which is enough to refuse the text. A final "\n"
    // adds no line, since `at` then equals the size, but a blank line after it counts as the
    // sixth.
    while (at < text.size() && lines.size() <= 5) {
        const size_t end = text.find('\n', at);
        lines.push_back(text.substr(at, end == std::string_view::npos ? end : end - at));
        at = end == std::string_view::npos ? text.size() : end + 1;
    }
    if (lines.size() != 5 || at < text.size()) return refuse(why, "not exactly five lines");
    if (lines[0] != kMagic) return refuse(why, "the first line is not \"dlaunch-release 1\"");

    ReleaseEnvelope e;
    const auto seq = field(lines[1], "seq");
    // Sixteen digits are as many as max_seq has, and any such number fits in uint64_t, so the sum
    // below cannot wrap before it is compared with max_seq.
    if (!seq || seq->size() > 16 || (*seq)[0] == '0')
        return refuse(why, "the seq line is not a decimal number from 1 without a leading zero");
    for (const char c : *seq) {
        if (!chars::is_digit(c)) return refuse(why, "the seq line is not a decimal number");
        e.seq = e.seq * 10 + static_cast<uint64_t>(c - '0');
    }
    if (e.seq > max_seq) return refuse(why, "seq passes " + std::to_string(max_seq));

    const auto expires = field(lines[2], "expires");
    const std::optional<int64_t> when = expires ? parse_utc(*expires) : std::nullopt;
    if (!when) return refuse(why, "the expires line is not a UTC time YYYY-MM-DDTHH:MM:SSZ");
    e.expires = *when;

    const auto sha = field(lines[3], "sha256");
    if (!sha || sha->size() != 64) return refuse(why, "the sha256 line is not 64 hex digits");
    for (const char c : *sha)
        if (!chars::is_digit(c) && !(c >= 'a' && c <= 'f'))
            return refuse(why, "the sha256 line is not 64 lower-case hex digits");
    e.sha256 = std::string(*sha);

    const auto sig = field(lines[4], "sig");
    // 64 bytes are 21 groups of three and one byte over, so the text is 22 * 4 = 88 characters
    // ending in "==". The loop checks the 86 before the padding, and is_base64() refuses a "="
    // among them.
    bool base64 = sig && sig->size() == kSigTextSize && sig->ends_with("==");
    for (size_t i = 0; base64 && i + 2 < kSigTextSize; ++i) base64 = is_base64((*sig)[i]);
    std::optional<Bytes> raw = base64 ? Ed25519::base64_decode(*sig) : std::nullopt;
    if (!raw || raw->size() != Ed25519::signature_size)
        return refuse(why, "the sig line is not the base64 of a 64-byte signature");
    e.signature = std::move(*raw);
    // The lines are views into `text`, so the pointer difference is the offset of the sig line.
    // The bytes are copied rather than rebuilt from the fields, because the signature holds only
    // for the exact bytes.
    e.signed_lines =
        std::string(text.substr(0, static_cast<size_t>(lines[4].data() - text.data())));
    return e;
}

std::string ReleaseEnvelope::lines_to_sign(uint64_t seq, int64_t expires,
                                           const std::string& sha256) {
    return std::string(kMagic) + "\nseq " + std::to_string(seq) + "\nexpires " + utc_text(expires) +
           "\nsha256 " + sha256 + "\n";
}

std::string ReleaseEnvelope::write(const std::string& signed_lines,
                                   std::span<const uint8_t> signature) {
    return signed_lines + "sig " + Eutil::base64_bytes(signature) + "\n";
}

// Tries the keys in turn over signed_lines; an empty key list gives false.
bool ReleaseEnvelope::signed_by_one_of(const std::vector<Bytes>& keys) const {
    const std::span<const uint8_t> message(reinterpret_cast<const uint8_t*>(signed_lines.data()),
                                           signed_lines.size());
    for (const Bytes& k : keys)
        if (Ed25519::verify(k, message, signature)) return true;
    return false;
}

std::string ReleaseEnvelope::utc_text(int64_t utc_s) {
    // Rounds down for times before 1970 too, so secs stays within 0 to 86399: -1 gives day -1 and
    // second 86399, that is 1969-12-31T23:59:59Z.
    const int64_t days = utc_s >= 0 ? utc_s / 86400 : (utc_s - 86399) / 86400;
    const int64_t secs = utc_s - days * 86400;
    // The civil date of a day count (the inverse of days_from_civil).
    const int64_t z = days + 719468;
    // Days now count from 0000-03-01, in eras of 400 years or 146097 days. Years starting in March
    // put the leap day last. For day 0, z = 719468 gives era 4, doe 135080, yoe 369, doy 306 and
    // mp 10, which is 1 January; the (m <= 2) below then makes the year 369 + 1600 + 1 = 1970.
    const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    const int64_t doe = z - era * 146097;
    const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const int64_t mp = (5 * doy + 2) / 153;
    const int64_t d = doy - (153 * mp + 2) / 5 + 1;
    const int64_t m = mp < 10 ? mp + 3 : mp - 9;
    const int64_t y = yoe + era * 400 + (m <= 2);
    char out[96];
    std::snprintf(out, sizeof out, "%04lld-%02lld-%02lldT%02lld:%02lld:%02lldZ",
                  static_cast<long long>(y), static_cast<long long>(m), static_cast<long long>(d),
                  static_cast<long long>(secs / 3600), static_cast<long long>(secs / 60 % 60),
                  static_cast<long long>(secs % 60));
    return out;
}

std::optional<int64_t> ReleaseEnvelope::parse_utc(std::string_view t) {
    if (t.size() != 20 || t[4] != '-' || t[7] != '-' || t[10] != 'T' || t[13] != ':' ||
        t[16] != ':' || t[19] != 'Z')
        return std::nullopt;
    // digits() gives -1 for a non-digit, which the lower bounds below refuse. The length test
    // above keeps these reads inside the text.
    const int y = digits(t, 0, 4), mo = digits(t, 5, 2), d = digits(t, 8, 2);
    const int h = digits(t, 11, 2), mi = digits(t, 14, 2), s = digits(t, 17, 2);
    if (y < 1970 || mo < 1 || mo > 12 || d < 1 || h < 0 || h > 23 || mi < 0 || mi > 59 || s < 0 ||
        s > 59)
        return std::nullopt;
    // Runs after the month is known to be 1 to 12; it refuses days such as 2023-02-29.
    if (d > civil_date::days_in_month(y, mo)) return std::nullopt;
    return civil_date::days_from_civil(y, mo, d) * 86400 + h * 3600 + mi * 60 + s;
}

}  // namespace dlaunch
