/*
 * Deleters that let unique_ptr close a SQLite connection or finalize a statement when its owner
 * goes out of scope.
 */
#pragma once
// RAII owners for SQLite's C handles.
#include <memory>

#include <sqlite3.h>

namespace krl {

struct SqliteCloser {
    void operator()(sqlite3* db) const noexcept { sqlite3_close_v2(db); }
};
struct SqliteFinalizer {
    void operator()(sqlite3_stmt* statement) const noexcept { sqlite3_finalize(statement); }
};

using SqliteConnection = std::unique_ptr<sqlite3, SqliteCloser>;
using SqliteStatement = std::unique_ptr<sqlite3_stmt, SqliteFinalizer>;

}  // namespace krl
