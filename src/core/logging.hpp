#pragma once
// Named loggers writing one line format to standard error:
// "> 2024-05-17 09:41:07,311 [LEVEL:name]\tmessage", an optional trace on the
// following lines. Two handlers filter by level: R (the root's) and M (the
// logger "main" and its child "main.http"); other loggers go to R.
#include <atomic>
#include <cstddef>
#include <exception>
#include <mutex>
#include <ostream>
#include <string>
#include <string_view>

namespace krl {

enum class LogLevel { Debug = 10, Info = 20, Warning = 30, Error = 40, Critical = 50 };

const char* level_name(LogLevel level);

// A level filter in front of a stream; lines are written whole under a lock.
// Every message passes through log_text (one record stays one line, at most
// kLogMessageLimit characters); trace lines are escaped the same way, and a
// trace line that would begin like a record (">") is indented.
class LogHandler {
public:
    explicit LogHandler(std::ostream& out, LogLevel level = LogLevel::Info) : out_(out), level_(level) {}
    void set_level(LogLevel level) { level_.store(level); }
    LogLevel level() const { return level_.load(); }
    void emit(LogLevel level, std::string_view logger, std::string_view message,
              std::string_view trace) const;

private:
    std::ostream& out_;
    std::atomic<LogLevel> level_;
    mutable std::mutex mutex_;
};

class Logger {
public:
    Logger(std::string name, const LogHandler& handler) : name_(std::move(name)), handler_(handler) {}
    const std::string& name() const { return name_; }
    // Whether a line of this level would be shown (skip building costly ones).
    bool enabled(LogLevel level) const { return static_cast<int>(level) >= static_cast<int>(handler_.level()); }
    void log(LogLevel level, std::string_view message, std::string_view trace = {}) const {
        handler_.emit(level, name_, message, trace);
    }
    void debug(std::string_view m) const { log(LogLevel::Debug, m); }
    void info(std::string_view m) const { log(LogLevel::Info, m); }
    void warning(std::string_view m) const { log(LogLevel::Warning, m); }
    void error(std::string_view m, std::string_view trace = {}) const { log(LogLevel::Error, m, trace); }
    void critical(std::string_view m, std::string_view trace = {}) const { log(LogLevel::Critical, m, trace); }

private:
    std::string name_;
    const LogHandler& handler_;
};

// Caller text cut in a log line beyond this many characters.
inline constexpr std::size_t kLogTextLimit = 1000;
// A whole message (server text around caller text) beyond this is cut too.
inline constexpr std::size_t kLogMessageLimit = 4 * kLogTextLimit;

// Text made safe for one log line, so a caller can neither forge records nor
// flood the log: line breaks and tabs become \n \r \t, other control
// characters and bytes that are not UTF-8 become \xHH, C1 controls and the
// Unicode line and paragraph separators become \uXXXX; after `limit`
// characters the rest is cut and a marker says how much: "...[cut N bytes]"
// (N counts bytes of the original text). Backslashes are left as they are.
std::string log_text(std::string_view text, std::size_t limit = kLogTextLimit);

// The system's loggers, made once at start-up and passed to whoever logs.
struct Loggers {
    explicit Loggers(std::ostream& err);
    Loggers(const Loggers&) = delete;
    Loggers& operator=(const Loggers&) = delete;

    // Debug mode: both handlers show DEBUG lines too.
    void set_debug(bool on);

    LogHandler handler_r;
    LogHandler handler_m;
    Logger root;             // shown as "root"
    Logger main;             // start-up
    Logger http;             // "main.http", the HTTP layer
    Logger api_cardholders;  // cardholder client
    Logger badge;            // badge and its mail
};

// The failure's trace: its type and text, then each nested cause
// (BrenwickKRLError's cause, std::nested_exception) on its own line, each
// passed through log_text.
std::string describe_trace(const std::exception_ptr& error);
// "Type: text" of one failure, for messages that carry a description.
std::string describe(const std::exception& error);

}  // namespace krl
