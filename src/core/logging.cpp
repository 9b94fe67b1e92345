/*
 * Formats log records and describes failures. log_text escapes and cuts any text bound for the
 * log. LogHandler::emit builds one whole record from a timestamp, the level name, the logger name
 * and the escaped message, appends the escaped trace lines, and writes the result under the
 * handler's mutex. describe and describe_trace turn exceptions into text by rethrowing them and
 * walking their chain of causes. Loggers binds the named loggers to two handlers, and set_debug
 * changes the levels of both handlers together.
 */
#include "core/logging.hpp"

#include <cxxabi.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <memory>
#include <typeinfo>

#include "errors/errors.hpp"
#include "utils/utf8.hpp"

namespace krl {

const char* level_name(LogLevel level) {
    switch (level) {
        case LogLevel::Debug: return "DEBUG";
        case LogLevel::Info: return "INFO";
        case LogLevel::Warning: return "WARNING";
        case LogLevel::Error: return "ERROR";
        case LogLevel::Critical: return "CRITICAL";
    }
    // Reached only for a value outside the five listed levels, which the switch does not cover.
    return "NOTSET";
}

namespace {

std::string timestamp_now() {
    using namespace std::chrono;
    const auto now = system_clock::now();
    // The milliseconds come from the same instant as the seconds. For example, 1.311 s past a
    // whole second yields 311, printed after the comma.
    const auto ms = duration_cast<milliseconds>(now.time_since_epoch()).count() % 1000;
    const std::time_t t = system_clock::to_time_t(now);
    std::tm tm{};
    // localtime_r fills this local tm rather than a shared static buffer, so concurrent emits do
    // not overwrite each other's broken-down time.
    localtime_r(&t, &tm);
    char buf[48];
    std::snprintf(buf, sizeof buf, "%04d-%02d-%02d %02d:%02d:%02d,%03d", tm.tm_year + 1900,
                  tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, static_cast<int>(ms));
    return buf;
}

std::string type_name(const std::type_info& info) {
    int status = 0;
    // __cxa_demangle returns a malloc'd buffer, hence std::free as the deleter. When status is not
    // 0 the raw mangled name is used instead.
    std::unique_ptr<char, void (*)(void*)> name(abi::__cxa_demangle(info.name(), nullptr, nullptr, &status),
                                                std::free);
    std::string text = status == 0 && name ? name.get() : info.name();
    // rfind at position 0 is a prefix test: "krl::NotFoundError" becomes "NotFoundError", while
    // "std::runtime_error" is kept whole.
    if (text.rfind("krl::", 0) == 0) text.erase(0, 5);
    return text;
}

void append_hex_byte(std::string& out, unsigned char byte) {
    constexpr char kHex[] = "0123456789abcdef";
    out += "\\x";
    // High nibble first, so byte 0x1B gives \x1b.
    out += kHex[byte >> 4];
    out += kHex[byte & 0xF];
}

void append_u_escape(std::string& out, char32_t c) {
    constexpr char kHex[] = "0123456789abcdef";
    out += "\\u";
    for (int shift = 12; shift >= 0; shift -= 4) out += kHex[(c >> shift) & 0xF];
}

// Appends `trace` line by line, each line made safe like a message.
void append_trace(std::string& line, std::string_view trace) {
    while (!trace.empty()) {
        const std::size_t end = trace.find('\n');
        const std::string_view one = trace.substr(0, end);
        if (!one.empty() && one.front() == '>') line += "  ";
        // Each trace line is cut at the whole-message limit, not at the shorter caller-text limit.
        line += log_text(one, kLogMessageLimit);
        line += '\n';
        // Without a further newline the last line is done. A trailing newline instead empties the
        // view and ends the loop, so no blank line is added.
        if (end == std::string_view::npos) break;
        trace.remove_prefix(end + 1);
    }
}

}  // namespace

std::string log_text(std::string_view text, std::size_t limit) {
    std::string out;
    out.reserve(std::min(text.size(), limit) + 16);
    // chars counts output characters against limit: one per copied ASCII byte, per escaped control
    // byte or per decoded code point, not one per input byte.
    std::size_t chars = 0;
    std::size_t pos = 0;
    while (pos < text.size() && chars < limit) {
        // Runs of printable ASCII are copied as they are.
        std::size_t run = pos;
        // The printable scan never passes the characters still allowed, so a long run is cut
        // exactly at limit.
        const std::size_t run_end = pos + std::min(text.size() - pos, limit - chars);
        while (run < run_end) {
            const auto b = static_cast<unsigned char>(text[run]);
            if (b < 0x20 || b >= 0x7F) break;
            ++run;
        }
        out.append(text.data() + pos, run - pos);
        chars += run - pos;
        pos = run;
        if (pos >= text.size() || chars >= limit) break;
        const auto b = static_cast<unsigned char>(text[pos]);
        if (b < 0x80) {
            switch (b) {
                case '\n': out += "\\n"; break;
                case '\r': out += "\\r"; break;
                case '\t': out += "\\t"; break;
                default: append_hex_byte(out, b); break;
            }
            ++pos;
            ++chars;
            continue;
        }
        const std::size_t start = pos;
        // utf8::next advances pos past the whole sequence it read, so bytes spans exactly that
        // sequence.
        const char32_t c = utf8::next(text, pos);
        const std::string_view bytes = text.substr(start, pos - start);
        // A replacement result from bytes other than an encoded U+FFFD means the input was
        // malformed. Each such byte is then shown as \xHH instead of being silently replaced.
        if (c == utf8::kReplacement && bytes != "\xEF\xBF\xBD") {
            for (const char byte : bytes) append_hex_byte(out, static_cast<unsigned char>(byte));
        } else if ((c >= 0x80 && c < 0xA0) || c == 0x2028 || c == 0x2029) {
            append_u_escape(out, c);
        } else {
            out.append(bytes);
        }
        ++chars;
    }
    // Example: 1005 printable bytes with limit 1000 give the first 1000 bytes and "...[cut 5
    // bytes]". The count is of input bytes left, so cut multibyte text reports more bytes than
    // characters.
    if (pos < text.size()) out += "...[cut " + std::to_string(text.size() - pos) + " bytes]";
    return out;
}

void LogHandler::emit(LogLevel level, std::string_view logger, std::string_view message,
                      std::string_view trace) const {
    // The atomic level is checked before any formatting, so a suppressed record costs no string
    // work.
    if (static_cast<int>(level) < static_cast<int>(level_.load())) return;
    std::string line;
    line.reserve(64 + std::min(message.size(), kLogMessageLimit) + trace.size());
    line += "> ";
    line += timestamp_now();
    line += " [";
    line += level_name(level);
    line += ':';
    line += logger;
    line += "]\t";
    line += log_text(message, kLogMessageLimit);
    line += '\n';
    append_trace(line, trace);
    // The line is built outside the lock and inserted and flushed under it, so records sent
    // through the same handler never interleave.
    std::lock_guard lock(mutex_);
    out_ << line;
    out_.flush();
}

Loggers::Loggers(std::ostream& err)
    : handler_r(err), handler_m(err), root("root", handler_r), main("main", handler_m),
      http("main.http", handler_m), api_cardholders("api_cardholders", handler_r), badge("badge", handler_r) {}

void Loggers::set_debug(bool on) {
    const LogLevel level = on ? LogLevel::Debug : LogLevel::Info;
    handler_r.set_level(level);
    handler_m.set_level(level);
}

std::string describe(const std::exception& error) {
    return type_name(typeid(error)) + ": " + error.what();
}

std::string describe_trace(const std::exception_ptr& error) {
    std::string out = "Traceback (innermost cause last):";
    std::exception_ptr current = error;
    int depth = 0;
    // Follows at most 16 levels of causes, which bounds the output for long chains.
    while (current && depth < 16) {
        std::exception_ptr next;
        try {
            // Rethrowing is how the stored exception's dynamic type is found.
            std::rethrow_exception(current);
        } catch (const BrenwickKRLError& e) {
            out += "\n  " + log_text(describe(e));
            next = e.cause();
        } catch (const std::nested_exception& n) {
            try {
                // Rethrows the same object so its type and text can be read as a std::exception
                // before its nested pointer is taken.
                throw;
            } catch (const std::exception& e) {
                out += "\n  " + log_text(describe(e));
            }
            next = n.nested_ptr();
        } catch (const std::exception& e) {
            out += "\n  " + log_text(describe(e));
        } catch (...) {
            out += "\n  unknown failure";
        }
        // The separator is written only when another level follows.
        if (next) out += "\n  caused by:";
        current = next;
        ++depth;
    }
    return out;
}

}  // namespace krl
