/*
 * Wraps one SQLite connection so each statement is prepared, has its values bound as parameters
 * and is stepped to its end in run(), which the public create, insert, delete_rows and select all
 * go through. When opening fails the connection stays empty, and every later statement throws
 * SqliteError. fail() builds the error from the connection's last message. WriteTransaction
 * brackets several statements with BEGIN IMMEDIATE and COMMIT, and rolls back when destroyed
 * uncommitted.
 */
#include "RequestDatabase/base_db.hpp"

#include <sys/stat.h>

#include <boost/json/value.hpp>

namespace krl {

namespace json = boost::json;

BaseDB::BaseDB(const std::string& db_path, std::ostream& out) : path_(db_path) {
    struct stat st {};
    const bool found = ::stat(db_path.c_str(), &st) == 0;
    out << ((found ? "db_path found: " : "db_path not found: ") + db_path + "\n") << std::flush;

    sqlite3* raw = nullptr;
    const int rc = sqlite3_open_v2(db_path.c_str(), &raw, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr);
    SqliteConnection db(raw);  // closes a handle that failed to open, too
    if (rc != SQLITE_OK) {
        // A failed open can still leave a handle, whose own message is more specific than the
        // generic text for the code.
        const std::string reason = raw ? sqlite3_errmsg(raw) : sqlite3_errstr(rc);
        out << ("Unable to open the request database " + db_path + ": " + reason + "\n") << std::flush;
        return;
    }
    // Without a busy timeout a statement meeting another connection's lock would fail at once
    // instead of retrying for up to 10 seconds.
    sqlite3_busy_timeout(db.get(), kBusyTimeoutMs);
    sqlite3_extended_result_codes(db.get(), 1);
    // db_ is set only after a successful open, so connected() stays false on failure and prepare()
    // refuses every statement.
    db_ = std::move(db);
    out << (std::string("SQLite version ") + sqlite3_libversion() + "\n") << std::flush;
}

// Reads the connection's last error, so it must be called right after the failing SQLite call,
// before another call replaces that message.
void BaseDB::fail(std::string_view what) const {
    std::string message(what);
    message += ": ";
    message += db_ ? sqlite3_errmsg(db_.get()) : "no database connection";
    // SQLite opens a file it may not write read-only, and then says only
    // "unable to open database file" (its log needs the folder) or "attempt
    // to write a readonly database".
    if (db_ && sqlite3_db_readonly(db_.get(), "main") == 1)
        message += " (the database file or its folder is read-only: " + path_ + ")";
    throw SqliteError(message);
}

SqliteStatement BaseDB::prepare(std::string_view sql, const std::vector<SqlValue>& values) {
    if (!db_) throw SqliteError("Request database: no database connection");
    sqlite3_stmt* raw = nullptr;
    // Passing the length lets a string_view that is not null-terminated serve as the statement
    // text.
    if (sqlite3_prepare_v2(db_.get(), sql.data(), static_cast<int>(sql.size()), &raw, nullptr) != SQLITE_OK)
        fail("Request database statement refused");
    SqliteStatement statement(raw);
    for (std::size_t i = 0; i < values.size(); ++i) {
        // SQLite numbers parameters from 1, so values[0] fills ?1.
        const int index = static_cast<int>(i) + 1;
        int rc = SQLITE_OK;
        if (const auto* n = std::get_if<std::int64_t>(&values[i])) {
            rc = sqlite3_bind_int64(raw, index, *n);
        } else if (const auto* text = std::get_if<std::string_view>(&values[i])) {
            // SQLITE_STATIC makes SQLite keep the pointer rather than a copy, so the text must
            // stay alive until the statement is finished inside run().
            rc = sqlite3_bind_text64(raw, index, text->data(), text->size(), SQLITE_STATIC, SQLITE_UTF8);
        } else {
            rc = sqlite3_bind_null(raw, index);
        }
        // A value with no matching parameter, such as a third value for two placeholders, fails
        // here with SQLITE_RANGE.
        if (rc != SQLITE_OK) fail("Request database value refused");
    }
    return statement;
}

void BaseDB::run(std::string_view sql, const std::vector<SqlValue>& values,
                 const std::function<void(sqlite3_stmt*)>& on_row) {
    SqliteStatement statement = prepare(sql, values);
    for (;;) {
        // A statement that yields no rows, such as an INSERT, returns SQLITE_DONE on its first
        // step.
        const int rc = sqlite3_step(statement.get());
        if (rc == SQLITE_DONE) return;
        // Any other code, including SQLITE_BUSY once the busy timeout has run out, throws.
        if (rc != SQLITE_ROW) fail("Request database failure");
        if (on_row) on_row(statement.get());
    }
}

// These three differ only in name: each runs its statement and ignores any result rows.
void BaseDB::create(std::string_view sql) { run(sql, {}); }

void BaseDB::insert(std::string_view sql, const std::vector<SqlValue>& values) { run(sql, values); }

void BaseDB::delete_rows(std::string_view sql, const std::vector<SqlValue>& values) { run(sql, values); }

// For example, a row holding 1, 2.5, 'a' and NULL becomes [1, 2.5, "a", null].
json::array BaseDB::select(std::string_view sql, const std::vector<SqlValue>& values,
                           const json::storage_ptr& storage) {
    json::array rows(storage);
    run(sql, values, [&rows, &storage](sqlite3_stmt* statement) {
        const int columns = sqlite3_column_count(statement);
        json::array row(storage);
        row.reserve(static_cast<std::size_t>(columns));
        for (int c = 0; c < columns; ++c) {
            switch (sqlite3_column_type(statement, c)) {
                case SQLITE_INTEGER: row.emplace_back(sqlite3_column_int64(statement, c)); break;
                case SQLITE_FLOAT: row.emplace_back(sqlite3_column_double(statement, c)); break;
                case SQLITE_NULL: row.emplace_back(nullptr); break;
                default: {
                    // Text (and any blob) as the text it holds.
                    const auto* data = reinterpret_cast<const char*>(sqlite3_column_text(statement, c));
                    const auto size = static_cast<std::size_t>(sqlite3_column_bytes(statement, c));
                    // SQLite gives a null pointer for a zero-length value, so an empty string is
                    // used then.
                    row.emplace_back(json::string_view(data ? data : "", size));  // in the row's storage
                }
            }
        }
        rows.emplace_back(std::move(row));
    });
    return rows;
}

// If the lock cannot be had within the busy timeout, this throws before the object exists, so no
// rollback follows.
BaseDB::WriteTransaction::WriteTransaction(BaseDB& db) : db_(db) { db_.run("BEGIN IMMEDIATE;", {}); }

BaseDB::WriteTransaction::~WriteTransaction() {
    // sqlite3_exec is used rather than run() so the destructor never throws, and its result is
    // ignored.
    if (open_ && db_.db_) sqlite3_exec(db_.db_.get(), "ROLLBACK;", nullptr, nullptr, nullptr);
}

void BaseDB::WriteTransaction::commit() {
    db_.run("COMMIT;", {});
    // open_ is cleared only after COMMIT succeeds, so a failed COMMIT is still rolled back by the
    // destructor.
    open_ = false;
}

}  // namespace krl
