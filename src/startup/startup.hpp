#pragma once
// Start-up: reads config.ini and build.ini from the program directory, works
// out the revision, loads the default photo, runs the advisory check, shows
// the title and banner and serves until stopped. After a serving failure it
// logs a critical line and stays idle; only stop() ends it.
#include <condition_variable>
#include <mutex>
#include <string>

#include "api/operation_index.hpp"
#include "core/ini_config.hpp"
#include "core/logging.hpp"

namespace krl {

class Listener;

// Runs `git rev-parse --short HEAD` in the working directory; throws when
// git cannot be started, fails, or prints something that is not ASCII.
std::string get_git_revision_short_hash();

// The advisory configuration check; logs each fault at ERROR on `main` and
// returns true when it found any.
bool appCheck(const IniConfig& config, const std::string& program_dir, const Logger& main_log);

// The absolute canonical program directory followed by a configured path.
std::string resolve_program_path(const std::string& program_dir, const std::string& value);

class Startup {
public:
    Startup(Loggers& logs, std::string program_dir);
    ~Startup();

    // Everything before serving. False when start-up cannot go on (the
    // default photo is missing); the reason has been logged.
    bool prepare();
    // Serves until stop(); after a failure, logs it and waits for stop().
    void serve();
    // Thread-safe.
    void stop();

    const std::string& version() const { return version_; }

private:
    void serve_block();

    Loggers& logs_;
    std::string program_dir_;
    IniConfig config_;
    std::string version_;
    OperationIndex operations_;
    std::mutex mutex_;
    std::condition_variable stopped_cv_;
    bool stop_requested_ = false;
    Listener* listener_ = nullptr;
};

}  // namespace krl
