#pragma once
// BaseDB: one connection to an SQLite database file, for one request. Every
// value a statement carries is bound as a parameter, never written into the
// statement's text. Outside a transaction each statement commits by itself;
// inside a WriteTransaction they commit together.
//
// Failures: SqliteError (an internal error) with SQLite's own message, for a
// statement that fails and for any statement run without a connection (when
// opening the file failed, construction printed why and left none).
// Concurrency: one object per thread; SQLite's file locks order the writers
// of several connections, each waiting up to kBusyTimeoutMs for the lock.
#include <cstdint>
#include <functional>
#include <ostream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <boost/json/array.hpp>

#include "RequestDatabase/sqlite_handles.hpp"

namespace krl {

class SqliteError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// A bound value: SQL NULL, an integer, or text (not copied; it must outlive the call).
using SqlValue = std::variant<std::nullptr_t, std::int64_t, std::string_view>;

class BaseDB {
public:
    // How long a writer waits for another connection's lock before failing.
    static constexpr int kBusyTimeoutMs = 10'000;

    // Prints whether a file exists at `db_path`, opens (or creates) it and
    // prints SQLite's version; when opening fails, prints the error instead.
    explicit BaseDB(const std::string& db_path, std::ostream& out);
    virtual ~BaseDB() = default;
    BaseDB(const BaseDB&) = delete;
    BaseDB& operator=(const BaseDB&) = delete;

    bool connected() const { return db_ != nullptr; }

    // Each runs one statement with its values bound.
    void create(std::string_view sql);
    void insert(std::string_view sql, const std::vector<SqlValue>& values);
    void delete_rows(std::string_view sql, const std::vector<SqlValue>& values);
    // Every result row as an array of its column values: integers, doubles,
    // text and NULL as JSON integers, doubles, strings and null, made in
    // `storage` (each text copied once, from SQLite's buffer into its string).
    boost::json::array select(std::string_view sql, const std::vector<SqlValue>& values = {},
                              const boost::json::storage_ptr& storage = {});

    // Takes the database's write lock at once (BEGIN IMMEDIATE), so writers
    // run one after another; rolls back unless commit() was called.
    class WriteTransaction {
    public:
        explicit WriteTransaction(BaseDB& db);
        ~WriteTransaction();
        WriteTransaction(const WriteTransaction&) = delete;
        WriteTransaction& operator=(const WriteTransaction&) = delete;
        void commit();

    private:
        BaseDB& db_;
        bool open_ = true;
    };

protected:
    sqlite3* connection() const { return db_.get(); }

private:
    // Runs one statement to its end; each result row, if any, goes to `on_row`.
    void run(std::string_view sql, const std::vector<SqlValue>& values,
             const std::function<void(sqlite3_stmt*)>& on_row = {});
    SqliteStatement prepare(std::string_view sql, const std::vector<SqlValue>& values);
    [[noreturn]] void fail(std::string_view what) const;

    std::string path_;
    SqliteConnection db_;
};

}  // namespace krl
