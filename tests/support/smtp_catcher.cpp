/*
 * Runs a Python SMTP server as a child process for mail tests and reads back what it received. The
 * constructor makes a throwaway CA and server certificate in its TempDir, starts the script with
 * accounts, refused addresses and the drop flag, and reads the port from its stdout. The script
 * leaves one JSON file per message in the mail subdirectory, which messages(), wait_for() and
 * clear() all work on.
 */
#include "support/smtp_catcher.hpp"

#include <algorithm>
#include <filesystem>
#include <stdexcept>
#include <thread>

namespace krl::test {

namespace fs = std::filesystem;

namespace {

void run(const std::string& command) {
    // Output is discarded, so a failure shows only as the command line in the exception.
    if (std::system((command + " >/dev/null 2>&1").c_str()) != 0)
        throw std::runtime_error("SmtpCatcher: command failed: " + command);
}

// A throwaway CA and a server certificate it signed, for 127.0.0.1 and localhost.
void make_certificates(const TempDir& dir) {
    // Single quotes keep a temp path with spaces as one shell word.
    const std::string d = "'" + dir.path() + "'";
    run("openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2 "
        "-subj '/CN=Throwaway Test CA' -keyout " + d + "/ca.key -out " + d + "/ca.pem");
    run("openssl req -new -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -subj /CN=localhost "
        "-keyout " + d + "/server.key -out " + d + "/server.csr");
    dir.write("server.ext", "subjectAltName=IP:127.0.0.1,DNS:localhost\nbasicConstraints=CA:FALSE\n"
                            "extendedKeyUsage=serverAuth\n");
    run("openssl x509 -req -in " + d + "/server.csr -CA " + d + "/ca.pem -CAkey " + d + "/ca.key -CAcreateserial "
        "-days 2 -extfile " + d + "/server.ext -out " + d + "/server.pem");
}

// Unlike text() in http.hpp, a non-string value gives "" rather than its JSON text.
std::string text_of(const boost::json::value& v) { return v.is_string() ? std::string(v.get_string()) : ""; }

}  // namespace

std::string ReceivedMail::header(const std::string& name) const {
    // at() throws when parsed has no "headers" object.
    const auto& headers = parsed.at("headers").as_object();
    for (const auto& item : headers) {
        const std::string key(item.key());
        // The four-iterator std::equal also requires equal lengths, so "Subject" matches "subject"
        // but not "Subj"; the first match in object order is returned.
        if (std::equal(key.begin(), key.end(), name.begin(), name.end(),
                       [](char a, char b) { return std::tolower(a) == std::tolower(b); }))
            return text_of(item.value());
    }
    return "";
}

SmtpCatcher::SmtpCatcher(std::vector<SmtpAccount> accounts, std::vector<std::string> refused, bool drop_at_data)
    : accounts_(std::move(accounts)) {
    make_certificates(dir_);
    fs::create_directories(dir_.file("mail"));
    std::vector<std::string> argv{"/usr/bin/python3", KRL_SOURCE_DIR "/tests/support/smtp_catcher.py",
                                  "--cert", dir_.file("server.pem"), "--key", dir_.file("server.key"),
                                  "--out", dir_.file("mail")};
    for (const auto& account : accounts_) {
        argv.push_back("--account");
        argv.push_back(account.user + ":" + account.password);
    }
    for (const auto& address : refused) {
        argv.push_back("--refuse");
        argv.push_back(address);
    }
    if (drop_at_data) argv.push_back("--drop-at-data");
    // The temp directory is the child's working directory.
    process_ = std::make_unique<ChildProcess>(argv, dir_.path());
    // Waits on stdout (in_stderr false); on failure the script's stderr goes into the exception.
    if (!process_->wait_for("listening on port ", std::chrono::seconds(20), false))
        throw std::runtime_error("smtp_catcher.py did not start: " + process_->err());
    const std::string out = process_->out();
    // 18 is the length of "listening on port "; std::stoi stops at the first non-digit, so
    // "listening on port 42517\n" gives 42517.
    port_ = std::stoi(out.substr(out.find("listening on port ") + 18));
}

// An INI [SMTP] section for the program under test, pointing at this catcher and using the
// throwaway CA as ca_file.
std::string SmtpCatcher::smtp_config(const SmtpAccount& account) const {
    return "[SMTP]\nserver = " + host() + "\nport = " + std::to_string(port_) + "\nusername = " + account.user +
           "\npassword = " + account.password + "\nca_file = " + ca_file() + "\n";
}

std::vector<ReceivedMail> SmtpCatcher::messages() const {
    std::vector<std::string> files;
    for (const auto& entry : fs::directory_iterator(dir_.file("mail")))
        if (entry.path().extension() == ".json") files.push_back(entry.path().string());
    // Sorting by file name gives the same order on every call.
    std::sort(files.begin(), files.end());
    std::vector<ReceivedMail> mails;
    for (const auto& file : files) {
        // at() throws when a record lacks a field, as do as_object and as_bool on a value of
        // another type.
        const boost::json::object record = boost::json::parse(read_file(file)).as_object();
        ReceivedMail mail;
        mail.mail_from = text_of(record.at("mail_from"));
        for (const auto& to : record.at("rcpt_tos").as_array()) mail.rcpt_tos.push_back(text_of(to));
        mail.login = text_of(record.at("login"));
        mail.tls = record.at("tls").as_bool();
        mail.raw = text_of(record.at("raw"));
        mail.parsed = record.at("parsed").as_object();
        mails.push_back(std::move(mail));
    }
    return mails;
}

bool SmtpCatcher::wait_for(std::size_t count, std::chrono::milliseconds timeout) const {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
        std::size_t found = 0;
        for (const auto& entry : fs::directory_iterator(dir_.file("mail")))
            if (entry.path().extension() == ".json") ++found;
        if (found >= count) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
}

void SmtpCatcher::clear() const {
    // Removes every entry of the mail directory, not only .json files.
    for (const auto& entry : fs::directory_iterator(dir_.file("mail"))) fs::remove(entry.path());
}

}  // namespace krl::test
