#pragma once
// Eutil: the static utility facade. Its codec half (key pair, scrambler, encoded container,
// MD5, Base64) is in eutil_codec.cpp, its diagnostics half (log lines, log file, clock,
// stopwatch, joins, path names, shared scratch buffers) in eutil_log.cpp.
// Main thread only, except the pure codec functions, which keep no state but the global pair, and
// the log records, which a worker may write too: the console and the log file get them from the
// main queue.
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "engine/console.h"
#include "engine/export.h"
#include "util/bytes.h"
#include "util/cdes.h"
#include "util/text_form.h"

namespace dlaunch {

class ByteArray;

class DLAUNCH_EXPORT Eutil {
  public:
    // ---- Codecs ----------------------------------------------------------------------------

    // The global key pair; absent until setCD_key_g first runs. The same object for the life of
    // the process once made.
    static std::shared_ptr<Cdes> _cdkey;

    // Decoding refuses to produce more than this many bytes (a hostile or damaged stream must not
    // exhaust memory). 1 GiB unless changed.
    static size_t decode_limit;

    // The built-in default pair of this build: the pair the content server encodes with. Start-up
    // sets the global pair from these; until then get_cdkey falls back to them.
    static std::string_view default_key();
    static std::string_view default_civ();

    static std::shared_ptr<Cdes> setCD_key(std::string_view key, std::string_view civ,
                                           std::shared_ptr<Cdes> cd = nullptr);
    static void setCD_key_g(std::string_view key, std::string_view civ);

    // XORs src[i] with the key bytes in turn for i = startIndex, startIndex + step, ... below
    // endIndex, writing into dst (which may be src; otherwise dst.size() bytes of src are copied
    // first). The step is off, or 1 when off < 2. A null key uses the global pair's key.
    // Throws std::out_of_range for an index beyond either array (the bytes before it are
    // scrambled by then), for a src shorter than dst, and for an empty key.
    static void mima(const Bytes& src, const Bytes* key, Bytes& dst, int32_t startIndex,
                     int32_t endIndex, int32_t off);
    // A scrambled copy of b: every third byte from 0, with cd's key (else the global pair's).
    // Its own inverse. std::out_of_range for an empty key.
    static Bytes encrypt(std::span<const uint8_t> b, const Cdes* cd = nullptr);
    static Bytes decrypt(std::span<const uint8_t> b, const Cdes* cd = nullptr);
    // One gzip stream of the whole input. Throws CodecError on failure.
    static Bytes compress(std::span<const uint8_t> b);
    // The content of a gzip stream (concatenated members are joined; trailing bytes that are not
    // a member make it invalid). Throws CodecError when it is not a valid stream or its content
    // would pass decode_limit.
    static Bytes decompress(std::span<const uint8_t> b);
    // The encoded container of a payload, and back. byte_decode throws CodecError when b is not a
    // container under that key.
    static Bytes byte_encode(std::span<const uint8_t> b, const Cdes* cd = nullptr);
    static Bytes byte_decode(std::span<const uint8_t> b, const Cdes* cd = nullptr);
    // decrypt into `into` rather than a new array: the unscrambled copy of b fills into's first
    // b.size() bytes, which are returned. An `into` too short is replaced rather than grown (its
    // content is of no use), with room to spare when it had been used, so the next input of about
    // this size fits; otherwise its storage is reused. std::out_of_range for an empty key.
    static std::span<const uint8_t> decrypt_into(std::span<const uint8_t> b, Bytes& into,
                                                 const Cdes* cd = nullptr);
    // decrypt of bytes their caller has no further use for: b is unscrambled where it is.
    static void decrypt_in_place(std::span<uint8_t> b, const Cdes* cd = nullptr);
    // The timing record of decompress: a decompression of `ms` that gave `length` bytes.
    static void decompress_record(int64_t ms, size_t length);
    // The log level the codecs' timing records follow (they appear when it is above 0), set by
    // the environment that owns the level; none until then, and no records.
    static const int32_t* record_level;
    static bool timing_records();

    static std::string md5(std::string_view s);
    static std::string md5_p(std::string_view s, int32_t len);
    static std::string md5_bytes(std::span<const uint8_t> b);
    // The first len / 2 digest bytes in lower-case hex; std::out_of_range when len > 33.
    static std::string md5_bytes_p(std::span<const uint8_t> b, int32_t len);
    // The SHA-256 digest of b in lower-case hex (64 digits).
    static std::string sha256_bytes(std::span<const uint8_t> b);
    // "" when the file is missing (silently) or unreadable (with an error line).
    static std::string md5file(const std::string& file);
    // Whether two hex digests are the same: equal non-empty runs of hex digits, either case
    // (manifests may write them in upper case; the digests made here are lower case). Every
    // comparison of a file's digest with a listed one goes through this.
    static bool same_digest(std::string_view a, std::string_view b);
    static std::string base64(std::string_view s);
    static std::string base64_bytes(std::span<const uint8_t> b);
    static Bytes byte_copy(std::span<const uint8_t> src, int32_t offset);

    // ---- Diagnostics -----------------------------------------------------------------------

    static int64_t _rtime;
    static constexpr int32_t Level_no = 0;
    static constexpr int32_t Level_Error = 1;
    static constexpr int32_t Level_Warn = 2;
    static constexpr int32_t Level_Info = 3;
    // Path of the log file; every write uses the value current at that moment.
    static std::string logFile;

