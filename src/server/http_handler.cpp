/*
 * Turns parsed requests into HTTP replies. GET targets are resolved by lookup_static and served
 * through a process-wide cache of small files. A POST goes from start_POST, which parses the body
 * into counted request memory and prepares the call, to run_POST or finish_POST, which turn the
 * row result or the failure into a JSON reply. Every failure path ends in failure_reply, which
 * maps a message's category word to a status. The send_* helpers share the access-style debug line
 * and the error log format.
 */
#include "server/http_handler.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <unordered_map>

#include <boost/json.hpp>

#include "errors/errors.hpp"
#include "api/handler.hpp"
#include "server/build_event.hpp"
#include "core/logging.hpp"
#include "server/static_files.hpp"
#include "utils/json_text.hpp"

namespace krl {

namespace json = boost::json;

namespace {

// Category words, tried in order; a word counts only when it lies wholly
// within the first 20 characters of the message.
constexpr std::pair<std::string_view, int> kCategories[] = {
    {"BadRequest", 400},          {"Unauthorized", 401},       {"NotFound", 404},
    {"InternalServerError", 500}, {"ServiceUnavailable", 503}, {"GatewayTimeout", 504},
};

// Members whose values never reach the log.
constexpr std::string_view kSecretKeys[] = {"password", "token"};

// Reads a whole regular file; false when it is not one or cannot be read.
// `info` receives the open file's status.
bool read_regular_file(const std::string& path, std::string& out, struct stat& info) {
    // Status is taken with fstat on the open descriptor, so it describes the file actually read
    // even if the path is replaced meanwhile.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    bool ok = ::fstat(fd, &info) == 0 && S_ISREG(info.st_mode);
    if (ok) {
        out.resize(static_cast<std::size_t>(info.st_size));
        std::size_t done = 0;
        while (ok && done < out.size()) {
            const ssize_t n = ::read(fd, out.data() + done, out.size() - done);
            // An interrupted read is retried rather than treated as the end of the file.
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) {
                // A file that shrank while being read leaves out trimmed to the bytes read. get
                // then sees the size mismatch and does not cache it.
                out.resize(done);
                break;
            }
            done += static_cast<std::size_t>(n);
        }
    }
    ::close(fd);
    return ok;
}

// Small static files kept in memory, so a GET of the front end's files costs
// no file system calls. An entry is checked against the file's status (size,
// modification time, inode) at most once a second: a file changed on disk is
// served as changed within a second. Files over kMaxFileSize, and files
// beyond the total, are read for every request.
class StaticFileCache {
public:
    static constexpr std::size_t kMaxFileSize = 256 * 1024;
    static constexpr std::size_t kMaxTotal = 32 * 1024 * 1024;
    static constexpr std::chrono::steady_clock::duration kRecheck = std::chrono::seconds(1);

    // The file's bytes; null when it is not a readable regular file.
    std::shared_ptr<const std::string> get(const std::string& path) {
        // Times are kept as raw steady_clock ticks so they fit in an atomic. The steady clock is
        // unaffected by wall-clock changes.
        const auto now = std::chrono::steady_clock::now().time_since_epoch().count();
        std::shared_ptr<Entry> entry;
        {
            std::shared_lock lock(mutex_);
            const auto it = entries_.find(path);
            // The entry's shared_ptr is copied under the shared lock, so it stays valid after the
            // lock is released even if another thread erases it.
            if (it != entries_.end()) entry = it->second;
        }
        if (entry) {
            // Within a second of the last check the cached bytes are returned without any system
            // call.
            if (now - entry->checked.load(std::memory_order_relaxed) < kRecheck.count()) return entry->bytes;
            struct stat info {};
            // An entry counts as current only when size, inode, device and nanosecond modification
            // time all match.
            if (::stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode) && entry->same_file(info)) {
                // Relaxed order is enough: the timestamp only throttles rechecks and guards no
                // other data.
                entry->checked.store(now, std::memory_order_relaxed);
                return entry->bytes;
            }
        }
        std::string bytes;
        struct stat info {};
        if (!read_regular_file(path, bytes, info)) {
            // A file that vanished or stopped being regular loses its stale entry.
            if (entry) forget(path);
            return nullptr;
        }
        auto shared = std::make_shared<const std::string>(std::move(bytes));
        // Only files of at most 256 KiB whose bytes read match the size from fstat are kept, so a
        // file changing during the read is not cached.
        if (shared->size() <= kMaxFileSize && static_cast<std::size_t>(info.st_size) == shared->size())
            keep(path, shared, info, now);
        return shared;
    }

private:
    struct Entry {
        std::shared_ptr<const std::string> bytes;
        struct timespec modified;
        off_t size;
        ino_t inode;
        dev_t device;
        // Atomic because readers holding only the shared lock may refresh it at the same time.
        std::atomic<std::chrono::steady_clock::rep> checked;

