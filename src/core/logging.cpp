#include "core/logging.hpp"

#include <cxxabi.h>

#include <chrono>
#include <cstdio>
#include <ctime>
#include <memory>
#include <typeinfo>

#include "errors/errors.hpp"

namespace krl {

const char* level_name(LogLevel level) {
    switch (level) {
        case LogLevel::Debug: return "DEBUG";
        case LogLevel::Info: return "INFO";
        case LogLevel::Warning: return "WARNING";
        case LogLevel::Error: return "ERROR";
        case LogLevel::Critical: return "CRITICAL";
    }
    return "NOTSET";
}

namespace {

std::string timestamp_now() {
    using namespace std::chrono;
    const auto now = system_clock::now();
    const auto ms = duration_cast<milliseconds>(now.time_since_epoch()).count() % 1000;
    const std::time_t t = system_clock::to_time_t(now);
    std::tm tm{};
    localtime_r(&t, &tm);
    char buf[48];
    std::snprintf(buf, sizeof buf, "%04d-%02d-%02d %02d:%02d:%02d,%03d", tm.tm_year + 1900,
                  tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, static_cast<int>(ms));
    return buf;
}

std::string type_name(const std::type_info& info) {
    int status = 0;
    std::unique_ptr<char, void (*)(void*)> name(abi::__cxa_demangle(info.name(), nullptr, nullptr, &status),
                                                std::free);
    std::string text = status == 0 && name ? name.get() : info.name();
    if (text.rfind("krl::", 0) == 0) text.erase(0, 5);
    return text;
}

}  // namespace

void LogHandler::emit(LogLevel level, std::string_view logger, std::string_view message,
                      std::string_view trace) const {
    if (static_cast<int>(level) < static_cast<int>(level_.load())) return;
    std::string line;
    line.reserve(64 + message.size() + trace.size());
    line += "> ";
    line += timestamp_now();
    line += " [";
    line += level_name(level);
    line += ':';
    line += logger;
    line += "]\t";
    line += message;
    line += '\n';
    if (!trace.empty()) {
        line += trace;
        if (trace.back() != '\n') line += '\n';
    }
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
    while (current && depth < 16) {
        std::exception_ptr next;
        try {
            std::rethrow_exception(current);
        } catch (const BrenwickKRLError& e) {
            out += "\n  " + describe(e);
            next = e.cause();
        } catch (const std::nested_exception& n) {
            try {
                throw;
            } catch (const std::exception& e) {
                out += "\n  " + describe(e);
            }
            next = n.nested_ptr();
        } catch (const std::exception& e) {
            out += "\n  " + describe(e);
        } catch (...) {
            out += "\n  unknown failure";
        }
        if (next) out += "\n  caused by:";
        current = next;
        ++depth;
    }
    return out;
}

}  // namespace krl
