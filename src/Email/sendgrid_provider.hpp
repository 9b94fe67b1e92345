#pragma once
// SendGridEmailProvider: hands one mail to version 3 of SendGrid's mail-send
// web API (POST {api_url}/v3/mail/send, JSON, bearer key) over HTTPS.
// Settings: Sendgrid api_key (read when sending), optional Sendgrid api_url
// (default kSendGridApiUrl; tests and private relays point elsewhere) and the
// fixed sender (mail_sender). Reads nothing at construction.
//
// Construction fails as MailProviderBase says, with "Invalid Email" for a bad
// recipient. send(): a missing setting fails unwrapped (ConfigError); a
// refusal (any status outside 2xx) or an unreachable service is a
// MailSendError. After success the root logger gets the status (INFO), the
// answer's body and headers (DEBUG).
#include "Email/mail_provider.hpp"

namespace krl {

inline constexpr const char* kSendGridApiUrl = "https://api.sendgrid.com";
// Largest answer body kept (the service answers with small JSON texts).
inline constexpr std::size_t kMaxSendGridAnswer = 1u << 20;

class SendGridEmailProvider : public MailProviderBase {
public:
    SendGridEmailProvider(const AppContext& app, std::optional<std::vector<std::string>> email,
                          std::optional<std::string> subject, std::optional<std::string> content);
    void send() override;

    // The mail-send request's JSON body for this mail and sender.
    std::string request_body(const std::string& sender) const;
};

}  // namespace krl