        bool same_file(const struct stat& info) const {
            return info.st_size == size && info.st_ino == inode && info.st_dev == device &&
                   info.st_mtim.tv_sec == modified.tv_sec && info.st_mtim.tv_nsec == modified.tv_nsec;
        }
    };

    void keep(const std::string& path, std::shared_ptr<const std::string> bytes, const struct stat& info,
              std::chrono::steady_clock::rep now) {
        auto entry = std::make_shared<Entry>();
        entry->bytes = std::move(bytes);
        entry->modified = info.st_mtim;
        entry->size = info.st_size;
        entry->inode = info.st_ino;
        entry->device = info.st_dev;
        // The entry is fully built before the exclusive lock is taken, keeping the lock short.
        entry->checked.store(now);
        std::unique_lock lock(mutex_);
        auto it = entries_.find(path);
        if (it != entries_.end()) {
            // An older entry for the path is removed and its size subtracted first, so total_
            // counts each path once.
            total_ -= it->second->bytes->size();
            entries_.erase(it);
        }
        // When the cap would be passed, the new entry is dropped. For example, 31.9 MiB held plus
        // 200 KiB exceeds 32 MiB. The path is then read on every request until room frees up.
        if (total_ + entry->bytes->size() > kMaxTotal) return;
        total_ += entry->bytes->size();
        entries_.emplace(path, std::move(entry));
    }

    void forget(const std::string& path) {
        std::unique_lock lock(mutex_);
        const auto it = entries_.find(path);
        if (it == entries_.end()) return;
        total_ -= it->second->bytes->size();
        entries_.erase(it);
    }

    std::shared_mutex mutex_;
    std::unordered_map<std::string, std::shared_ptr<Entry>> entries_;  // under mutex_
    std::size_t total_ = 0;                                            // under mutex_
};

StaticFileCache& static_file_cache() {
    // A function-local static is built once, thread-safely, on first use and shared by all handler
    // threads.
    static StaticFileCache cache;
    return cache;
}

}  // namespace

int status_for_message(std::string_view message) {
    // Example: "NotFound: no badge" maps to 404. A word starting at character 15, such as
    // "BadRequest", ends past character 20 and is not matched. The first listed word found wins.
    // With no match the result is 0.
    const std::string_view head = message.substr(0, 20);
    for (const auto& [word, status] : kCategories)
        if (head.find(word) != std::string_view::npos) return status;
    return 0;
}

HTTPHandler::HTTPHandler(const AppContext& app, const OperationIndex& operations, std::string client_ip,
                         std::string request_line, RequestMemory* memory)
    : app_(app),
      operations_(operations),
      client_ip_(std::move(client_ip)),
      request_line_(std::move(request_line)),
      memory_(memory) {}

void HTTPHandler::log_message(std::string_view request_line, int status) const {
    // The check runs before the string is built, so non-debug runs skip the concatenation.
    if (!app_.logs.http.enabled(LogLevel::Debug)) return;
    app_.logs.http.debug(client_ip_ + ": " + log_text(request_line) + ", " + std::to_string(status) + ", -");
}

