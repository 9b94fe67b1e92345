#pragma once
// What start-up hands to every request: the read-only configuration object
// and the loggers. Both outlive every request; neither changes after start-up.
namespace krl {

class IniConfig;
struct Loggers;

struct AppContext {
    const IniConfig& config;
    const Loggers& logs;
};

}  // namespace krl
