// The local request store on a real SQLite file in a temporary directory.
#include <gtest/gtest.h>

#include <sqlite3.h>

#include <atomic>
#include <filesystem>
#include <set>
#include <sstream>
#include <thread>

#include "RequestDatabase/register_db_local.hpp"
#include "RequestDatabase/wal_keeper.hpp"
#include "support/expect_message.hpp"
#include "support/process.hpp"
#include "utils/uuid1.hpp"

namespace krl {
namespace {

namespace json = boost::json;
using test::expect_message;

// Values of one request as the intake hands them over.
struct Request {
    // The apostrophes in the last name and the company check that text containing SQL quote
    // characters is stored and returned unchanged.
    json::value first = "Ada", last = "O'Neill", company = "Acme's", email = "ada@example.com";
    json::value photo = nullptr, signature = nullptr;
    // The order is first, last, company, email, photo, signature, the order VisitorRequestValues
    // takes them.
    VisitorRequestValues values() const { return {first, last, company, email, photo, signature}; }
};

class LocalStore : public ::testing::Test {
protected:
    // Each call builds a new store over the same file, and each construction writes its messages
    // to printed_. The limit is passed as text, so a value that is not a number can be tested.
    std::unique_ptr<RegisterDataBaseLocal> open(const std::string& limit = "3") {
        return std::make_unique<RegisterDataBaseLocal>(limit, uuids_, printed_, path());
    }
    std::string path() const { return dir_.file("localDatabase.db"); }

    // Runs SQL on the file through a connection of its own.
    void sql(const std::string& statement) const {
        // This separate connection sees the file as another process would.
        sqlite3* db = nullptr;
        ASSERT_EQ(sqlite3_open(path().c_str(), &db), SQLITE_OK);
        char* error = nullptr;
        const int rc = sqlite3_exec(db, statement.c_str(), nullptr, nullptr, &error);
        // The error text is copied before sqlite3_free releases it, and the assertion comes after
        // sqlite3_close, so a failure does not leave the connection open.
        const std::string message = error ? error : "";
        sqlite3_free(error);
        sqlite3_close(db);
        ASSERT_EQ(rc, SQLITE_OK) << message;
    }
    // Stored uids, oldest first.
    std::vector<std::int64_t> uids() {
        std::vector<std::int64_t> out;
        // The list comes newest first with uid in column 0, so reversing it gives oldest first.
        for (const auto& row : open()->get_visitor_requests()) out.push_back(row.as_array()[0].as_int64());
        std::reverse(out.begin(), out.end());
        return out;
    }
    // Old requests with timestamps 1000000001, 1000000002, ... and uids 1, 2, ...
    void seed(int count) {
        // open() runs first so the store creates the table before the raw inserts. The timestamp
        // string "100000000" plus i gives 1000000001 through 1000000009 only for i up to 9, and
        // the seeds here stay at 6 or below.
        open();
        for (int i = 1; i <= count; ++i)
            sql("INSERT INTO register VALUES (" + std::to_string(i) + ", 100000000" + std::to_string(i) +
                ", 'Old', 'Request', 'Co', 'old@example.com', NULL, NULL);");
    }