void HTTPHandler::log_error(int status, std::string_view message, std::string_view trace) const {
    app_.logs.http.error(client_ip_ + ": " + std::to_string(status) + ", " + log_text(message), trace);
}

// The reply is an error page, logged at error level. JSON errors use send_json_error.
HttpReply HTTPHandler::send_error(int status, const std::string& message) {
    log_error(status, message);
    log_message(request_line_, status);
    return error_page_reply(status, message);
}

// This sends only the debug line; callers log the failure themselves with whatever detail they
// hold.
HttpReply HTTPHandler::send_json_error(int status, const std::string& message) {
    log_message(request_line_, status);
    return json_error_reply(status, message);
}

HttpReply HTTPHandler::serve_file(const std::string& file, const std::string& content_type) {
    HttpReply reply;
    reply.file_body = static_file_cache().get(file);
    if (!reply.file_body) {
        // A directory or an unreadable file is answered like a missing one.
        return send_error(404, "Resource Not Found");
    }
    reply.status = 200;
    std::string headers;
    headers.reserve(48 + content_type.size());
    headers += "Content-Type: ";
    headers += content_type;
    headers += "\r\nContent-Length: ";
    // Content-Length is taken from the bytes actually served, which may be the cached copy.
    headers += std::to_string(reply.file_body->size());
    headers += "\r\n";
    reply.head = reply_head(200, "OK", headers);
    log_message(request_line_, 200);
    return reply;
}

HttpReply HTTPHandler::do_GET(std::string_view target) {
    const StaticLookup lookup = lookup_static(target);
    if (app_.logs.http.enabled(LogLevel::Debug)) app_.logs.http.debug("Request Path: " + log_text(lookup.request_path));
    switch (lookup.outcome) {
        case StaticLookup::Outcome::ForbiddenExtension:
            app_.logs.http.error("Unknown Extension: " + log_text(lookup.extension));
            return send_error(403, "Forbidden Extension");
        case StaticLookup::Outcome::Outside:
            // A path resolving outside the served tree gets 401, not 404.
            return send_error(401, "Unauthorized");
        case StaticLookup::Outcome::Serve:
            break;
    }
    // A missing, unreadable or non-regular file is answered with the 404 page.
    return serve_file(lookup.file, lookup.content_type);
}

HttpReply HTTPHandler::post_unreadable(const std::string& description) {
    HttpReply reply = send_json_error(400, "BadRequest - Unable to decode input");
    app_.logs.http.error("Exception thrown: " + log_text(description),
                         "Traceback (innermost cause last):\n  " + log_text(description));
    return reply;
}

HttpReply HTTPHandler::post_busy(const std::string& description) {
    app_.logs.http.warning(client_ip_ + ": 503, " + log_text(description));
    return send_json_error(503, "ServiceUnavailable: Server busy, too many request bytes held at once; try again shortly");
}

HttpReply HTTPHandler::post_too_large(std::size_t limit) {
    const std::string message = "BadRequest - Request body larger than " + std::to_string(limit) + " bytes";
    app_.logs.http.error("Exception thrown: " + message);
    // The status is 413 while the text keeps the BadRequest category wording.
    return send_json_error(413, message);
}

