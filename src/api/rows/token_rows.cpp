// The session rows: getToken (stage A) and renewToken (stage B).
#include "api/auth_token.hpp"
#include "api/operation_index.hpp"
#include "api/rows/rows.hpp"

namespace krl {

void register_token_rows(OperationIndex& index) {
    index.add("getToken", Stage::A, [](RowContext& ctx) -> RowResult {
        const auto& username = require_field(ctx.body, "username", "Missing Username");
        const auto& password = require_field(ctx.body, "password", "Missing Password");
        const std::string user = text_field(username, "username");
        // The guest login uses the configured account: whatever the password
        // member holds (text or not) is never read.
        const std::string token = ctx.auth.create(user, user == kGuestUserName ? std::string() : text_field(password, "password"));
        return boost::json::value(boost::json::object{{"token", token}});
    });
    index.add("renewToken", Stage::B, [](RowContext& ctx) -> RowResult {
        const std::string token = ctx.auth.renew(ctx.bearer_token, ctx.role);
        return boost::json::value(boost::json::object{{"token", token}});
    });
}

}  // namespace krl
