#include "RequestDatabase/register_db_local.hpp"

#include <charconv>
#include <stdexcept>

#include "RequestDatabase/mapped_storage.hpp"
#include "RequestDatabase/wal_keeper.hpp"
#include "utils/uuid1.hpp"

namespace krl {

namespace json = boost::json;

namespace {

constexpr const char* kCreateTable =
    "CREATE TABLE IF NOT EXISTS register ("
    "uid BIGINT PRIMARY KEY, "
    "timestamp VARCHAR(255), "
    "firstName VARCHAR(255), "
    "lastName VARCHAR(255) NOT NULL, "
    "company VARCHAR(255), "
    "email VARCHAR(255), "
    "photo VARCHAR(1000000), "
    "signature VARCHAR(1000000)"
    ");";

constexpr const char* kCreateTimestampIndex =
    "CREATE INDEX IF NOT EXISTS register_by_timestamp ON register (timestamp);";

constexpr const char* kColumns[] = {"uid", "timestamp", "firstName", "lastName",
                                    "company", "email", "photo", "signature"};

// A whole number in decimal, blanks around it allowed.
std::optional<long long> whole_number(std::string_view text) {
    const auto first = text.find_first_not_of(" \t\r\n");
    if (first == std::string_view::npos) return std::nullopt;
    text = text.substr(first, text.find_last_not_of(" \t\r\n") - first + 1);
    if (!text.empty() && text.front() == '+') text.remove_prefix(1);
    long long value = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return value;
}

SqlValue text_or_null(const json::value& value, std::string_view what) {
    if (value.is_null()) return nullptr;
    return required_text(value, what);
}

}  // namespace

RegisterDataBaseLocal::RegisterDataBaseLocal(std::string max_entries, Uuid1Generator& uuids, std::ostream& out,
                                             const std::string& path, WalKeeper* keeper)
    : BaseDB(path, out), max_entries_(std::move(max_entries)), uuids_(uuids) {
    if (connected()) {
        // Write-ahead logging: a commit appends the new pages instead of
        // copying the old ones to a journal and syncing twice (requests carry
        // megabytes of photos), and readers never wait for a writer. The
        // database stays consistent after a crash or power loss; at worst
        // the last commits before a power loss are undone.
        // Large pages for a new file: a request is a megabyte, which takes 16
        // pages of 64 KB to write and to free instead of 250 of 4 KB. A file
        // that already holds tables keeps its page size.
        select("PRAGMA page_size=65536;");
        select("PRAGMA journal_mode=WAL;");
        select("PRAGMA synchronous=NORMAL;");
    }
    create_register_table();
    if (connected()) {
        // The list and the crop read the table in timestamp order. Without
        // an index SQLite sorts the list in a temporary b-tree, which copies
        // every row, photos and all (tens of megabytes), before the first
        // row comes out. Best effort: a file that cannot be written (it is
        // read-only) works without it, with the sort.
        try {
            create(kCreateTimestampIndex);
        } catch (const SqliteError&) {
            // Left without the index: the statements sort instead.
        }
    }
    if (keeper && connected()) {
        // The keeper copies the log into the file; this connection neither
        // does it on commit (the hook replaces the automatic checkpoint) nor,
        // not being the last one, on close.
        keeper->keep(path);
        keeper_ = keeper;
        page_size_ = select("PRAGMA page_size;").at(0).at(0).as_int64();
        sqlite3_wal_hook(connection(), &RegisterDataBaseLocal::on_wal_commit, this);
    }
}

int RegisterDataBaseLocal::on_wal_commit(void* self, sqlite3* /*db*/, const char* /*name*/, int frames) {
    auto* store = static_cast<RegisterDataBaseLocal*>(self);
    store->keeper_->committed(static_cast<long long>(frames) * store->page_size_);
    return SQLITE_OK;
}

void RegisterDataBaseLocal::create_register_table() { create(kCreateTable); }

void RegisterDataBaseLocal::crop_database(const std::string& max_entries) {
    const auto limit = whole_number(max_entries);
    if (!limit) throw std::runtime_error("max_entries must be a number");
    const json::array count = select("SELECT COUNT(uid) FROM register;");
    if (count.at(0).at(0).as_int64() <= *limit) return;
    const json::array oldest = select("SELECT uid FROM register ORDER BY timestamp ASC LIMIT 1;");
    if (oldest.empty()) return;
    delete_rows("DELETE FROM register WHERE uid = ?;", {oldest[0].at(0).as_int64()});
}

std::string RegisterDataBaseLocal::generate_request_uid() { return local_uid_digits(uuids_.next().upper64()); }

std::string RegisterDataBaseLocal::insert_visitor_request(const VisitorRequestValues& request) {
    if (!request.firstName.is_string()) throw std::runtime_error("Visitor Requests must have a first name");
    if (!request.lastName.is_string()) throw std::runtime_error("Visitor Requests must have a last name");
    const std::vector<SqlValue> texts{
        required_text(request.firstName, "first name"), required_text(request.lastName, "last name"),
        required_text(request.company, "company"),      required_text(request.email, "e-mail address"),
        text_or_null(request.photo, "photo"),           text_or_null(request.signature, "signature")};

    WriteTransaction transaction(*this);
    crop_database(max_entries_);
    const std::string uid = generate_request_uid();
    const std::int64_t timestamp = timestamp_now();
    std::vector<SqlValue> values{static_cast<std::int64_t>(std::stoll(uid)), timestamp};
    values.insert(values.end(), texts.begin(), texts.end());
    insert("INSERT INTO register (uid, timestamp, firstName, lastName, company, email, photo, signature) "
           "VALUES (?, ?, ?, ?, ?, ?, ?, ?);",
           values);
    transaction.commit();
    return make_request_id(uid, timestamp);
}

json::object RegisterDataBaseLocal::get_visitor_request(std::string_view request_id) {
    const std::string_view uid = request_id.substr(0, request_id.find('-'));
    json::array rows = select("SELECT * FROM register WHERE uid = ?;", {uid});
    if (rows.empty()) throw std::runtime_error("Get visitor request failed (no stored request has that uid)");
    json::array& row = rows[0].as_array();
    json::object request;
    for (std::size_t i = 0; i < row.size() && i < std::size(kColumns); ++i)
        request.emplace(kColumns[i], std::move(row[i]));
    return request;
}

json::array RegisterDataBaseLocal::get_visitor_requests(int /*offset*/, int /*count*/) {
    // The rows are read once, in order: a small page cache is enough, and it
    // keeps the heap of the handler thread small (what it takes stays with it).
    select("PRAGMA cache_size=-256;");
    return select("SELECT * FROM register ORDER BY timestamp DESC;", {}, mapped_block_storage());
}

}  // namespace krl
