// The visitor sign-in server: starts up, serves until SIGINT or SIGTERM.
#include <curl/curl.h>
#include <malloc.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <iostream>
#include <thread>

#include "core/logging.hpp"
#include "startup/startup.hpp"

namespace {

std::string program_directory() {
    std::error_code ec;
    auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
    std::string dir = ec ? std::filesystem::current_path().string() : exe.parent_path().string();
    if (dir.empty() || dir.back() != '/') dir += '/';
    return dir;
}

// Many open connections need many descriptors.
void raise_descriptor_limit() {
    rlimit limit{};
    if (getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
        limit.rlim_cur = limit.rlim_max;
        setrlimit(RLIMIT_NOFILE, &limit);
    }
}

// A badge render allocates a few buffers of 1-2 MB (image, photo, encoder
// rows). Above glibc's mmap threshold each one is a fresh mapping whose pages
// fault in one by one, a third of the render's time; kept in the heap they
// are reused. Freed memory is returned once 32 MB lie unused at the top.
// Each heap (arena) keeps up to that much, so there are as many heaps as
// cores, not glibc's eight per core: the 32 handler threads share them.
void keep_large_buffers() {
    mallopt(M_MMAP_THRESHOLD, 4 * 1024 * 1024);
    mallopt(M_TRIM_THRESHOLD, 32 * 1024 * 1024);
    mallopt(M_ARENA_MAX, static_cast<int>(std::max(2u, std::thread::hardware_concurrency())));
}

}  // namespace

int main() {
    keep_large_buffers();
    // Signals are taken by this thread alone, through sigwait below.
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGINT);
    sigaddset(&signals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);
    signal(SIGPIPE, SIG_IGN);
    raise_descriptor_limit();
    curl_global_init(CURL_GLOBAL_DEFAULT);

    krl::Loggers logs(std::cerr);
    krl::Startup startup(logs, program_directory());
    if (!startup.prepare()) return 1;

    std::thread serving([&startup] { startup.serve(); });
    int received = 0;
    sigwait(&signals, &received);
    logs.main.info(received == SIGINT ? "Interrupted; stopping" : "Terminated; stopping");
    startup.stop();
    serving.join();
    curl_global_cleanup();
    return 0;
}
