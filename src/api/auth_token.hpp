#pragma once
// The session-token service. Issues HS256 session tokens that wrap the
// caller's Castwell bearer token (claim "cwt", carried encrypted), the time
// of issue ("ts") and the role ("type"); checks them for every operation but
// getToken; renews them. One instance per request, made by the dispatcher.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <boost/json/value.hpp>

#include "Castwell/api_token.hpp"
#include "api/cwt_seal.hpp"
#include "core/app_context.hpp"

namespace krl {

// Seconds since 1970-01-01 UTC, fraction dropped. Injected for tests.
using Clock = std::function<std::int64_t()>;
std::int64_t system_clock_seconds();

inline constexpr std::int64_t kMaxTokenAge = 3540;
// The user name of the guest login, which works with the configured guest
// account whatever password the caller gives.
inline constexpr std::string_view kGuestUserName = "guest";

class AuthToken {
public:
    // Reads, in order: the token service's base_url (tests it), CW10 token_pwd,
    // Operations guest, Operations admin, CW10 guest_user, CW10 guest_pwd.
    explicit AuthToken(const AppContext& app, Clock clock = system_clock_seconds);

    // Logs in at the Castwell token service and returns a new session token.
    std::string create(const std::string& user_name, const std::string& password);
    // The session check: returns (Castwell bearer token, role) or throws.
    // `token` is the body's value as sent (a non-text value fails the token
    // reader with an internal error).
    std::pair<std::string, std::string> verify(const boost::json::value& token, const std::string& operation);
    // Renews the Castwell bearer token and returns a new session token with the same role.
    std::string renew(const std::string& castwell_token, const std::string& token_type);

private:
    std::string sign(const std::string& castwell_token, std::int64_t ts, const std::string& type) const;

    TokenAPI& token_api();

    const AppContext& app_;
    std::optional<TokenAPI> token_api_;  // made at the first create or renew
    std::string token_pwd_;
    std::string guest_list_;
    std::string admin_list_;
    std::string guest_user_;
    std::string guest_pwd_;
    std::shared_ptr<const CwtSeal> seal_;  // keyed from token_pwd_
    Clock clock_;
};


}  // namespace krl
