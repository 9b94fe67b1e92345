// The badge rows (stage C): the badge image for the browser, and the badge
// mailed as a PDF card.
#include <memory>
#include <stdexcept>

#include "Castwell/api_cardholders.hpp"
#include "Email/badge_mail.hpp"
#include "api/operation_index.hpp"
#include "api/rows/rows.hpp"
#include "badge/badge.hpp"
#include "badge/badge_fonts.hpp"
#include "utils/json_text.hpp"

namespace krl {

namespace {

boost::json::value fetch_cardholder(RowContext& ctx) {
    const auto& uid = require_field(ctx.body, "uid", "Missing CardHolderUID");
    if (!ctx.cardholders) throw std::logic_error("badge row run without a CardHoldersAPI");
    if (!uid.is_string()) throw InvalidInputError("Malformed UID " + to_json_text(uid));
    return ctx.cardholders->get_card_holder(uid.get_string());
}

// The first card's cardCode as the record holds it (null when it has none).
boost::json::value first_card_code(const boost::json::value& record) {
    const auto* cards = record.is_object() ? record.get_object().if_contains("cards") : nullptr;
    if (!cards || !cards->is_array() || cards->get_array().empty()) return nullptr;
    const auto& card = cards->get_array().front();
    const auto* code = card.is_object() ? card.get_object().if_contains("cardCode") : nullptr;
    return code ? *code : boost::json::value(nullptr);
}

}  // namespace

void register_badge_rows(OperationIndex& index) {
    // Parsed fonts shared by the renders of the index's lifetime (the server's).
    auto fonts = std::make_shared<FontCache>();
    index.add("genCardHolderQR", Stage::C, [fonts](RowContext& ctx) -> RowResult {
        const boost::json::value record = fetch_cardholder(ctx);
        const Badge badge(record, ctx.app, fonts.get());
        std::string png = badge.makePNG();
        return boost::json::value(boost::json::object{{"qr", std::move(png)}, {"cardCode", first_card_code(record)}});
    });
    index.add("emailCardHolder", Stage::C, [fonts](RowContext& ctx) -> RowResult {
        const boost::json::value record = fetch_cardholder(ctx);
        const Badge badge(record, ctx.app, fonts.get());
        send_badge(badge);
        return std::nullopt;
    });
}

}  // namespace krl