HTTPHandler::PostStart HTTPHandler::start_POST(std::string_view target, std::string body,
                                              RequestMemory::Reservation reservation, bool with_read) {
    std::optional<json::value> event;
    try {
        // The parsed body lives in the request's own counted storage, which
        // draws on the room reserved with the body, and is moved, never
        // copied, on its way to the row.
        RequestMemory::Reservation body_share = reservation.take(body.size());
        JsonBodyStorage storage;
        if (memory_) storage = memory_->json_storage(body.size(), std::move(reservation));
        event.emplace(build_event(target, body, storage.storage()));
        // Swapping with an empty string frees the body's buffer, which clear would keep. Only then
        // is the body's share released.
        std::string().swap(body);
        body_share.release();
        storage.settle();
        if (app_.logs.http.enabled(LogLevel::Debug)) {
            // "body-json" is present here because a body is always passed.
            const json::value& parsed = event->as_object().at("body-json");
            app_.logs.http.debug("Request Body: " + to_json_log_text(parsed, kLogTextLimit, kSecretKeys));
            app_.logs.http.debug("Event: " + to_json_log_text(*event, kLogTextLimit, kSecretKeys));
        }
    } catch (const RequestMemoryFull& e) {
        return {post_busy(e.what()), std::nullopt};
    } catch (const std::exception& e) {
        HttpReply reply = send_json_error(400, "BadRequest - Unable to decode input");
        app_.logs.http.error("Exception thrown: " + log_text(describe(e)), describe_trace(std::current_exception()));
        return {std::move(reply), std::nullopt};
    }
    try {
        // Failures while preparing the call go to failure_reply inside this catch, so they are
        // classified like run failures.
        PostStart start{std::nullopt, prepare_call(std::move(*event), app_, operations_)};
        if (with_read) start.read = start.call->read();
        return start;
    } catch (...) {
        return {failure_reply(), std::nullopt};
    }
}

HttpReply HTTPHandler::run_POST(PreparedCall& call) {
    // The call may fill hold with a large reply's share of its limit. The share travels with the
    // reply so it lasts until the reply is written.
    std::shared_ptr<void> hold;  // a large reply's share of its limit, kept until written
    try {
        RowResult result = call.run(&hold);
        return result_reply(std::move(result), std::move(hold));
    } catch (...) {
        return failure_reply();
    }
}

HttpReply HTTPHandler::finish_POST(RowResult result, std::exception_ptr failure) {
    try {
        // The failure is rethrown so failure_reply runs inside an active handler, which its bare
        // throw requires.
        if (failure) std::rethrow_exception(failure);
        return result_reply(std::move(result), nullptr);
    } catch (...) {
        return failure_reply();
    }
}

HttpReply HTTPHandler::do_POST(std::string_view target, std::string body, RequestMemory::Reservation reservation) {
    PostStart start = start_POST(target, std::move(body), std::move(reservation), false);
    if (start.reply) return std::move(*start.reply);
    return run_POST(*start.call);
}

// Callable only from within a catch handler: it rethrows the exception being handled.
HttpReply HTTPHandler::failure_reply() {
    try {
        throw;
    } catch (const BrenwickKRLError& e) {
        const std::string message = e.what();
        app_.logs.http.error("BrenwickKRLError Exception thrown: " + log_text(message),
                             describe_trace(std::current_exception()));
        const int status = status_for_message(message);
        // Example: "NotFound: no such badge" is sent as 404 with the same text. A message without
        // a category word becomes 500 with "InternalServerError: " in front.
        if (status == 0) return send_json_error(500, "InternalServerError: " + message);
        return send_json_error(status, message);
    } catch (const std::exception& e) {
        app_.logs.http.error("Exception thrown: " + log_text(describe(e)), describe_trace(std::current_exception()));
        // Other failures give a bare 500; their text reaches only the log.
        return send_json_error(500, "InternalServerError");
    }
}

HttpReply HTTPHandler::result_reply(RowResult result, std::shared_ptr<void> hold) {
    // An empty result gives the empty success reply.
    if (!result) {
        log_message(request_line_, 200);
        return json_ok_empty_reply();
    }
    if (result->is_object() || result->is_array()) {
        log_message(request_line_, 200);
        HttpReply reply = json_ok_reply(std::move(*result));
        // The limit share is attached only to JSON replies, the ones built from a possibly large
        // row result.
        reply.hold = std::move(hold);
        return reply;
    }
    // A row result of another type is a fault of the system: a clear 500.
    app_.logs.http.error("Unknown datatype returned from lambda");
    return send_json_error(500, "InternalServerError: Unknown datatype returned from lambda");
}

}  // namespace krl
