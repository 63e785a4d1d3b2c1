#include <cmath>

#include "engine/clock.h"
#include "engine/files.h"
#include "engine/main_queue.h"
#include "util/byte_array.h"
#include "util/eutil.h"

namespace dlaunch {

int64_t Eutil::_rtime = 0;
std::string Eutil::logFile = "debug.log";
// The log name the console was last told about. Comparing names, not a flag, lets a changed
// logFile be reported in its turn.
std::string Eutil::_unwritable_log;
std::unique_ptr<ByteArray> Eutil::_tmp_byte;
std::unique_ptr<std::string> Eutil::_tmp_sb;

namespace {

// A view, not a copy: it holds only while the string lives unchanged.
std::span<const uint8_t> as_bytes(const std::string& s) {
    return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

// Days since 1970-01-01 to a civil date (proleptic Gregorian).
void civil_from_days(int64_t z, int& y, int& m, int& d) {
    // Moves day 0 to 1 March of year 0, so a leap day ends its year. Day 0 of 1970 becomes 719468:
    // era 4, yoe 369, doy 306, mp 10, hence 1 January 1970.
    z += 719468;
    const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    const int64_t doe = z - era * 146097;
    const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const int64_t mp = (5 * doy + 2) / 153;
    d = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
    m = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
    y = static_cast<int>(yoe + era * 400 + (m <= 2 ? 1 : 0));
}

// Needs v from 0 to 99; a larger one would yield a character that is no digit.
void put2(std::string& s, int v) {
    s += static_cast<char>('0' + v / 10);
    s += static_cast<char>('0' + v % 10);
}

}  // namespace

int64_t Eutil::getCurrentMS() {
    return engine::clock().local_ms();
}

std::string Eutil::date() {
    return date_of(getCurrentMS());
}

std::string Eutil::date_of(int64_t ms) {
    int64_t days = ms / 86400000;
    int64_t rest = ms % 86400000;
    // Division truncates toward zero, so times before 1970 borrow a day: -1 ms becomes day -1 with
    // 86399999 ms, which is 23:59:59.999.
    if (rest < 0) {
        rest += 86400000;
        --days;
    }
    int y, m, d;
    civil_from_days(days, y, m, d);
    const int h = static_cast<int>(rest / 3600000), mi = static_cast<int>(rest / 60000 % 60),
              sec = static_cast<int>(rest / 1000 % 60), milli = static_cast<int>(rest % 1000);
    std::string s;
    // The exact length, as in "20240305 07:08:09.045 "; the closing space lets a message follow
    // directly.
    s.reserve(22);
    put2(s, y / 100 % 100);
    put2(s, y % 100);
    put2(s, m);
    put2(s, d);
    s += ' ';
    put2(s, h);
    s += ':';
    put2(s, mi);
    s += ':';
    put2(s, sec);
    s += '.';
    s += static_cast<char>('0' + milli / 100);
    put2(s, milli % 100);
    s += ' ';
    return s;
}

void Eutil::profile_begin() {
    _rtime = getCurrentMS();
}

// A second profile_begin replaces the start, so timings cannot nest.
int64_t Eutil::profile_end() {
    return getCurrentMS() - _rtime;
}

std::string Eutil::join(std::string_view title, const std::vector<float>& a) {
    return join_range(title, a.data(), a.size(), [](std::string& o, float v) {
        text_form::append(o, std::llround(static_cast<double>(v)));
    });
}

// Drops one trailing slash first: "a/b/" gives "b", and "/" gives an empty name.
std::string Eutil::getName(std::string_view path) {
    if (path.ends_with('/')) path.remove_suffix(1);
    const size_t slash = path.rfind('/');
    return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

// "a/b/" gives "a"; a path without a slash comes back as it is.
std::string Eutil::getParent(std::string_view path) {
    if (path.ends_with('/')) path.remove_suffix(1);
    const size_t slash = path.rfind('/');
    return std::string(slash == std::string_view::npos ? path : path.substr(0, slash));
}

std::string& Eutil::stringBuilder() {
    // A record made on a worker gets a buffer of its own thread.
    if (!engine::MainQueue::on_main_thread()) {
        thread_local std::string own;
        own.clear();
        return own;
    }
    if (!_tmp_sb) _tmp_sb = std::make_unique<std::string>();
    _tmp_sb->clear();
    return *_tmp_sb;
}

ByteArray& Eutil::byteArray() {
    if (!_tmp_byte) _tmp_byte = std::make_unique<ByteArray>(0);
    _tmp_byte->clear();
    return *_tmp_byte;
}

ByteArray Eutil::new_byteArray() {
    return ByteArray(1024);
}

void Eutil::write_log_file(std::string& s) {
    if (!engine::MainQueue::on_main_thread()) {
        // The file is the main thread's; a worker's record joins it at the next drain.
        engine::MainQueue::shared().post([line = s]() mutable { write_log_file(line); });
        return;
    }
    s += '\n';
    try {
        engine::files().append(logFile, as_bytes(s));
    } catch (const std::exception& e) {
        std::string side = s;
        side += "\n\t";
        text_form::append(side, e);
        write_log_err(std::move(side), 0);
        // A log that cannot be written must not stop the game, nor fail unnoticed: the console
        // hears of it once per log file. Not as a record, which would try the file again.
        if (_unwritable_log != logFile) {
            _unwritable_log = logFile;
            std::string note = date();
            note += "E [log] the log file cannot be written, records go to the console only: ";
            text_form::append(note, e);
            engine::Console::error(note);
        }
    }
}

void Eutil::write_log_err(std::string s, int i) {
    const std::string path = logFile + ".ioerr";
    for (;;) {
        try {
            auto& fs = engine::files();
            if (fs.is_file(path))
                fs.append(path, as_bytes(s));
            else
                fs.write_new(path, as_bytes(s));
            return;
        } catch (const std::exception& e) {
            // i counts failed tries: starting from 0, the eleventh failure gives up without a
            // throw. Each earlier failure adds its error to s, so a late success records them too.
            if (i > 9) return;
            s += "\n write get Exception:";
            text_form::append(s, e);
            ++i;
        }
    }
}

}  // namespace dlaunch
