#pragma once
// What start-up hands to every request: the read-only configuration object,
// the loggers and the Castwell connection pool. All outlive every request;
// the configuration and loggers do not change after start-up.
namespace krl {

class IniConfig;
struct Loggers;
class HttpConnectionPool;

struct AppContext {
    const IniConfig& config;
    const Loggers& logs;
    // Reused connections to the Castwell server (thread-safe). Null, as in
    // tests that build a context from config and loggers only, means a new
    // connection per call. Stays the last member so `AppContext{config, logs}` works.
    HttpConnectionPool* http_pool = nullptr;
};

}  // namespace krl
