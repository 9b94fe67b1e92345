/*
 * Starts and supervises programs for tests, with file, port and random-text helpers. ChildProcess
 * spawns through posix_spawn with stdin on /dev/null and stdout and stderr in per-child temp
 * files, which out(), err() and wait_for reread from disk on each call. running() polls waitpid
 * without blocking and latches the first reap, so stop and the destructor can call it repeatedly.
 * TempDir owns a mkdtemp directory and removes it recursively when destroyed.
 */
#include "support/process.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <stdexcept>
#include <thread>

extern char** environ;

namespace krl::test {

namespace fs = std::filesystem;

// mkdtemp replaces the trailing X characters in place and creates the directory.
TempDir::TempDir(const std::string& prefix) {
    std::string pattern = (fs::temp_directory_path() / (prefix + "-XXXXXX")).string();
    if (!::mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
    path_ = pattern;
}

// The error_code overload keeps a failed removal from throwing out of a destructor.
TempDir::~TempDir() {
    std::error_code ec;
    fs::remove_all(path_, ec);
}

// Parent directories are created first, so `name` may contain subdirectories; an existing file is
// overwritten.
void TempDir::write(const std::string& name, const std::string& content) const {
    const fs::path p = fs::path(path_) / name;
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << content;
}

// A file that cannot be opened gives an empty string.
std::string read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

ChildProcess::ChildProcess(const std::vector<std::string>& argv, const std::string& cwd,
                           const std::vector<std::string>& extra_env) {
    // The PID plus a process-wide counter keep the output files of different children and of
    // parallel test processes apart.
    static std::atomic<int> counter{0};
    const std::string base = (fs::temp_directory_path() / ("krl-child-" + std::to_string(::getpid()) + "-" +
                                                          std::to_string(counter++)))
                                 .string();
    out_file_ = base + ".out";
    err_file_ = base + ".err";

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, out_file_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, err_file_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    // posix_spawn_file_actions_addchdir_np is a glibc extension; an empty cwd leaves the child in
    // the test's directory.
    if (!cwd.empty()) posix_spawn_file_actions_addchdir_np(&actions, cwd.c_str());

    std::vector<std::string> env;
    // The child inherits the whole test environment, with extra_env appended after it.
    for (char** e = environ; *e; ++e) env.emplace_back(*e);
    for (const auto& e : extra_env) env.push_back(e);
    std::vector<char*> envp;
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    // Copied because posix_spawn takes non-const char* arrays; these vectors must live until the
    // call returns.
    std::vector<std::string> args = argv;
    std::vector<char*> argp;
    for (auto& a : args) argp.push_back(a.data());
    argp.push_back(nullptr);

    // The child must not inherit the test's blocked signals.
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    sigset_t none;
    sigemptyset(&none);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK);
    // posix_spawn, not posix_spawnp, so argv[0] must be a path; PATH is not searched.
    const int rc = posix_spawn(&pid_, args[0].c_str(), &actions, &attr, argp.data(), envp.data());
    posix_spawnattr_destroy(&attr);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) throw std::runtime_error("cannot start " + args[0]);
}

ChildProcess::~ChildProcess() {
    if (running()) stop(SIGTERM, std::chrono::seconds(5));
    std::error_code ec;
    fs::remove(out_file_, ec);
    fs::remove(err_file_, ec);
}

std::string ChildProcess::out() const { return read_file(out_file_); }
std::string ChildProcess::err() const { return read_file(err_file_); }

bool ChildProcess::running() const {
    if (reaped_) return false;
    const pid_t r = ::waitpid(pid_, &status_, WNOHANG);
    // A reaped PID cannot be waited for again, so its status stays in status_ and reaped_ stays
    // true.
    if (r == pid_) reaped_ = true;
    return !reaped_;
}

bool ChildProcess::wait_for(const std::string& needle, std::chrono::milliseconds timeout, bool in_stderr) const {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
        if ((in_stderr ? err() : out()).find(needle) != std::string::npos) return true;
        // Output is checked once more after exit, as the child may have written it just before
        // ending.
        if (!running()) return (in_stderr ? err() : out()).find(needle) != std::string::npos;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
}

int ChildProcess::stop(int signal, std::chrono::milliseconds timeout) {
    if (running()) ::kill(pid_, signal);
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (running() && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    if (running()) {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, &status_, 0);
        reaped_ = true;
        return -1;
    }
    // A death by signal maps to 128 plus the signal number, as shells report it: SIGTERM (15)
    // gives 143.
    return WIFEXITED(status_) ? WEXITSTATUS(status_) : 128 + WTERMSIG(status_);
}

int free_port() {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = 0;
    ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    socklen_t len = sizeof addr;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    ::close(fd);
    // getsockname reads back the port the kernel chose for port 0; closing releases it again.
    return ntohs(addr.sin_port);
}

std::string random_text(std::size_t length) {
    static const char alphabet[] = "abcdefghijkmnopqrstuvwxyzABCDEFGHJKLMNPQRSTUVWXYZ23456789";
    std::random_device rd;
    std::string out;
    // sizeof alphabet - 1 leaves out the terminating null character.
    for (std::size_t i = 0; i < length; ++i) out += alphabet[rd() % (sizeof alphabet - 1)];
    return out;
}

std::string run_command(const std::string& command) {
    std::string out;
    FILE* pipe = ::popen(command.c_str(), "r");
    if (!pipe) return out;
    char buffer[4096];
    // Reads until EOF; pclose's exit status is discarded, and a failed popen gives an empty
    // string.
    for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;) out.append(buffer, n);
    ::pclose(pipe);
    return out;
}

}  // namespace krl::test
