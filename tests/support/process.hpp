#pragma once
// Test fixtures that run real programs: a child process with its output in
// files, free ports, temporary directories.
#include <sys/types.h>

#include <chrono>
#include <string>
#include <vector>

namespace krl::test {

// A temporary directory removed with its contents when the object goes.
class TempDir {
public:
    explicit TempDir(const std::string& prefix = "krl-test");
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::string& path() const { return path_; }
    std::string file(const std::string& name) const { return path_ + "/" + name; }
    void write(const std::string& name, const std::string& content) const;

private:
    std::string path_;
};

// A child process started with its standard output and error in files.
// Stopped by its own PID (SIGTERM, then SIGKILL) when the object goes.
class ChildProcess {
public:
    ChildProcess(const std::vector<std::string>& argv, const std::string& cwd,
                 const std::vector<std::string>& extra_env = {});
    ~ChildProcess();
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    pid_t pid() const { return pid_; }
    std::string out() const;
    std::string err() const;
    // Waits until `needle` appears in stdout (or stderr); false on time-out
    // or when the process ends first.
    bool wait_for(const std::string& needle, std::chrono::milliseconds timeout, bool in_stderr = true) const;
    bool running() const;
    // Sends `signal` and waits up to `timeout`; returns the exit status, or
    // -1 when it did not end (then it is killed).
    int stop(int signal, std::chrono::milliseconds timeout = std::chrono::seconds(10));

private:
    pid_t pid_ = -1;
    mutable int status_ = 0;
    mutable bool reaped_ = false;
    std::string out_file_;
    std::string err_file_;
};

std::string read_file(const std::string& path);
// Runs a shell command line and returns what it wrote on standard output.
std::string run_command(const std::string& command);
// A TCP port that was free on 127.0.0.1 a moment ago.
int free_port();
// Hex-free random text, for passwords and keys in test configs.
std::string random_text(std::size_t length);

}  // namespace krl::test
