#pragma once
// BadgeEmail: the badge mail's carrier. It wraps a GenericSMTPProvider made
// at its own construction (same checks, same failures), so the badge mail
// always goes by SMTP.
#include "Email/smtp_provider.hpp"

namespace krl {

class BadgeEmail : public MailProvider {
public:
    BadgeEmail(const AppContext& app, std::optional<std::vector<std::string>> email,
               std::optional<std::string> subject, std::optional<std::string> content)
        : provider_(app, std::move(email), std::move(subject), std::move(content)) {}
    void attachment(std::string content, std::string name, std::string ftype) override {
        provider_.attachment(std::move(content), std::move(name), std::move(ftype));
    }
    void send() override { provider_.send(); }

private:
    GenericSMTPProvider provider_;
};

}  // namespace krl
