/*
 * Builds a temporary program directory for the visitor-server binary and starts it there. The
 * constructor picks a free port, puts in the binary, the www tree, a link to the build's
 * badgeFonts and config.ini with that port filled in, then launches the child. wait_ready then
 * watches the child's output for the startup line. default_config supplies the stock config.ini,
 * and make_self_signed produces a certificate pair by running openssl.
 */
#include "support/visitor_server.hpp"

#include <filesystem>
#include <stdexcept>

namespace krl::test {

namespace fs = std::filesystem;

// Plain HTTP on the substituted "{port}", with guest and admin operation lists, a Castwell section
// and the custom field names.
std::string ServerSetup::default_config() {
    return "[DEFAULT]\nport = {port}\nHttps = false\nDebug = false\nmulti_threaded = true\n\n"
           "[Https]\ncert_file = cert.pem\nkey_file = key.pem\n\n"
           "[CW10]\nbase_url = http://127.0.0.1:1\ntoken_pwd = test-signing-key\nguest_user = guest\nguest_pwd = pw\n\n"
           "[Operations]\nguest = getSecurityGroups\nadmin = getOnsiteCount\n\n"
           "[Custom_Fields]\nvisitor_sig_field = visitor_sig\nhost_sig_field = host_sig\nnda_aggree_field = nda_agreed\n";
}

VisitorServer::VisitorServer(ServerSetup setup) {
    // The port is chosen first because the config text written below has to carry this number.
    port_ = free_port();
    const std::string binary = dir_.file("visitor-server");
    std::error_code ec;
    // Linking avoids copying the binary; if the link fails (for example across file systems), the
    // binary is copied instead, and copy_file throws if that fails too.
    fs::create_hard_link(KRL_BUILD_DIR "/visitor-server", binary, ec);
    if (ec) fs::copy_file(KRL_BUILD_DIR "/visitor-server", binary);
    fs::create_directories(dir_.file("www/images"));
    // The fonts are linked, not copied, so the program directory sees the build's own badgeFonts.
    fs::create_directory_symlink(KRL_BUILD_DIR "/badgeFonts", dir_.file("badgeFonts"));
    if (setup.default_photo)
        fs::copy_file(KRL_SOURCE_DIR "/www/images/default_photo.png", dir_.file("www/images/default_photo.png"));
    for (const auto& [name, content] : setup.www_files) dir_.write("www/" + name, content);
    if (!setup.config.empty()) {
        std::string config = setup.config;
        // Each pass searches from the start again, which still ends because the port digits never
        // contain "{port}"; 6 is the length of "{port}", so "port = {port}" with port 40123
        // becomes "port = 40123".
        for (auto pos = config.find("{port}"); pos != std::string::npos; pos = config.find("{port}"))
            config.replace(pos, 6, std::to_string(port_));
        dir_.write("config.ini", config);
    }
    // The names match cert_file and key_file in the default config's [Https] section.
    if (setup.self_signed) make_self_signed(dir_.path(), "cert.pem", "key.pem");
    // The child runs in the program directory unless setup.cwd names another one, with setup.env
    // handed to ChildProcess.
    process_ = std::make_unique<ChildProcess>(std::vector<std::string>{binary},
                                              setup.cwd.empty() ? dir_.path() : setup.cwd, setup.env);
}

bool VisitorServer::wait_ready(std::chrono::milliseconds timeout) {
    // Returns true only if the line appears within the timeout.
    return process_->wait_for("Server started on port", timeout);
}

void make_self_signed(const std::string& dir, const std::string& cert_name, const std::string& key_name) {
    const std::string cmd = "openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=localhost -keyout '" + dir +
                            "/" + key_name + "' -out '" + dir + "/" + cert_name + "' >/dev/null 2>&1";
    // Any nonzero exit status, including openssl being absent, becomes a runtime_error; openssl's
    // own output is discarded, so its reason is not shown.
    if (std::system(cmd.c_str()) != 0) throw std::runtime_error("openssl could not make a certificate");
}

}  // namespace krl::test
