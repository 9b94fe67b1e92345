/*
 * Drives start-up and serving. prepare() must run first: it reads the configuration, stores the
 * program path and the base64 default photo in it, records the git revision in build.ini and logs
 * advisory faults. serve() builds the connection pool, request store and listener on its own stack
 * and runs the listener. stop(), called from another thread, reaches the running listener through
 * a pointer guarded by mutex_ and also wakes serve() from its idle wait.
 */
#include "startup/startup.hpp"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <stdexcept>

#include "Castwell/http_client.hpp"
#include "RequestDatabase/store_shared.hpp"
#include "api/handler.hpp"
#include "server/banner.hpp"
#include "server/listener.hpp"
#include "utils/base64.hpp"

// Passed to posix_spawnp so that git runs with the server's environment.
extern char** environ;

namespace krl {

namespace fs = std::filesystem;

std::string get_git_revision_short_hash() {
    int fds[2];
    // O_CLOEXEC keeps both pipe ends out of the child; the child still gets the write end as its
    // stdout, because the dup2 copy is made without the flag.
    if (::pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
    char arg0[] = "git", arg1[] = "rev-parse", arg2[] = "--short", arg3[] = "HEAD";
    char* argv[] = {arg0, arg1, arg2, arg3, nullptr};
    pid_t pid = 0;
    // The parent closes its write end right after spawning, so the read loop below reaches end of
    // file once git exits; on a failed spawn the read end is closed too.
    const int rc = posix_spawnp(&pid, "git", &actions, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(fds[1]);
    if (rc != 0) {
        ::close(fds[0]);
        throw std::runtime_error("git cannot be started");
    }
    std::string out;
    char buf[256];
    for (;;) {
        const ssize_t n = ::read(fds[0], buf, sizeof buf);
        // A read interrupted by a signal is retried; any other error ends the output like end of
        // file, and the exit status then decides the result.
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        out.append(buf, static_cast<std::size_t>(n));
    }
    ::close(fds[0]);
    int status = 0;
    // Reaps the child, retrying on EINTR, so the process is collected even when its output is
    // rejected afterwards.
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) throw std::runtime_error("git failed");
    for (unsigned char c : out)
        if (c > 127) throw std::runtime_error("git output is not ASCII");
    // Trims surrounding whitespace, so "a1b2c3d\n" gives "a1b2c3d"; output made only of whitespace
    // gives an empty string.
    const auto first = out.find_first_not_of(" \t\r\n\f\v");
    if (first == std::string::npos) return "";
    const auto last = out.find_last_not_of(" \t\r\n\f\v");
    return out.substr(first, last - first + 1);
}

// weakly_canonical resolves as much of the directory as exists and falls back to the plain
// absolute path on error. The value is appended as text after exactly one slash, so "/srv/app/"
// with "cert.pem" gives "/srv/app/cert.pem".
std::string resolve_program_path(const std::string& program_dir, const std::string& value) {
    std::error_code ec;
    fs::path dir = fs::weakly_canonical(fs::absolute(program_dir), ec);
    if (ec) dir = fs::absolute(program_dir);
    std::string base = dir.string();
    if (base.empty() || base.back() != '/') base += '/';
    return base + value;
}

// Collects every fault instead of stopping at the first, so a single run logs them all.
bool appCheck(const IniConfig& config, const std::string& program_dir, const Logger& log) {
    bool fault = false;
    auto fail = [&](const std::string& message) {
        log.error(message);
        fault = true;
    };
    const char* const defaults[][2] = {
        {"port", "Port missing from Config file DEFAULT section"},
        {"Https", "Https missing from Config file DEFAULT section"},
        {"Debug", "Debug missing from Config file DEFAULT section"},
        {"multi_threaded", "multi_threaded is missing from Config file DEFAULT section"},
    };
    for (const auto& [key, message] : defaults)
        if (!config.has_option(IniConfig::kDefaultSection, key)) fail(message);

    // A path whose lookup throws is logged as a fault rather than letting the exception escape.
    auto file_check = [&](const char* section, const char* key) {
        if (!config.has_option(section, key)) {
            fail(std::string(key) + " missing from Config file " + section + " section");
            return;
        }
        try {
            const std::string path = resolve_program_path(program_dir, config.get(section, key));
            if (!fs::exists(path)) fail(path + " does not exist");
        } catch (const std::exception& e) {
            fail(std::string(key) + " of the " + section + " section cannot be read: " + e.what());
        }
    };
    if (!config.has_section("Https")) {
        fail("Config file is missing Https section");
    } else {
        file_check("Https", "key_file");
        file_check("Https", "cert_file");
    }
    if (!config.has_section("CW10")) {
        fail("Config file is missing CW10 section");
    } else {
        if (!config.has_option("CW10", "token_pwd")) fail("token_pwd missing from Config file CW10 section");
        if (!config.has_option("CW10", "base_url")) fail("base_url missing from Config file CW10 section");
    }
    return fault;
}

// The operation index is built once here and lent to the listener by reference.
Startup::Startup(Loggers& logs, std::string program_dir)
    : logs_(logs), program_dir_(std::move(program_dir)), operations_(build_operation_index()) {}

Startup::~Startup() = default;

bool Startup::prepare() {
    // Configuration and build files. A format fault is logged and start-up
    // goes on with what was read before the faulty line (one bad line late in
    // the file does not take the whole site down); after a fault in
    // config.ini, build.ini is not read.
    IniConfig build;
    std::string fault;
    // config.ini is kept up to its first bad line; build.ini is read only when config.ini had no
    // fault, otherwise the Build section below starts empty.
    config_ = IniConfig::read_file_up_to_fault(program_dir_ + "config.ini", fault);
    if (fault.empty()) build = IniConfig::read_file_up_to_fault(program_dir_ + "build.ini", fault);
    if (!fault.empty()) logs_.main.error(fault);

    std::string revision = "00000000";
    if (!build.has_section("Build")) {
        build.add_section("Build");
        build.set("Build", "git_hash", "00000000");
    }
    try {
        // The hash is set and build.ini is written in the working directory. revision takes the
        // hash only when both steps succeed, so a failed write leaves version "1.0 Rev.00000000".
        const std::string hash = get_git_revision_short_hash();
        build.set("Build", "git_hash", hash);
        std::ofstream out("build.ini", std::ios::binary | std::ios::trunc);
        out << build.write();
        out.close();
        if (!out) throw std::runtime_error("build.ini cannot be written");
        revision = hash;
    } catch (const std::exception&) {
        revision = "00000000";  // no git, no repository or no write access: no message
    }
    version_ = "1.0 Rev." + revision;

    config_.set(IniConfig::kDefaultSection, "path", program_dir_);
    const std::string photo_path = program_dir_ + "www/images/default_photo.png";
    std::ifstream photo(photo_path, std::ios::binary);
    std::ostringstream bytes;
    if (photo) bytes << photo.rdbuf();
    // The regular-file check refuses a path that opens but is not a plain file.
    if (!photo || photo.bad() || !fs::is_regular_file(photo_path)) {
        logs_.main.critical("Default photo " + photo_path + " cannot be read; start-up stopped.");
        return false;
    }
    config_.set(IniConfig::kDefaultSection, "photo", base64_encode(bytes.str()));

    // The result is ignored: faults are only logged, and start-up goes on.
    appCheck(config_, program_dir_, logs_.main);
    return true;
}

void Startup::serve_block() {
    HttpConnectionPool http_pool;
    RequestStoreShared request_store;
    // The pool and store live on this stack for the listener's whole run; the context holds
    // pointers to them.
    const AppContext app{config_, logs_, &http_pool, &request_store};
    const long long port = config_.get_int(IniConfig::kDefaultSection, "port");
    const bool https = config_.get_bool(IniConfig::kDefaultSection, "Https");
    const bool debug = config_.get_bool(IniConfig::kDefaultSection, "Debug");

    if (::isatty(STDOUT_FILENO)) std::cout << title_sequence(debug);
    std::cout << banner(version_, debug) << std::flush;
    if (debug) {
        logs_.set_debug(true);
        logs_.root.debug("Debug logging started");
    }

    ListenerOptions options = listener_options(config_);
    options.multi_threaded = config_.get_bool(IniConfig::kDefaultSection, "multi_threaded");
    if (options.multi_threaded) logs_.main.info("Multi-threading enabled");
    // A whole number that is no TCP port fails where the socket is made, like
    // a port in use: after the title, the banner and the mode lines.
    if (port < 0 || port > 65535)
        throw std::out_of_range("Cannot listen on port " + std::to_string(port) +
                                ": a TCP port is a whole number from 0 to 65535");
    options.port = static_cast<unsigned short>(port);
    // Binding happens here, so a port in use throws before the start line is logged and before any
    // TLS files are read.
    Listener listener(app, operations_, options);
    logs_.main.info("Server started on port " + std::to_string(port));
    if (https)
        listener.enable_tls(resolve_program_path(program_dir_, config_.get("Https", "cert_file")),
                            resolve_program_path(program_dir_, config_.get("Https", "key_file")));
    {
        std::lock_guard lock(mutex_);
        // A stop() that arrived during set-up found no listener to stop, so run() is skipped.
        if (stop_requested_) return;
        listener_ = &listener;
    }
    listener.run();
    // The lock is declared after the listener and so ends first: the pointer is cleared before the
    // listener is destroyed, and a concurrent stop() cannot reach a destroyed listener.
    std::lock_guard lock(mutex_);
    listener_ = nullptr;
}

void Startup::serve() {
    try {
        serve_block();
    } catch (const std::exception& e) {
        // Only std::exception is caught here; anything else propagates out of serve().
        logs_.main.critical(std::string("Critical Exception: ") + e.what(), describe_trace(std::current_exception()));
    }
    // Never end by ourselves: stay idle until stopped from outside.
    std::unique_lock lock(mutex_);
    // The predicate covers spurious wake-ups and a stop() that came before this wait.
    stopped_cv_.wait(lock, [this] { return stop_requested_; });
}

void Startup::stop() {
    std::lock_guard lock(mutex_);
    stop_requested_ = true;
    // The flag is set first, so a serve_block still setting up skips run(), while one already
    // running returns from it.
    if (listener_) listener_->stop();
    stopped_cv_.notify_all();
}

}  // namespace krl
