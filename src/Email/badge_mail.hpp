#pragma once
// The badge mail (the badge's "send"): the PDF card of a Badge mailed by SMTP
// (BadgeEmail) to the cardholder's address as "card.pdf".
//
// A placeholder badge logs "Cannot email placeholder badge" and sends
// nothing. A cardholder without an address logs "No email associated with
// cardholder" and fails with InvalidInputError of that text, so the caller
// is not told of a success when nothing was sent. Otherwise the badge's
// rendering failures and the provider's (Email/mail_provider.hpp) pass through.
#include "badge/badge.hpp"

namespace krl {

void send_badge(const Badge& badge);

}  // namespace krl
