/*
 * Mails a badge's PDF card to the cardholder through BadgeEmail. A placeholder badge only logs and
 * returns, while a missing address logs and throws.
 */
#include "Email/badge_mail.hpp"

#include "Email/badge_email.hpp"
#include "core/logging.hpp"
#include "errors/errors.hpp"

namespace krl {

void send_badge(const Badge& badge) {
    const AppContext& app = badge.app();
    const auto& data = badge.data();
    if (!data) {
        app.logs.badge.error("Cannot email placeholder badge");
        return;
    }
    if (data->email.empty()) {
        app.logs.badge.error("No email associated with cardholder");
        // Answering success when nothing was sent would mislead the caller.
        throw InvalidInputError("No email associated with cardholder");
    }
    // The PDF is rendered before anything is logged or sent, so a rendering failure leaves no
    // "Sending" log line.
    const std::string pdf = badge._getB64PDF();
    app.logs.badge.info("Sending badge PDF to " + data->email + "...");
    const std::string subject = "Visitor Pass from " + badge.brand_name();
    const std::string content =
        "<strong>Hi " + data->name + ", you have been sent a Visitor Pass from " + badge.brand_name() + ".\n";
    // Constructing the provider runs its recipient and text checks, so a malformed address fails
    // here, before the attachment is added.
    BadgeEmail mail(app, std::vector<std::string>{data->email}, subject, content);
    mail.attachment(pdf, "card.pdf", "application/pdf");
    mail.send();
}

}  // namespace krl