    // Each test gets its own directory, so every test starts without a database file.
    test::TempDir dir_{"krl-localdb"};
    Uuid1Generator uuids_;
    std::ostringstream printed_;
};

TEST_F(LocalStore, PrintsWhetherTheFileExistedAndTheLibraryVersion) {
    // The first open creates the file and the second finds it, so the output shows both messages.
    open();
    open();
    const std::string printed = printed_.str();
    // Position 0 means the not-found message starts the output; the found message must come later.
    EXPECT_EQ(printed.find("db_path not found: " + path() + "\nSQLite version 3."), 0u) << printed;
    EXPECT_NE(printed.find("db_path found: " + path() + "\nSQLite version 3."), std::string::npos) << printed;
}

TEST_F(LocalStore, AnEmptyStoreListsAsAnEmptyArray) { EXPECT_TRUE(open()->get_visitor_requests().empty()); }

TEST_F(LocalStore, KeepsAtMostOneMoreThanTheLimitDroppingTheOldest) {
    // limit 3: N inserts into an empty table leave min(N, 4) rows.
    auto store = open("3");
    const Request request;
    for (int n = 1; n <= 6; ++n) {
        store->insert_visitor_request(request.values());
        EXPECT_EQ(store->get_visitor_requests().size(), static_cast<std::size_t>(std::min(n, 4))) << n;
    }
}

TEST_F(LocalStore, TheCropRemovesTheRowWithTheSmallestTimestamp) {
    // The seeded rows have timestamps 1000000001 to 1000000004. The new insert has a later
    // timestamp, so the crop removes uid 1.
    seed(4);  // limit 3 + 1 rows
    open("3")->insert_visitor_request(Request{}.values());
    const auto kept = uids();
    ASSERT_EQ(kept.size(), 4u);
    // The first three uids, oldest first, are 2, 3 and 4; the fourth is the new row.
    EXPECT_EQ(std::vector<std::int64_t>(kept.begin(), kept.begin() + 3), (std::vector<std::int64_t>{2, 3, 4}));
}

TEST_F(LocalStore, ALoweredLimitRemovesOneRowPerInsertOnly) {
    // Six rows are far above limit 2, yet one insert adds a row and removes one, so the count
    // stays at six.
    seed(6);
    open("2")->insert_visitor_request(Request{}.values());
    EXPECT_EQ(uids().size(), 6u);
}

TEST_F(LocalStore, LookupGivesEightMembersWithUidAsNumberAndTimestampAsText) {
    Request request;
    request.photo = json::string(120, 'A');
    request.signature = "";
    auto store = open();
    const std::string rid = store->insert_visitor_request(request.values());
    const std::string uid = rid.substr(0, rid.find('-'));
    // At most 18 digits, so the uid fits a signed 64-bit integer and comes back as a number.
    EXPECT_LE(uid.size(), 18u);

    const json::object found = store->get_visitor_request(rid);
    std::vector<std::string> names;
    for (const auto& member : found) names.emplace_back(member.key());
    EXPECT_EQ(names, (std::vector<std::string>{"uid", "timestamp", "firstName", "lastName", "company", "email",
                                               "photo", "signature"}));
    // Unlike the cloud store, here uid is a JSON number and timestamp is text.
    EXPECT_EQ(found.at("uid").as_int64(), std::stoll(uid));
    EXPECT_EQ(found.at("timestamp").as_string(), rid.substr(rid.find('-') + 1));
    EXPECT_EQ(found.at("lastName").as_string(), "O'Neill");
    EXPECT_EQ(found.at("company").as_string(), "Acme's");
    EXPECT_EQ(found.at("photo").as_string(), request.photo.as_string());
    EXPECT_EQ(found.at("signature").as_string(), "");  // empty text stays text

    // Only the part before the first hyphen counts.
    EXPECT_EQ(store->get_visitor_request(uid + "-anything-else"), found);
    // The uid alone, without any hyphen, finds the same row.
    EXPECT_EQ(store->get_visitor_request(uid), found);
}

TEST_F(LocalStore, ARequestWithoutPhotoOrSignatureHoldsNull) {
    auto store = open();
    const std::string rid = store->insert_visitor_request(Request{}.values());
    const json::object found = store->get_visitor_request(rid);
    EXPECT_TRUE(found.at("photo").is_null());
    EXPECT_TRUE(found.at("signature").is_null());
}

TEST_F(LocalStore, ALookupThatMatchesNothingFails) {
    auto store = open();
    // A uid that is not a number fails in the same way as one that matches no row.
    EXPECT_THROW(store->get_visitor_request("123456789-1700000000"), std::runtime_error);
    EXPECT_THROW(store->get_visitor_request("1 OR 1=1-1700000000"), std::runtime_error);
}

TEST_F(LocalStore, TheListGivesArraysOfEightColumnsNewestFirst) {
    seed(2);
    // Limit 10 leaves room for all three rows, so nothing is cropped.
    auto store = open("10");
    const std::string rid = store->insert_visitor_request(Request{}.values());
    const json::array rows = store->get_visitor_requests();
    ASSERT_EQ(rows.size(), 3u);
    const json::array& newest = rows[0].as_array();
    ASSERT_EQ(newest.size(), 8u);
    // Columns 0 and 1 rebuild the rid, which shows that the newest row comes first.
    EXPECT_EQ(std::to_string(newest[0].as_int64()) + "-" + std::string(newest[1].as_string()), rid);
    EXPECT_EQ(newest[3].as_string(), "O'Neill");
    EXPECT_TRUE(newest[6].is_null());
    // After the new row come the seeded rows, uid 2 then uid 1, in descending timestamp order.
    EXPECT_EQ(rows[1].as_array()[0].as_int64(), 2);
    EXPECT_EQ(rows[2].as_array()[0].as_int64(), 1);
}

TEST_F(LocalStore, AFailedInsertLosesNoStoredRequest) {
    seed(4);
    // The trigger aborts any insert whose first name is Refused.
    sql("CREATE TRIGGER refuse BEFORE INSERT ON register WHEN NEW.firstName = 'Refused' "
        "BEGIN SELECT RAISE(ABORT, 'refused by test'); END;");
    Request refused;
    refused.first = "Refused";
    auto store = open("3");
    EXPECT_THROW(store->insert_visitor_request(refused.values()), SqliteError);
    // Four seeded rows with limit 3 would lose uid 1 to the crop. All four remain, so the crop and
    // the failed insert were undone together.
    EXPECT_EQ(uids(), (std::vector<std::int64_t>{1, 2, 3, 4}));
    // The connection is usable afterwards.
    store->insert_visitor_request(Request{}.values());
    EXPECT_EQ(uids().size(), 4u);
}

TEST_F(LocalStore, RefusesNamesThatAreNotText) {
    auto store = open();
    Request request;
    // A number as first name is refused with the first-name message; a null last name then gets
    // the last-name message.
    request.first = 5;
    expect_message<std::runtime_error>([&] { store->insert_visitor_request(request.values()); },
                                       "Visitor Requests must have a first name");
    request.first = "Ada";
    request.last = nullptr;
    expect_message<std::runtime_error>([&] { store->insert_visitor_request(request.values()); },
                                       "Visitor Requests must have a last name");
    // Neither refused insert stored anything.
    EXPECT_TRUE(store->get_visitor_requests().empty());
}

TEST_F(LocalStore, ALimitThatIsNoNumberFailsInsertsButNotReads) {
    seed(1);
    auto store = open("ten");
    // A limit that is not a number stops inserts, because the crop needs the limit.
    expect_message<std::runtime_error>([&] { store->insert_visitor_request(Request{}.values()); },
                                       "max_entries must be a number");
    EXPECT_EQ(store->get_visitor_requests().size(), 1u);
    // "1-1" finds uid 1 although its timestamp is 1000000001, since only the part before the
    // hyphen is used.
    EXPECT_EQ(store->get_visitor_request("1-1").at("uid").as_int64(), 1);
}

TEST_F(LocalStore, AFileThatCannotBeOpenedFailsAtTableCreation) {
    // The directory does not exist, so opening fails and the constructor throws SqliteError.
    EXPECT_THROW(RegisterDataBaseLocal("3", uuids_, printed_, dir_.file("missing/dir/db.sqlite")), SqliteError);
    // The not-found message is still printed before the failure.
    EXPECT_NE(printed_.str().find("db_path not found: "), std::string::npos);
    EXPECT_NE(printed_.str().find("Unable to open the request database"), std::string::npos);
}

TEST_F(LocalStore, ConcurrentInsertsLoseNothingAndKeepTheLimit) {
    open("5");
    // Eight threads insert twelve requests each, and every insert opens its own store and
    // connection. With limit 5, no more than six rows should ever be present.
    constexpr int kThreads = 8;
    constexpr int kEach = 12;
    std::vector<std::vector<std::string>> ids(kThreads);
    std::vector<std::string> failures(kThreads);
    std::vector<std::thread> threads;
    Request request;
    request.photo = json::string(20000, 'B');
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            // Each thread writes to its own stream, so the threads never share printed_.
            std::ostringstream quiet;
            try {
                for (int i = 0; i < kEach; ++i) {
                    RegisterDataBaseLocal store("5", uuids_, quiet, path());
                    ids[t].push_back(store.insert_visitor_request(request.values()));
                }
            } catch (const std::exception& e) {
                // An exception that escapes a thread function calls std::terminate, so the failure
                // is kept as text and checked after the join.
                failures[t] = e.what();
            }
        });
    }
    // A reader of its own watches the row count while the writers run.
    std::atomic<bool> done{false};
    std::atomic<long long> most_rows{0};
    std::thread watcher([&] {
        sqlite3* db = nullptr;
        if (sqlite3_open(path().c_str(), &db) != SQLITE_OK) return;
        // A 10-second busy timeout makes the reader wait on the writers' locks instead of failing
        // at once with SQLITE_BUSY.
        sqlite3_busy_timeout(db, 10000);
        while (!done) {
            sqlite3_stmt* count = nullptr;
            if (sqlite3_prepare_v2(db, "SELECT COUNT(uid) FROM register;", -1, &count, nullptr) == SQLITE_OK &&
                sqlite3_step(count) == SQLITE_ROW)
                most_rows = std::max<long long>(most_rows, sqlite3_column_int64(count, 0));
            sqlite3_finalize(count);
        }
        sqlite3_close(db);
    });
    for (auto& thread : threads) thread.join();
    // done is set only after every writer has joined, so the watcher observes the whole run.
    done = true;
    watcher.join();
    // No count seen at any moment exceeded the limit plus one.
    EXPECT_LE(most_rows.load(), 6);
    std::set<std::string> distinct;
    for (int t = 0; t < kThreads; ++t) {
        EXPECT_EQ(failures[t], "") << t;
        distinct.insert(ids[t].begin(), ids[t].end());
    }
    // 8 × 12 = 96 distinct rids: the generator shared by all threads produced no duplicate.
    EXPECT_EQ(distinct.size(), static_cast<std::size_t>(kThreads * kEach));
    EXPECT_EQ(uids().size(), 6u);
}

