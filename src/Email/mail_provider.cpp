/*
 * Holds one mail's recipients, subject, HTML content and optional attachment, together with the
 * checks that concrete providers call from their own constructors in a fixed order. mail_sender
 * picks the From address out of the SMTP settings.
 */
#include "Email/mail_provider.hpp"

#include "core/ini_config.hpp"
#include "errors/errors.hpp"
#include "utils/checks.hpp"

namespace krl {

MailProviderBase::MailProviderBase(const AppContext& app, std::optional<std::vector<std::string>> recipients,
                                   std::optional<std::string> subject, std::optional<std::string> content)
    : app_(app) {
    // Remembers whether a list was given at all, so check_recipients can tell a missing list
    // (WrongTypeError) from one that is present but empty, which has no address to fail.
    has_recipients_ = recipients.has_value();
    if (recipients) message_.recipients = std::move(*recipients);
    if (subject) message_.subject = std::move(*subject);
    if (content) message_.content = std::move(*content);
}

void MailProviderBase::check_recipients(const char* invalid_message) const {
    if (!has_recipients_) throw WrongTypeError("the recipient list is missing");
    for (const auto& address : message_.recipients)
        if (!is_email(address)) throw InvalidInputError(invalid_message);
}

void MailProviderBase::check_texts() const {
    if (message_.subject.empty()) throw WrongTypeError("subject must be a string of length > 0");
    if (message_.content.empty()) throw WrongTypeError("content must be a string of length > 0");
}

void MailProviderBase::attachment(std::string content, std::string name, std::string ftype) {
    message_.attachment = MailAttachment{std::move(content), std::move(name), std::move(ftype)};
    if (!is_base64(std::string_view(message_.attachment->content)))
        throw InvalidInputError("Attachment not Base 64");
}

std::string mail_sender(const IniConfig& config) {
    // An explicit sender wins, and when it is invalid there is no fallback to the username.
    if (config.has_option("SMTP", "sender")) {
        std::string sender = config.get("SMTP", "sender");
        if (!is_email(sender)) throw ConfigError("The SMTP sender setting is no e-mail address");
        return sender;
    }
    if (config.has_option("SMTP", "username")) {
        const std::string username = config.get("SMTP", "username");
        const auto at = username.rfind('@');
        if (at != std::string::npos) {
            std::string sender = "no-reply@" + username.substr(at + 1);
            // A username ending in '@' gives "no-reply@", which fails is_email and falls through
            // to the ConfigError.
            if (is_email(sender)) return sender;
        }
    }
    throw ConfigError("No mail sender: set SMTP sender, or an SMTP username that is an e-mail address");
}

}  // namespace krl
