#include "engine/key_value_store.h"

#include <sqlite3.h>

#include <mutex>

#include "engine/app.h"

namespace dlaunch::engine {

namespace {

// Leaves a statement ready for its next use whatever happened, so a failed step never keeps the
// file's read lock.
struct ResetOnExit {
    // Borrowed: the Stmt member of the store owns it.
    sqlite3_stmt* s;
    ~ResetOnExit() {
        // The result can be ignored: it repeats the step's error, and fail() has copied the
        // message before unwinding gets here.
        sqlite3_reset(s);
        // A reset alone keeps the bound texts, so the last key and value would stay in memory.
        sqlite3_clear_bindings(s);
    }
};

struct SharedState {
    std::mutex mutex;
    // Takes precedence over the fallback, which stays open behind it.
    std::shared_ptr<KeyValueStore> installed;
    std::unique_ptr<KeyValueStore> fallback;
    // The folder the fallback was opened for; shared() compares it to notice a change.
    std::string fallback_folder;
};

// One lock for every store, so the class keeps its layout: recursive, since a transaction's
// changes call the members again on the same thread.
std::recursive_mutex& stores_mutex() {
    static std::recursive_mutex m;
    return m;
}

SharedState& shared_state() {
    static SharedState s;
    return s;
}

}  // namespace

void KeyValueStore::StmtDeleter::operator()(sqlite3_stmt* s) const {
    sqlite3_finalize(s);
}

KeyValueStore::KeyValueStore(std::string path) : path_(std::move(path)) {
    const int rc =
        sqlite3_open_v2(path_.c_str(), &db_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr);
    if (rc != SQLITE_OK) {
        const std::string why = db_ ? sqlite3_errmsg(db_) : sqlite3_errstr(rc);
        sqlite3_close(db_);
        db_ = nullptr;
        throw StoreError("Failed to open key-value store '" + path_ + "': " + why);
    }
    // Another process of the same installation may hold the file for a moment.
    sqlite3_busy_timeout(db_, 2000);
    // The schema statement is the first to touch the file: a folder, a missing folder or a
    // file that is not a database fails here, while the object is still ours to clean up.
    // A write-ahead log: a commit appends to the log and syncs it once, and readers never wait
    // for the writer. FULL syncs the log at every commit, so a power cut keeps it too.
    char* err = nullptr;
    if (sqlite3_exec(db_,
                     "PRAGMA journal_mode = WAL;"
                     "PRAGMA synchronous = FULL;"
                     "CREATE TABLE IF NOT EXISTS kv (key TEXT PRIMARY KEY NOT NULL, "
                     "value TEXT NOT NULL) WITHOUT ROWID;",
                     nullptr, nullptr, &err) != SQLITE_OK) {
        const std::string why = err ? err : sqlite3_errmsg(db_);
        sqlite3_free(err);
        sqlite3_close(db_);
        db_ = nullptr;
        throw StoreError("Failed to open key-value store '" + path_ + "': " + why);
    }
    try {
        get_ = prepare("SELECT value FROM kv WHERE key = ?1");
        set_ = prepare(
            "INSERT INTO kv (key, value) VALUES (?1, ?2) "
            "ON CONFLICT(key) DO UPDATE SET value = excluded.value");
        remove_ = prepare("DELETE FROM kv WHERE key = ?1");
        // A range, not LIKE: a prefix may hold "%" or "_".
        keys_ = prepare("SELECT key FROM kv WHERE key >= ?1 ORDER BY key");
    } catch (...) {
        get_.reset();
        set_.reset();
        remove_.reset();
        keys_.reset();
        sqlite3_close(db_);
        db_ = nullptr;
        throw;
    }
}

KeyValueStore::~KeyValueStore() {
    // Members are destroyed after this body, too late for the close below.
    get_.reset();
    set_.reset();
    remove_.reset();
    keys_.reset();
    sqlite3_close(db_);
}

KeyValueStore::Stmt KeyValueStore::prepare(const char* sql) {
    sqlite3_stmt* s = nullptr;
    if (sqlite3_prepare_v3(db_, sql, -1, SQLITE_PREPARE_PERSISTENT, &s, nullptr) != SQLITE_OK)
        throw StoreError("Failed to open key-value store '" + path_ + "': " + sqlite3_errmsg(db_));
    return Stmt(s);
}

// The SQLite text describes the latest call on the connection, so this must run before any other
// call on it.
void KeyValueStore::fail(const char* op, std::string_view key) const {
    std::string msg = "Failed to ";
    msg += op;
    msg += " key '";
    msg += key;
    msg += "' in key-value store '" + path_ + "': " + sqlite3_errmsg(db_);
    throw StoreError(msg);
}

void KeyValueStore::bind(sqlite3_stmt* s, int index, std::string_view text, const char* op,
                         std::string_view key) const {
    // A null pointer would bind SQL NULL; an empty text must stay an empty text.
    const char* data = text.data() ? text.data() : "";
    // The length is passed because a view need not end in a zero byte, and SQLite makes its own
    // copy, so the view may die before the step. `key` serves the error message alone: for a value
    // it differs from `text`.
    if (sqlite3_bind_text(s, index, data, static_cast<int>(text.size()), SQLITE_TRANSIENT) !=
        SQLITE_OK)
        fail(op, key);
}

void KeyValueStore::run(sqlite3_stmt* s, const char* op, std::string_view key) {
    // With no open transaction, a write that reports done is also committed. Deleting a missing
    // key reports done too.
    if (sqlite3_step(s) != SQLITE_DONE) fail(op, key);
}

std::string KeyValueStore::get(std::string_view key, std::string_view def) const {
    const std::lock_guard lock(stores_mutex());
    sqlite3_stmt* s = get_.get();
    ResetOnExit reset{s};
    bind(s, 1, key, "read", key);
    const int rc = sqlite3_step(s);
    if (rc == SQLITE_DONE) return std::string(def);
    if (rc != SQLITE_ROW) fail("read", key);
    const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(s, 0));
    const int n = sqlite3_column_bytes(s, 0);
    return text ? std::string(text, static_cast<size_t>(n)) : std::string();
}