TEST_F(LocalStore, TheListAndTheCropReadInTimestampOrderWithoutSorting) {
    // A sort would copy every row, photos and all, before the first came out.
    open();
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(path().c_str(), &db), SQLITE_OK);
    // These are the two statements checked, one in descending and one in ascending timestamp
    // order.
    for (const char* statement : {"SELECT * FROM register ORDER BY timestamp DESC;",
                                  "SELECT uid FROM register ORDER BY timestamp ASC LIMIT 1;"}) {
        std::string plan;
        sqlite3_stmt* explain = nullptr;
        ASSERT_EQ(sqlite3_prepare_v2(db, (std::string("EXPLAIN QUERY PLAN ") + statement).c_str(), -1, &explain,
                                     nullptr),
                  SQLITE_OK);
        while (sqlite3_step(explain) == SQLITE_ROW)
            plan += reinterpret_cast<const char*>(sqlite3_column_text(explain, 3)) + std::string("; ");
        sqlite3_finalize(explain);
        EXPECT_NE(plan.find("USING INDEX"), std::string::npos) << statement << " " << plan;
        // A temporary B-tree in the plan would mean a separate sort step.
        EXPECT_EQ(plan.find("TEMP B-TREE"), std::string::npos) << statement << " " << plan;
    }
    sqlite3_close(db);
}

