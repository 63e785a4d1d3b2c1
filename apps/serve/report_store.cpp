/*
 * Keeps one SQLite connection and one prepared INSERT for the life of the Store. The constructor
 * opens the file, applies the settings, creates the table, adds missing columns and only then
 * prepares the insert. insert_sql, add_missing_columns and the rows passed to add all follow the
 * order or names of the shared `fields` table. Failures go through fail, which throws with
 * SQLite's message.
 */
#include "serve/report_store.h"

#include <set>
#include <stdexcept>
#include <string>

#include "common/report_table.h"

namespace dlaunch::reports {

namespace {

// "INSERT OR IGNORE INTO reports (received, v, ..., extra) VALUES (?, ?, ..., ?)"; the column
// names are the table's own, the values only ever parameters.
std::string insert_sql() {
    // With two fields a and b this gives the columns (received, a, b, extra) and four marks, the
    // order in which add binds.
    std::string names = "received", marks = "?";
    for (const Field& f : fields) {
        names += ", " + std::string(f.name);
        marks += ", ?";
    }
    return "INSERT OR IGNORE INTO reports (" + names + ", extra) VALUES (" + marks + ", ?)";
}

}  // namespace

Store::Store(const std::filesystem::path& file) : file_(file) {
    // NOMUTEX leaves the connection without a lock of its own, so calls from several threads rely
    // on mutex_ in add.
    if (sqlite3_open_v2(file.c_str(), &db_,
                        SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX,
                        nullptr) != SQLITE_OK)
        fail("open");
    // A second process on the file (dlaunch-publish health) waits for a lock rather than fail.
    sqlite3_busy_timeout(db_, 5000);
    exec(settings, "open");
    exec(std::string(schema).c_str(), "create the reports table in");
    // Must come before the insert is prepared: SQLite refuses to prepare a statement that names a
    // column the table lacks.
    add_missing_columns();
    const std::string sql = insert_sql();
    if (sqlite3_prepare_v3(db_, sql.c_str(), -1, SQLITE_PREPARE_PERSISTENT, &insert_, nullptr) !=
        SQLITE_OK)
        fail("prepare the insert into");
}

Store::~Store() {
    // The statement goes first, since sqlite3_close refuses to close a connection that still has
    // one.
    sqlite3_finalize(insert_);
    sqlite3_close(db_);
}

void Store::fail(const char* what) {
    // Copied into a string because the message belongs to the connection, which may be closed just
    // below.
    const std::string why = db_ ? sqlite3_errmsg(db_) : "out of memory";
    // insert_ is set last in the constructor, so null means construction is unfinished. A failure
    // in add finds it set and leaves the connection open for the next batch.
    if (insert_ == nullptr && db_) {
        // Thrown from the constructor: the destructor will not run.
        sqlite3_close(db_);
        db_ = nullptr;
    }
    throw std::runtime_error("Failed to " + std::string(what) + " '" + file_.string() +
                             "': " + why);
}

void Store::add_missing_columns() {
    std::set<std::string> have;
    sqlite3_stmt* info = nullptr;
    if (sqlite3_prepare_v2(db_, "PRAGMA table_info(reports)", -1, &info, nullptr) != SQLITE_OK)
        fail("read the columns of");
    while (sqlite3_step(info) == SQLITE_ROW)
        have.insert(reinterpret_cast<const char*>(sqlite3_column_text(info, 1)));
    sqlite3_finalize(info);
    for (const Field& f : fields) {
        if (have.contains(std::string(f.name))) continue;
        // Kind::counts becomes TEXT like Kind::text, as value_of delivers it as dumped JSON.
        const bool number = f.kind == Kind::integer || f.kind == Kind::boolean;
        const std::string sql = "ALTER TABLE reports ADD COLUMN " + std::string(f.name) +
                                (number ? " INTEGER" : " TEXT");
        exec(sql.c_str(), "add a column to the reports table in");
    }
}

void Store::exec(const char* sql, const char* what) {
    if (sqlite3_exec(db_, sql, nullptr, nullptr, nullptr) != SQLITE_OK) fail(what);
}

size_t Store::add(const std::vector<Row>& rows, int64_t received) {
    std::lock_guard<std::mutex> lock(mutex_);
    // IMMEDIATE takes the write lock here, so a wait for another writer happens before the first
    // insert. It stands outside the try because a failed BEGIN leaves no transaction to roll back.
    exec("BEGIN IMMEDIATE", "begin a transaction on");
    size_t added = 0;
    try {
        for (const Row& row : rows) {
            sqlite3_reset(insert_);
            // A reset keeps the old bindings. Null values are not bound below, so without this
            // they would take the previous row's value.
            sqlite3_clear_bindings(insert_);
            int at = 1;
            sqlite3_bind_int64(insert_, at++, received);
            for (const Value& v : row.values) {
                if (const auto* n = std::get_if<int64_t>(&v)) {
                    sqlite3_bind_int64(insert_, at, *n);
                } else if (const auto* s = std::get_if<std::string>(&v)) {
                    // SQLITE_STATIC makes SQLite use the row's own memory without a copy, so the
                    // row must stay unchanged until the step is done.
                    sqlite3_bind_text(insert_, at, s->data(), static_cast<int>(s->size()),
                                      SQLITE_STATIC);
                }
                // Advances for a null as well, so that later values stay under their own columns.
                ++at;
            }
            sqlite3_bind_text(insert_, at, row.extra.data(), static_cast<int>(row.extra.size()),
                              SQLITE_STATIC);
            if (sqlite3_step(insert_) != SQLITE_DONE) fail("store a report in");
            // 1 for an inserted row, 0 for one that OR IGNORE skipped: three rows with one stored
            // before add up to 2.
            added += static_cast<size_t>(sqlite3_changes(db_));
        }
        sqlite3_reset(insert_);
        exec("COMMIT", "commit reports to");
    } catch (...) {
        // A failed COMMIT also lands here and may leave the transaction open, which would make the
        // next BEGIN fail. The exception already holds its message, so the rollback cannot
        // overwrite the reason.
        sqlite3_reset(insert_);
        sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
        throw;
    }
    return added;
}

}  // namespace dlaunch::reports
