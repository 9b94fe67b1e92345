#include "RequestDatabase/wal_keeper.hpp"

#include <sys/stat.h>

#include <chrono>

namespace krl {

WalKeeper::WalKeeper() = default;

WalKeeper::~WalKeeper() {
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    wake_.notify_all();
    if (thread_.joinable()) thread_.join();
}

void WalKeeper::keep(const std::string& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return;
    {
        std::lock_guard lock(mutex_);
        if (want_inode_ == st.st_ino && want_path_ == path) return;
        want_path_ = path;
        want_inode_ = st.st_ino;
        // Started at the first use: a cloud-only process never has the thread.
        if (!thread_.joinable()) thread_ = std::thread([this] { run(); });
    }
    wake_.notify_all();
}

void WalKeeper::committed(long long log_bytes) {
    if (log_bytes < kCheckpointBytes) return;
    {
        std::lock_guard lock(mutex_);
        pending_ = true;
    }
    wake_.notify_all();
}

bool WalKeeper::idle(int timeout_ms) {
    std::unique_lock lock(mutex_);
    return done_.wait_for(lock, std::chrono::milliseconds(timeout_ms), [this] {
        return !pending_ && !busy_ && kept_inode_ == want_inode_;
    });
}

void WalKeeper::reopen(const std::string& path, unsigned long long inode) {
    db_.reset();
    open_inode_ = 0;
    sqlite3* raw = nullptr;
    const int rc = sqlite3_open_v2(path.c_str(), &raw, SQLITE_OPEN_READWRITE, nullptr);
    SqliteConnection db(raw);
    if (rc != SQLITE_OK) return;  // request connections then copy the log when they close
    sqlite3_busy_timeout(db.get(), 1000);
    // A first read opens the log and takes the shared lock that tells every
    // other connection it is not the last one.
    if (sqlite3_exec(db.get(), "SELECT count(*) FROM sqlite_schema;", nullptr, nullptr, nullptr) != SQLITE_OK) return;
    db_ = std::move(db);
    open_inode_ = inode;
}

void WalKeeper::run() {
    std::unique_lock lock(mutex_);
    for (;;) {
        wake_.wait(lock, [this] { return stopping_ || pending_ || want_inode_ != open_inode_; });
        if (stopping_) break;
        busy_ = true;
        const std::string path = want_path_;
        const unsigned long long inode = want_inode_;
        const bool checkpoint = pending_;
        pending_ = false;
        lock.unlock();
        if (inode != open_inode_) reopen(path, inode);
        // Passive: copies what no reader still needs, never waits for a lock.
        if (checkpoint && db_)
            sqlite3_wal_checkpoint_v2(db_.get(), nullptr, SQLITE_CHECKPOINT_PASSIVE, nullptr, nullptr);
        lock.lock();
        busy_ = false;
        kept_inode_ = open_inode_;
        if (open_inode_ != inode && want_inode_ == inode) {
            // Could not open it: try again at the next keep().
            want_inode_ = 0;
            want_path_.clear();
        }
        done_.notify_all();
    }
    lock.unlock();
    db_.reset();
}

}  // namespace krl