TEST_F(LocalStore, AKeeperBoundsTheLogAndLeavesEveryRequestInTheFile) {
    namespace fs = std::filesystem;
    Request request;
    request.photo = json::string(900000, 'P');
    constexpr int kInserts = 30;  // 27 MB through the log, past the keeper's 16 MB mark
    std::uintmax_t largest_log = 0;
    {
        // The keeper lives in this scope, and the checks after the scope see the file as it is
        // once the keeper is gone.
        WalKeeper keeper;
        for (int i = 0; i < kInserts; ++i) {
            // Each insert opens a fresh store that uses the keeper, and the limit of 100 keeps all
            // 30 rows.
            RegisterDataBaseLocal store("100", uuids_, printed_, path(), &keeper);
            store.insert_visitor_request(request.values());
            // The keeper must report idle within the given bound before the log is measured; the
            // ASSERT stops the test if it does not.
            ASSERT_TRUE(keeper.idle(10000));
            // The largest -wal size seen across all the inserts is kept.
            largest_log = std::max(largest_log, fs::file_size(path() + "-wal"));
        }
        // The request connections closed without copying the log: the keeper's
        // connection keeps it, and only reaching the mark made it copy.
        EXPECT_TRUE(fs::exists(path() + "-wal"));
    }
    // The allowed slack is 4 × 1024 × 1024 = 4194304 bytes past the mark, which is more than one
    // 900000-character insert.
    EXPECT_LT(largest_log, static_cast<std::uintmax_t>(WalKeeper::kCheckpointBytes) + 4 * 1024 * 1024);
    // Closing the keeper copied the rest: the file alone holds every request.
    EXPECT_FALSE(fs::exists(path() + "-wal"));
    // All 30 requests are read back from the file, with no log file present.
    EXPECT_EQ(open("100")->get_visitor_requests().size(), static_cast<std::size_t>(kInserts));
}

}  // namespace
}  // namespace krl
