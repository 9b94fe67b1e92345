#pragma once
// The mail providers' common part: one mail (recipients, subject, HTML
// content, at most one attachment) and the checks every provider makes.
// A provider serves one mail: it is constructed (which runs the checks),
// optionally given an attachment, sent once, and dropped.
//
// Failures:
//   InvalidInputError  a recipient that is no e-mail address (the message is
//                      the provider's own), an attachment that is not base64
//   WrongTypeError     no recipient list, an empty subject or content
//   MailSendError      send() failed: "email fail" followed by the cause
//   ConfigError        a setting the provider needs is missing
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/app_context.hpp"

namespace krl {

class IniConfig;

// A failed submission: the text is "email fail" followed directly by the cause.
class MailSendError : public std::runtime_error {
public:
    explicit MailSendError(const std::string& cause) : std::runtime_error("email fail" + cause) {}
};

struct MailAttachment {
    std::string content;  // base64 text, as given
    std::string name;     // file name
    std::string type;     // MIME type
};

struct MailMessage {
    std::vector<std::string> recipients;
    std::string subject;
    std::string content;  // HTML
    std::optional<MailAttachment> attachment;
};

// What callers use: construct a provider, give it an attachment, send it.
class MailProvider {
public:
    virtual ~MailProvider() = default;
    // Replaces any earlier attachment. InvalidInputError "Attachment not Base 64"
    // when `content` is not base64 text.
    virtual void attachment(std::string content, std::string name, std::string ftype) = 0;
    virtual void send() = 0;
};

// Time-outs of one submission, so that a hung mail server cannot hold a
// request thread for ever.
inline constexpr long kMailConnectTimeoutMs = 10'000;  // connecting (and TLS)
inline constexpr long kMailResponseTimeoutMs = 30'000; // each wait for the server
inline constexpr long kMailTotalTimeoutMs = 120'000;   // the whole exchange

// Keeps the mail and checks it; the providers add their delivery.
class MailProviderBase : public MailProvider {
public:
    void attachment(std::string content, std::string name, std::string ftype) override;
    const MailMessage& message() const { return message_; }

protected:
    // Checks in the order every provider shares: recipients (with the
    // provider's own message), subject, content. `before_text_checks` runs
    // between the recipient check and the subject check (the SMTP provider's
    // password test).
    MailProviderBase(const AppContext& app, std::optional<std::vector<std::string>> recipients,
                     std::optional<std::string> subject, std::optional<std::string> content);
    void check_recipients(const char* invalid_message) const;
    void check_texts() const;

    const AppContext& app_;
    MailMessage message_;
    bool has_recipients_ = false;
};

// The fixed sender of every mail: the SMTP "sender" setting, else
// "no-reply@" followed by the domain of the SMTP "username".
// ConfigError when neither gives an address.
std::string mail_sender(const IniConfig& config);

}  // namespace krl
