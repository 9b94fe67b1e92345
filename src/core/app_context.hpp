#pragma once
// What start-up hands to every request: the read-only configuration object,
// the loggers, the Castwell connection pool and the request stores' shared
// state. All outlive every request;
// the configuration and loggers do not change after start-up.
namespace krl {

class IniConfig;
struct Loggers;
class HttpConnectionPool;
struct RequestStoreShared;

struct AppContext {
    const IniConfig& config;
    const Loggers& logs;
    // Reused connections to the Castwell server (thread-safe). Null, as in
    // tests that build a context from config and loggers only, means a new
    // connection per call. The shared objects stay last so `AppContext{config, logs}` works.
    HttpConnectionPool* http_pool = nullptr;
    // The request stores' shared uid generator and cloud table handle
    // (thread-safe). Null: each store object makes its own.
    RequestStoreShared* request_store = nullptr;
};

}  // namespace krl