bool KeyValueStore::has(std::string_view key) const {
    const std::lock_guard lock(stores_mutex());
    sqlite3_stmt* s = get_.get();
    ResetOnExit reset{s};
    bind(s, 1, key, "read", key);
    const int rc = sqlite3_step(s);
    if (rc != SQLITE_ROW && rc != SQLITE_DONE) fail("read", key);
    return rc == SQLITE_ROW;
}

void KeyValueStore::set(std::string_view key, std::string_view value) {
    const std::lock_guard lock(stores_mutex());
    sqlite3_stmt* s = set_.get();
    ResetOnExit reset{s};
    bind(s, 1, key, "write", key);
    bind(s, 2, value, "write", key);
    run(s, "write", key);
}

void KeyValueStore::remove(std::string_view key) {
    const std::lock_guard lock(stores_mutex());
    sqlite3_stmt* s = remove_.get();
    ResetOnExit reset{s};
    bind(s, 1, key, "remove", key);
    run(s, "remove", key);
}

std::vector<std::string> KeyValueStore::keys_with_prefix(std::string_view prefix) const {
    const std::lock_guard lock(stores_mutex());
    sqlite3_stmt* s = keys_.get();
    ResetOnExit reset{s};
    bind(s, 1, prefix, "list", prefix);
    std::vector<std::string> out;
    for (;;) {
        const int rc = sqlite3_step(s);
        if (rc == SQLITE_DONE) break;
        if (rc != SQLITE_ROW) fail("list", prefix);
        const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(s, 0));
        std::string key = text ? std::string(text, static_cast<size_t>(sqlite3_column_bytes(s, 0)))
                               : std::string();
        if (!key.starts_with(prefix)) break;
        out.push_back(std::move(key));
    }
    return out;
}

void KeyValueStore::transaction(const std::function<void()>& changes) {
    const std::lock_guard lock(stores_mutex());
    if (in_transaction_) {
        changes();
        return;
    }
    const auto exec = [this](const char* sql, const char* op) {
        char* err = nullptr;
        if (sqlite3_exec(db_, sql, nullptr, nullptr, &err) == SQLITE_OK) return;
        const std::string why = err ? err : sqlite3_errmsg(db_);
        sqlite3_free(err);
        throw StoreError(std::string("Failed to ") + op + " a transaction in key-value store '" +
                         path_ + "': " + why);
    };
    // IMMEDIATE: the write lock is taken now, so another process cannot make the commit fail
    // half way through the changes.
    exec("BEGIN IMMEDIATE", "begin");
    in_transaction_ = true;
    try {
        changes();
        exec("COMMIT", "commit");
    } catch (...) {
        in_transaction_ = false;
        // After a failed COMMIT SQLite may have rolled back already; a second one is harmless.
        sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
        throw;
    }
    in_transaction_ = false;
}

KeyValueStore& KeyValueStore::shared() {
    SharedState& st = shared_state();
    const std::lock_guard lock(st.mutex);
    if (st.installed) return *st.installed;
    const std::string& folder = App::persistent_data_path();
    if (!st.fallback || st.fallback_folder != folder) {
        std::string file = folder;
        if (!file.empty() && !file.ends_with('/')) file += '/';
        file += default_file;
        st.fallback.reset();
        st.fallback = std::make_unique<KeyValueStore>(std::move(file));
        st.fallback_folder = folder;
    }
    return *st.fallback;
}

void KeyValueStore::set_shared(std::shared_ptr<KeyValueStore> store) {
    SharedState& st = shared_state();
    const std::lock_guard lock(st.mutex);
    st.installed = std::move(store);
}

}  // namespace dlaunch::engine
