#pragma once
// The persistent key-value store of strings: one SQLite file. Every write is committed before the
// call returns, so a crash right after set() keeps the value; writes that must land together go
// in one transaction(), so a crash in their middle keeps none of them. Keys and values are UTF-8
// texts, always bound as parameters, never spliced into SQL. The file keeps a write-ahead log
// beside it (FILE-wal, FILE-shm) that belongs to it: whoever moves or deletes the file does the
// same to both. Any thread: each call, and a transaction as a whole, holds the stores' lock (one
// for all of them), so a worker may commit while the main thread leaves the store alone (it would
// wait for the commit).
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "engine/export.h"

struct sqlite3;
struct sqlite3_stmt;

namespace dlaunch::engine {

// A failed store operation; the message names the operation, the key when there is one, and the
// file, e.g. "Failed to open key-value store '/data/kv.sqlite3': unable to open database file".
class DLAUNCH_EXPORT StoreError : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

class DLAUNCH_EXPORT KeyValueStore {
  public:
    // The file name of the application's store inside its persistent data folder.
    static constexpr std::string_view default_file = "kv_store.sqlite3";

    // Opens the store at `path`, creating the file (not its folder) when missing. Throws
    // StoreError when the file cannot be opened or is not a store.
    explicit KeyValueStore(std::string path);
    ~KeyValueStore();
    KeyValueStore(const KeyValueStore&) = delete;
    KeyValueStore& operator=(const KeyValueStore&) = delete;

    const std::string& path() const { return path_; }

    // The value under `key`, or `def` when there is none.
    std::string get(std::string_view key, std::string_view def) const;
    bool has(std::string_view key) const;
    // Adds or replaces.
    void set(std::string_view key, std::string_view value);
    // Removing a missing key is no error.
    void remove(std::string_view key);
    // Every key that starts with `prefix`, in byte order.
    std::vector<std::string> keys_with_prefix(std::string_view prefix) const;
    // Runs `changes` as one transaction: its writes are committed together when it returns, and
    // none is kept when it throws (the exception goes on) or the process ends on its way. A
    // transaction() inside `changes` joins the outer one. Throws StoreError when the
    // transaction cannot begin or commit.
    void transaction(const std::function<void()>& changes);

    // The application's store: the one installed with set_shared, else the default file in
    // App::persistent_data_path(), opened on first use and reopened when that folder changes.
    // Valid until the next shared() or set_shared() that changes the store.
    static KeyValueStore& shared();
    // Installs a store that shared() returns from now on (tests, a host that keeps its store
    // elsewhere); null goes back to the default file.
    static void set_shared(std::shared_ptr<KeyValueStore> store);

  private:
    struct StmtDeleter {
        void operator()(sqlite3_stmt* s) const;
    };
    using Stmt = std::unique_ptr<sqlite3_stmt, StmtDeleter>;

    Stmt prepare(const char* sql);
    void bind(sqlite3_stmt* s, int index, std::string_view text, const char* op,
              std::string_view key) const;
    // Runs a statement with no result rows.
    void run(sqlite3_stmt* s, const char* op, std::string_view key);
    [[noreturn]] void fail(const char* op, std::string_view key) const;

    std::string path_;
    sqlite3* db_ = nullptr;
    Stmt get_;
    Stmt set_;
    Stmt remove_;
    Stmt keys_;
    bool in_transaction_ = false;
};

}  // namespace dlaunch::engine
