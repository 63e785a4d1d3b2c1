/*
 * Runs one filtered SELECT over a SQLite table of start reports and hands each row to a callback,
 * so rows are handled as they are stepped, not gathered first. read_reports checks the file, opens
 * it, binds the scope and steps the statement. figures_since sits on top of it: it narrows the
 * scope to one release's sha256 and adds the matching rows to a Tally. Errors from opening,
 * preparing and stepping all leave through fail.
 */
#include "publish/health_reports.h"

#include <sqlite3.h>

#include <filesystem>
#include <limits>
#include <memory>
#include <stdexcept>

namespace dlaunch::publish::health {

namespace {

struct CloseDb {
    void operator()(sqlite3* db) const { sqlite3_close(db); }
};
struct Finalize {
    void operator()(sqlite3_stmt* s) const { sqlite3_finalize(s); }
};

[[noreturn]] void fail(const std::string& file, const std::string& why) {
    throw std::runtime_error("Failed to read the reports '" + file + "': " + why);
}

std::string text_column(sqlite3_stmt* s, int i) {
    // The text is fetched before its length, so sqlite3_column_bytes counts the bytes of that same
    // UTF-8 form; NULL becomes an empty string.
    const unsigned char* t = sqlite3_column_text(s, i);
    return t ? std::string(reinterpret_cast<const char*>(t),
                           static_cast<size_t>(sqlite3_column_bytes(s, i)))
             : std::string();
}

std::optional<int64_t> integer_column(sqlite3_stmt* s, int i) {
    // Other storage classes count as no value, since sqlite3_column_int64 would turn a NULL into
    // 0.
    if (sqlite3_column_type(s, i) != SQLITE_INTEGER) return std::nullopt;
    return sqlite3_column_int64(s, i);
}

}  // namespace

void read_reports(const std::string& file, const Scope& scope,
                  const std::function<void(const Row&)>& each) {
    std::error_code ec;
    if (!std::filesystem::is_regular_file(file, ec)) fail(file, "no such file");
    sqlite3* raw = nullptr;
    const int opened = sqlite3_open_v2(file.c_str(), &raw, SQLITE_OPEN_READONLY, nullptr);
    // Owned before the result is checked, because SQLite can return a handle even when opening
    // fails, and it must still be closed.
    const std::unique_ptr<sqlite3, CloseDb> db(raw);
    if (opened != SQLITE_OK) fail(file, raw ? sqlite3_errmsg(raw) : sqlite3_errstr(opened));
    // The collector may be writing: a reader of its WAL waits for a checkpoint, never fails.
    sqlite3_busy_timeout(db.get(), 5000);
    static constexpr const char* kSelect =
        "SELECT install_id, release, sha256, build, outcome, boot_ms, received FROM reports "
        "WHERE received >= ?1 AND (track = ?2 OR (?3 AND track IS NULL)) "
        "AND (pf IS NULL OR pf = ?4) AND (?5 IS NULL OR sha256 = ?5)";
    sqlite3_stmt* s = nullptr;
    if (sqlite3_prepare_v2(db.get(), kSelect, -1, &s, nullptr) != SQLITE_OK)
        fail(file, sqlite3_errmsg(db.get()));
    // Declared after db, so it is finalized before the connection closes.
    const std::unique_ptr<sqlite3_stmt, Finalize> stmt(s);
    // Without `since`, the lowest int64 lets every integer time pass the comparison.
    sqlite3_bind_int64(s, 1, scope.since.value_or(std::numeric_limits<int64_t>::min()));
    sqlite3_bind_text(s, 2, scope.track.data(), static_cast<int>(scope.track.size()),
                      SQLITE_TRANSIENT);
    sqlite3_bind_int(s, 3, scope.no_track ? 1 : 0);
    sqlite3_bind_text(s, 4, scope.pf.data(), static_cast<int>(scope.pf.size()), SQLITE_TRANSIENT);
    if (scope.sha256)
        sqlite3_bind_text(s, 5, scope.sha256->data(), static_cast<int>(scope.sha256->size()),
                          SQLITE_TRANSIENT);
    else
        sqlite3_bind_null(s, 5);
    int step = 0;
    while ((step = sqlite3_step(s)) == SQLITE_ROW) {
        Row r{text_column(s, 0), std::nullopt,         text_column(s, 2),         text_column(s, 3),
              text_column(s, 4), integer_column(s, 5), sqlite3_column_int64(s, 6)};
        // Zero and negative numbers leave r.release empty; the cast would wrap -1 to a huge
        // release.
        if (const std::optional<int64_t> release = integer_column(s, 1); release && *release > 0)
            r.release = static_cast<uint64_t>(*release);
        each(r);
    }
    // Rows handed to `each` before a failing step are not taken back.
    if (step != SQLITE_DONE) fail(file, sqlite3_errmsg(db.get()));
}

Figures figures_since(const std::string& file, const Scope& scope, const Release& release) {
    Scope of_release = scope;
    // The query filters by sha256 first; release.matches still decides on each row that comes
    // back.
    of_release.sha256 = release.sha256;
    Tally t;
    read_reports(file, of_release, [&](const Row& r) {
        if (release.matches(r)) t.add(r);
    });
    return t.figures();
}

}  // namespace dlaunch::publish::health
