// The API rows served by CardHoldersAPI (stage C).
#include "Castwell/api_cardholders.hpp"
#include "api/operation_index.hpp"
#include "api/rows/rows.hpp"
#include "utils/json_text.hpp"

#include <stdexcept>

namespace krl {

namespace {

// Every stage C row reaches its client through here. A context without one is reported as
// std::logic_error, not as bad input.
CardHoldersAPI& client(RowContext& ctx) {
    if (!ctx.cardholders) throw std::logic_error("cardholder row run without a CardHoldersAPI");
    return *ctx.cardholders;
}

// A caller's value that must be text, else InvalidInputError with `prefix`
// and the value's JSON text (the same message as a malformed text).
std::string text_or(const boost::json::value& value, const std::string& prefix) {
    // Copies by data and size, so embedded NUL bytes survive. Any other value, such as the number
    // 7 with prefix "Malformed UID ", throws "Malformed UID 7".
    if (const auto* s = value.if_string()) return std::string(s->data(), s->size());
    throw InvalidInputError(prefix + to_json_text(value));
}

}  // namespace

void register_cardholder_rows(OperationIndex& index) {
    // The count rows read nothing from the body and wrap the client's count as a JSON value.
    index.add("getOnsiteCount", Stage::C, [](RowContext& ctx) -> RowResult {
        return boost::json::value(client(ctx).get_onsite_count());
    });
    index.add("getOffsiteCount", Stage::C, [](RowContext& ctx) -> RowResult {
        return boost::json::value(client(ctx).get_offsite_count());
    });
    index.add("getOnsiteCardholders", Stage::C, [](RowContext& ctx) -> RowResult {
        // Fields are checked in order, so a body missing both reports only "Missing Offset". Both
        // values go on to the client as JSON, unchecked here.
        const auto& offset = require_field(ctx.body, "offset", "Missing Offset");
        const auto& count = require_field(ctx.body, "count", "Missing Count");
        return client(ctx).get_onsite_cardholders(offset, count);
    });
    index.add("getOffsiteCardholders", Stage::C, [](RowContext& ctx) -> RowResult {
        const auto& offset = require_field(ctx.body, "offset", "Missing Offset");
        const auto& count = require_field(ctx.body, "count", "Missing Count");
        return client(ctx).get_offsite_cardholders(offset, count);
    });
    index.add("emailSearchCardHolder", Stage::C, [](RowContext& ctx) -> RowResult {
        const auto& email = require_field(ctx.body, "email", "Missing Email");
        return client(ctx).lookup_cardholder_by_email(text_or(email, "Malformed Email "), true);
    });
    index.add("updateCardHolderSignatures", Stage::C, [](RowContext& ctx) -> RowResult {
        // All four members must be present before any is converted. Only uid must be text; the
        // signatures and ndaAgreed go on as JSON, and the row answers with no result.
        const auto& uid = require_field(ctx.body, "uid", "Missing UID");
        const auto& visitor = require_field(ctx.body, "visitorSignature", "Missing visitorSignature");
        const auto& host = require_field(ctx.body, "hostSignature", "Missing hostSignature");
        const auto& nda = require_field(ctx.body, "ndaAgreed", "Missing ndaAgreed");
        client(ctx).update_card_holder_signatures(text_or(uid, "Malformed UID "), visitor, host, nda);
        return std::nullopt;
    });
    index.add("getCardHolders", Stage::C, [](RowContext& ctx) -> RowResult {
        // The whole body is passed on; this row checks none of its members itself.
        return handle_get_card_holders_request(client(ctx), ctx.body);
    });
    index.add("getCardHolderPhoto", Stage::C, [](RowContext& ctx) -> RowResult {
        const auto& uid = require_field(ctx.body, "uid", "Missing uid");
        return client(ctx).get_card_holder_photo(text_or(uid, "Malformed UID "));
    });
    index.add("createCardHolder", Stage::C, [](RowContext& ctx) -> RowResult {
        // The new cardholder's uid is returned wrapped as {"cardholderUID": uid}.
        auto uid = handle_create_card_holder_request(client(ctx), ctx.body);
        return boost::json::value(boost::json::object{{"cardholderUID", std::move(uid)}});
    });
    index.add("deleteCardHolder", Stage::C, [](RowContext& ctx) -> RowResult {
        const auto& uid = require_field(ctx.body, "uid", "Missing uid");
        const auto* text = uid.if_string();
        // Unlike text_or, a non-text uid gives the fixed message "BadRequest - uid", without the
        // value.
        if (!text) throw InvalidInputError("BadRequest - uid");
        client(ctx).delete_card_holder(std::string_view(text->data(), text->size()));
        // Echoes the caller's uid value back once the delete has returned.
        return boost::json::value(boost::json::object{{"cardholderUID", uid}});
    });
}

}  // namespace krl
