#pragma once
// RegisterDataBaseLocal: the local request store, the table `register` in
// the SQLite file "localDatabase.db" of the working directory, holding only
// the most recent requests. One object serves one API request.
//
// Failures (all internal errors): "Visitor Requests must have a first name"
// / "... a last name" when a name is not text; "max_entries must be a
// number" on insert when the limit is no whole number; a lookup that matches
// no row; SqliteError for anything SQLite refuses.
//
// Sound behaviour beyond the plain two-step form: the crop and the insert run
// in one write transaction. A failed insert therefore rolls the crop back (no
// stored request is lost), and concurrent inserts run one after another, so
// each crop sees the rows the one before it left and the table stays within
// its limit (at most limit + 1 rows). The file uses write-ahead logging
// (localDatabase.db-wal and -shm beside it while in use); with a WalKeeper the
// log is copied into the file off the request's thread (wal_keeper.hpp).
#include <iosfwd>
#include <optional>
#include <string>

#include "RequestDatabase/base_db.hpp"
#include "RequestDatabase/request_store.hpp"

namespace krl {

class Uuid1Generator;
class WalKeeper;

class RegisterDataBaseLocal : public BaseDB, public RequestStore {
public:
    static constexpr const char* kFileName = "localDatabase.db";

    // `max_entries` is the RequestDatabase max_records text; it is read as a
    // whole number when an insert crops the table. `path` defaults to the
    // file name in the working directory. `keeper`: the process's WalKeeper,
    // or null (this connection then copies the log itself).
    RegisterDataBaseLocal(std::string max_entries, Uuid1Generator& uuids, std::ostream& out,
                          const std::string& path = kFileName, WalKeeper* keeper = nullptr);

    void create_register_table();
    // Removes the oldest row when the table holds more than `max_entries` rows.
    void crop_database(const std::string& max_entries);

    std::string insert_visitor_request(const VisitorRequestValues& request) override;
    boost::json::object get_visitor_request(std::string_view request_id) override;
    boost::json::array get_visitor_requests(int offset = 0, int count = 10) override;
    std::string generate_request_uid() override;

private:
    std::string max_entries_;
    Uuid1Generator& uuids_;
    // Commit hook with a keeper: hands it the log's size.
    static int on_wal_commit(void* self, sqlite3* db, const char* name, int frames);

    WalKeeper* keeper_ = nullptr;
    std::int64_t page_size_ = 4096;
};

}  // namespace krl