    // Console only.
    template <class... V>
    static void log(const V&... msg) {
        engine::Console::info(join_log("D", msg...));
    }
    template <class... V>
    static void logWarn(const V&... msg) {
        engine::Console::warning(join_log("W", msg...));
    }
    template <class... V>
    static void logError(const V&... msg) {
        engine::Console::error(join_log("E", msg...));
    }
    template <class... V>
    static void log2(int32_t lv, const V&... msg) {
        if (lv >= Level_Info) log(msg...);
    }
    template <class... V>
    static void logWarn2(int32_t lv, const V&... msg) {
        if (lv >= Level_Warn) logWarn(msg...);
    }
    template <class... V>
    static void logError2(int32_t lv, const V&... msg) {
        if (lv >= Level_Error) logError(msg...);
    }

    // Log file (and console for the tagged ones); each returns the line with its "\n".
    template <class... V>
    static std::string log2file(const V&... msg) {
        std::string& s = join_log("", msg...);
        write_log_file(s);
        return s;
    }
    template <class... V>
    static std::optional<std::string> log2assert(bool g, const V&... msg) {
        if (!g) return std::nullopt;
        std::string& s = join_log("", msg...);
        engine::Console::info(s);
        write_log_file(s);
        return s;
    }
    template <class... V>
    static std::string log2fileWarn(const V&... msg) {
        std::string& s = join_log("W", msg...);
        engine::Console::warning(s);
        write_log_file(s);
        return s;
    }
    template <class... V>
    static std::string log2fileErr(const V&... msg) {
        std::string& s = join_log("E", msg...);
        engine::Console::error(s);
        write_log_file(s);
        return s;
    }

    // Local wall-clock milliseconds since 1970-01-01 00:00 local time.
    static int64_t getCurrentMS();
    // "yyyyMMdd HH:mm:ss.fff " of now.
    static std::string date();
    // The same stamp for a getCurrentMS value.
    static std::string date_of(int64_t local_ms);
    static void profile_begin();
    static int64_t profile_end();
    template <class... V>
    static int64_t profile_end2(int32_t asset, std::string_view title, const V&... msg) {
        const int64_t e = profile_end();
        if (e <= asset) return e;
        std::string text(title);
        text += " cost time(ms)\xEF\xBC\x9A";  // full-width colon
        text_form::append(text, e);
        text += '\n';
        ((text += ' ', text_form::append(text, msg)), ...);
        text += '\n';
        log2file(text);
        return e;
    }

    // "title size=N", then "\n<i>.<element>" for each element.
    template <class T>
    static std::string join(std::string_view title, const std::vector<T>& a) {
        return join_range(title, a.data(), a.size(),
                          [](std::string& o, const T& v) { text_form::append(o, v); });
    }
    // Floats without decimals, rounded to the nearest whole number.
    static std::string join(std::string_view title, const std::vector<float>& a);
    template <class T>
    static std::string join(std::string_view title, std::span<const T> a) {
        return join_range(title, a.data(), a.size(),
                          [](std::string& o, const T& v) { text_form::append(o, v); });
    }

    // The stamp, "[INFO] ", title, " count=N", then the elements, to the console only.
    template <class T>
    static void logT(std::string_view title, const std::vector<T>& a) {
        logT(title, std::span<const T>(a.data(), a.size()));
    }
    template <class T>
    static void logT(std::string_view title, std::span<const T> a) {
        std::string& s = stringBuilder();
        s += date();
        s += "[INFO] ";
        s += title;
        s += " count=";
        text_form::append(s, a.size());
        for (size_t i = 0; i < a.size(); ++i) {
            s += '\n';
            text_form::append(s, i + 1);
            s += '.';
            text_form::append(s, a[i]);
        }
        engine::Console::info(s);
    }

    // Appends src to dst (src's count is read once, so copying a list into itself doubles it).
    template <class T>
    static std::vector<T>& copy(const std::vector<T>& src, std::vector<T>& dst) {
        const size_t n = src.size();
        for (size_t i = 0; i < n; ++i) dst.push_back(src[i]);
        return dst;
    }
    template <class T>
    static std::vector<T>& copyReverse(const std::vector<T>& src, std::vector<T>& dst) {
        const size_t n = src.size();
        for (size_t i = n; i-- > 0;) dst.push_back(src[i]);
        return dst;
    }

    static std::string getName(std::string_view path);
    static std::string getParent(std::string_view path);

    // The shared text buffer, emptied. Valid until the next caller takes it.
    static std::string& stringBuilder();
    static std::string new_stringBuilder() { return {}; }
    // The shared ByteArray, emptied (length and cursor 0, storage kept).
    static ByteArray& byteArray();
    // A new buffer of capacity 1024.
    static ByteArray new_byteArray();

  private:
    static std::unique_ptr<ByteArray> _tmp_byte;
    static std::unique_ptr<std::string> _tmp_sb;
    // The log file whose failed write the console was told of.
    static std::string _unwritable_log;

    template <class... V>
    static std::string& join_log(std::string_view t, const V&... msg) {
        std::string& s = stringBuilder();
        s += date();
        s += t;
        ((s += ' ', text_form::append(s, msg)), ...);
        return s;
    }
    template <class T, class F>
    static std::string join_range(std::string_view title, const T* p, size_t n, F put) {
        std::string s(title);
        s += " size=";
        text_form::append(s, n);
        for (size_t i = 0; i < n; ++i) {
            s += '\n';
            text_form::append(s, i + 1);
            s += '.';
            put(s, p[i]);
        }
        return s;
    }
    static void write_log_file(std::string& s);
    static void write_log_err(std::string s, int i);
    static std::shared_ptr<Cdes> get_cdkey();
};

}  // namespace dlaunch
