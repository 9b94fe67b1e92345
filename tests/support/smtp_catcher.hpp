#pragma once
// A real mail submission server for tests (python3-aiosmtpd): STARTTLS with
// a certificate of a throwaway CA (for 127.0.0.1 and localhost), login
// required, and each received message saved with its envelope and as
// Python's e-mail parser reads it. Recipients named in `refused` get 550.
// Stopped by its own PID when the object goes.
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include <boost/json.hpp>

#include "support/process.hpp"

namespace krl::test {

struct SmtpAccount {
    std::string user;
    std::string password;
};

struct ReceivedMail {
    std::string mail_from;               // envelope sender
    std::vector<std::string> rcpt_tos;   // accepted envelope recipients
    std::string login;                   // the account that logged in
    bool tls = false;                    // the message came over TLS
    std::string raw;                     // the message text as received
    // {"content_type", "headers": {name: value}, "parts": [{"content_type",
    // "charset", "transfer_encoding", "disposition", "filename",
    // "payload_base64" (decoded bytes, re-encoded), "max_line"}], "defects"}
    boost::json::object parsed;
    std::string header(const std::string& name) const;
};

class SmtpCatcher {
public:
    // `drop_at_data`: every connection drops once its message has arrived,
    // before the server accepts it (a server failing mid-submission).
    explicit SmtpCatcher(std::vector<SmtpAccount> accounts = {{"mailer@visitors.test", "catcher-pw-0123"}},
                         std::vector<std::string> refused = {}, bool drop_at_data = false);
    std::string host() const { return "127.0.0.1"; }
    int port() const { return port_; }
    // The throwaway CA's certificate (PEM) that signed the server's certificate.
    std::string ca_file() const { return dir_.file("ca.pem"); }
    const std::vector<SmtpAccount>& accounts() const { return accounts_; }
    // An [SMTP] section for a server configuration, logging in as `account`.
    std::string smtp_config(const SmtpAccount& account) const;
    std::string smtp_config() const { return smtp_config(accounts_.front()); }

    // Messages received so far, oldest first.
    std::vector<ReceivedMail> messages() const;
    // Waits until at least `count` messages have arrived.
    bool wait_for(std::size_t count, std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;
    // Forgets the messages received so far.
    void clear() const;

private:
    TempDir dir_{"krl-smtp"};
    std::vector<SmtpAccount> accounts_;
    std::unique_ptr<ChildProcess> process_;
    int port_ = 0;
};

}  // namespace krl::test
