#pragma once
// GenericSMTPProvider: submits one mail to the configured SMTP server with
// STARTTLS (certificate and host name verified) and a login, all recipients
// in one submission. Recipients the server refuses are dropped as long as it
// accepts one. Settings: SMTP password, username, server, port (read at
// construction, in this order), optional SMTP ca_file (an extra trusted CA,
// PEM), SMTP wait_seconds (how long each wait for the server may last, 1 to
// kMaxMailWaitSeconds, default 30) and SMTP sender (see mail_sender).
//
// Construction fails as MailProviderBase says, with "Found invalid Email in
// recipient list" for a bad recipient and "Google App password must be 16
// characters" when the server is Gmail's and the password is not 16 long;
// a missing SMTP setting is a ConfigError. send() fails with MailSendError.
#include "Email/mail_provider.hpp"

namespace krl {

class MailTrust;

// The host name of Gmail's SMTP service, looked for anywhere in SMTP server.
inline constexpr const char* kGmailSmtpHost = "smtp.gmail.com";
// The longest wait_seconds accepted.
inline constexpr long kMaxMailWaitSeconds = 300;
// Length of a Google app password.
inline constexpr std::size_t kGoogleAppPasswordLength = 16;

class GenericSMTPProvider : public MailProviderBase {
public:
    GenericSMTPProvider(const AppContext& app, std::optional<std::vector<std::string>> email,
                        std::optional<std::string> subject, std::optional<std::string> content);
    void send() override;
    // Verify the server against `trust`'s shared roots instead of parsing
    // them for this submission; `trust` must outlive send().
    void share_roots(MailTrust& trust) { trust_ = &trust; }

private:
    std::string password_;
    std::string username_;
    std::string server_;
    std::string port_;
    std::string ca_file_;  // empty: the system's roots only
    std::string wait_seconds_;  // empty: kMailResponseTimeoutMs
    MailTrust* trust_ = nullptr;
};

}  // namespace krl
