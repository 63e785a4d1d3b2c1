#pragma once
// The reports table in its SQLite file, as the collector writes it: WAL with synchronous=NORMAL
// (a commit is not synced until the next checkpoint: a power loss can lose the last commits, a
// crash of the program loses none, and neither corrupts the file), one transaction per batch,
// every value bound as a parameter.
#include <sqlite3.h>

#include <cstdint>
#include <filesystem>
#include <mutex>
#include <vector>

#include "serve/report_batch.h"

namespace dlaunch::reports {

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

    std::filesystem::path file_;
    sqlite3* db_ = nullptr;
    sqlite3_stmt* insert_ = nullptr;
    std::mutex mutex_;
};

}  // namespace dlaunch::reports
