#pragma once
// WalKeeper: keeps the local store's database file open for the life of the
// process and copies its write-ahead log into the file on a thread of its own.
//
// Why: every request opens and closes its own connection. When the last
// connection to a database in WAL mode closes, SQLite copies the whole log
// into the file, syncs both and deletes the log, and a commit that grows the
// log past 1000 pages does the copy there and then: megabytes of photos
// written twice on the request's own thread. With the keeper's connection
// open, no request's connection is the last one; the request connections do
// not copy the log themselves (their commit hook tells the keeper the log's
// size instead, see RegisterDataBaseLocal) and the keeper runs a passive
// checkpoint, which never blocks readers or writers, once the log holds
// kCheckpointBytes. Not after every commit: the first commit into a fully
// copied log starts it anew and syncs it and its folder (about 10 ms here),
// so that cost comes once per kCheckpointBytes, not with every request.
// What a commit wrote is as safe as before (synchronous=NORMAL); closing the
// keeper copies the rest.
//
// Thread-safe. When the keeper cannot open the file, request connections are
// the last ones again and their close copies the log, as without a keeper.
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>

#include "RequestDatabase/sqlite_handles.hpp"

namespace krl {

class WalKeeper {
public:
    WalKeeper();  // the thread starts at the first keep()
    ~WalKeeper();  // stops the thread; closing its connection copies the rest of the log
    WalKeeper(const WalKeeper&) = delete;
    WalKeeper& operator=(const WalKeeper&) = delete;

    // Keeps the database at `path` open (the file a request store has just
    // opened). When the file at `path` is another one than the kept file (it
    // was replaced), the keeper moves to the new one.
    void keep(const std::string& path);
    static constexpr long long kCheckpointBytes = 16LL * 1024 * 1024;

    // A commit went into the kept file, whose log now holds `log_bytes`:
    // checkpoint soon when that is kCheckpointBytes or more.
    void committed(long long log_bytes);
    // Waits (at most `timeout_ms`) until no checkpoint is pending; for tests.
    bool idle(int timeout_ms);

private:
    void run();
    // Opens `path` when it is not the open file; under no lock (the thread's own).
    void reopen(const std::string& path, unsigned long long inode);

    std::mutex mutex_;
    std::condition_variable wake_;
    std::condition_variable done_;
    std::string want_path_;
    unsigned long long want_inode_ = 0;
    bool pending_ = false;
    bool busy_ = false;
    bool stopping_ = false;
    unsigned long long kept_inode_ = 0;  // open_inode_ as last published under the lock
    // Touched on the keeper's thread only.
    SqliteConnection db_;
    unsigned long long open_inode_ = 0;
    std::thread thread_;
};

}  // namespace krl
