#pragma once
// The reports table in its SQLite file, as the collector writes it: WAL with synchronous=NORMAL
// (a crash of the program loses no commit, a power loss the ones since the last checkpoint;
// neither corrupts the file), one transaction per batch, every value bound as a parameter.
#include <sqlite3.h>

#include <cstdint>
#include <filesystem>
#include <mutex>
#include <vector>

#include "serve/report_batch.h"

namespace dlaunch::reports {

// How the collector keeps the file. A checkpoint (copying the log into the file, with a sync)
// every 1000 pages, SQLite's default, took most of the time of a commit; every 10000 pages (some
// 40 MB of log, some 3000 events) it takes a few per cent. A commit is synced to disk only by the
// next checkpoint, so a power loss can cost the events since then, at most that many.
inline constexpr const char* settings =
    "PRAGMA journal_mode=WAL; PRAGMA synchronous=NORMAL; PRAGMA wal_autocheckpoint=10000;";

class Store {
  public:
    // Opens (creating when missing) the file and its table; std::runtime_error naming the file
    // and SQLite's reason when it cannot.
    explicit Store(const std::filesystem::path& file);
    ~Store();
    Store(const Store&) = delete;
    Store& operator=(const Store&) = delete;

    // Stores the rows in one transaction, each received at `received` (UTC seconds); a row whose
    // (install_id, n) is stored already is left out. Returns how many were new; throws
    // std::runtime_error (nothing stored) when SQLite fails. Safe from several threads.
    size_t add(const std::vector<Row>& rows, int64_t received);

  private:
    [[noreturn]] void fail(const char* what);
    void exec(const char* sql, const char* what);
    // A table made by an older collector lacks the columns added since: they are added, empty.
    void add_missing_columns();

    std::filesystem::path file_;
    sqlite3* db_ = nullptr;
    sqlite3_stmt* insert_ = nullptr;
    std::mutex mutex_;
};

}  // namespace dlaunch::reports
