#pragma once
// Runs the real visitor-server binary from a temporary program directory
// (binary, config.ini, www/ with the default photo, the build's badgeFonts/)
// on a free port.
#include <memory>
#include <string>
#include <vector>

#include "support/process.hpp"

namespace krl::test {

struct ServerSetup {
    // config.ini text; "{port}" is replaced by the chosen port. Empty: no file.
    std::string config = default_config();
    bool default_photo = true;
    std::vector<std::pair<std::string, std::string>> www_files;  // extra files under www/
    std::vector<std::string> env;
    bool self_signed = false;  // cert.pem and key.pem in the program directory
    std::string cwd;           // working directory; empty: the program directory
    static std::string default_config();
    // default_config() with a [Limits] section of these "key = value" lines.
    static std::string config_with_limits(const std::string& limits) {
        return default_config() + "\n[Limits]\n" + limits;
    }
};

class VisitorServer {
public:
    explicit VisitorServer(ServerSetup setup = {});
    int port() const { return port_; }
    const TempDir& dir() const { return dir_; }
    ChildProcess& process() { return *process_; }
    // Waits for "Server started on port"; false when it did not come.
    bool wait_ready(std::chrono::milliseconds timeout = std::chrono::seconds(20));

private:
    TempDir dir_{"krl-server"};
    int port_ = 0;
    std::unique_ptr<ChildProcess> process_;
};

// Writes a throwaway self-signed certificate and key (PEM) into `dir`.
void make_self_signed(const std::string& dir, const std::string& cert_name, const std::string& key_name);

}  // namespace krl::test
