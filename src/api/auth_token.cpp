#include "api/auth_token.hpp"

#include <array>
#include <chrono>
#include <cstdint>
#include <optional>

#include <boost/json/object.hpp>

#include "errors/errors.hpp"
#include "api/jwt_hs256.hpp"
#include "core/ini_config.hpp"
#include "utils/checks.hpp"

namespace krl {
namespace {

// An operation list is split at every comma, pieces used as they stand: no
// trimming, empty pieces kept ("a, b" holds "a" and " b").
bool in_list(std::string_view list, std::string_view operation) {
    std::size_t start = 0;
    while (true) {
        const std::size_t comma = list.find(',', start);
        if (list.substr(start, comma == std::string_view::npos ? comma : comma - start) == operation) return true;
        if (comma == std::string_view::npos) return false;
        start = comma + 1;
    }
}

// A JSON whole number that fits 64 signed bits.
std::optional<std::int64_t> as_int64(const boost::json::value* value) {
    if (!value) return std::nullopt;
    if (value->is_int64()) return value->get_int64();
    if (value->is_uint64() && value->get_uint64() <= static_cast<std::uint64_t>(INT64_MAX))
        return static_cast<std::int64_t>(value->get_uint64());
    return std::nullopt;
}

std::string text_claim(const boost::json::object& payload, std::string_view name) {
    const auto* claim = payload.if_contains(name);
    if (!claim || !claim->is_string())
        throw TokenFormatError("Malformed token: the claim '" + std::string(name) + "' is missing or not text");
    return std::string(claim->get_string());
}

}  // namespace

std::int64_t system_clock_seconds() {
    using namespace std::chrono;
    return floor<seconds>(system_clock::now().time_since_epoch()).count();
}

namespace {

// The base_url test of the token service, remembered for the last value on
// this thread (the same configuration is checked for every request).
void check_base_url(const IniConfig& config) {
    thread_local std::string last_good;
    const std::string base_url = config.get("CW10", "base_url");
    if (!last_good.empty() && base_url == last_good) return;
    if (!is_url(base_url)) throw InvalidInputError("Bad base_url: " + base_url);
    last_good = base_url;
}

// The sealing key is derived from token_pwd (two HMACs): kept for the last
// token_pwd on this thread.
std::shared_ptr<const CwtSeal> seal_for(const std::string& token_pwd) {
    thread_local std::string last_pwd;
    thread_local std::shared_ptr<const CwtSeal> last_seal;
    if (!last_seal || token_pwd != last_pwd) {
        last_seal = std::make_shared<const CwtSeal>(token_pwd);
        last_pwd = token_pwd;
    }
    return last_seal;
}

}  // namespace

// The token service's client itself is made only when a token is issued or
// renewed; its URL test runs here, so a bad base_url still fails every request.
AuthToken::AuthToken(const AppContext& app, Clock clock)
    : app_((check_base_url(app.config), app)),
      token_pwd_(app.config.get("CW10", "token_pwd")),
      guest_list_(app.config.get("Operations", "guest")),
      admin_list_(app.config.get("Operations", "admin")),
      guest_user_(app.config.get("CW10", "guest_user")),
      guest_pwd_(app.config.get("CW10", "guest_pwd")),
      seal_(seal_for(token_pwd_)),
      clock_(std::move(clock)) {}

TokenAPI& AuthToken::token_api() {
    if (!token_api_) token_api_.emplace(app_);
    return *token_api_;
}

std::string AuthToken::sign(const std::string& castwell_token, std::int64_t ts, const std::string& type) const {
    const boost::json::object header{{"alg", "HS256"}, {"typ", "JWT"}, {"ts", ts}, {"type", type}};
    const boost::json::object payload{{"cwt", seal_->seal(castwell_token)}, {"ts", ts}, {"type", type}};
    return jwt_hs256_sign(header, payload, token_pwd_);
}

std::string AuthToken::create(const std::string& user_name, const std::string& password) {
    const bool guest = user_name == kGuestUserName;
    const std::string castwell_token =
        guest ? token_api().get_token(guest_user_, guest_pwd_) : token_api().get_token(user_name, password);
    return sign(castwell_token, clock_(), guest ? "guest" : "admin");
}

namespace {

// A session token this thread found genuine: its signature, its claims and
// its sealed Castwell token all checked with `seal`'s key (held here, so no
// other key can take its place at the same address).
struct GenuineToken {
    std::shared_ptr<const CwtSeal> seal;
    std::string token;
    std::string castwell_token;
    std::string type;
    std::int64_t ts = 0;
};

// The last few genuine tokens per thread. A client repeats its token on
// every call, so the HMAC, the two JSON reads and the decryption are done
// once; the checks that depend on the operation or the time are not kept.
class GenuineTokens {
public:
    const GenuineToken* find(const std::shared_ptr<const CwtSeal>& seal, std::string_view token) const {
        for (const auto& entry : entries_)
            if (entry.seal == seal && entry.token == token) return &entry;
        return nullptr;
    }
    const GenuineToken& keep(GenuineToken entry) {
        GenuineToken& slot = entries_[next_];
        next_ = (next_ + 1) % entries_.size();
        slot = std::move(entry);
        return slot;
    }

private:
    std::array<GenuineToken, 16> entries_;
    std::size_t next_ = 0;
};

}  // namespace

std::pair<std::string, std::string> AuthToken::verify(const boost::json::value& token, const std::string& operation) {
    if (!token.is_string()) throw TokenFormatError("Malformed token: the token is not text");
    thread_local GenuineTokens genuine;
    const GenuineToken* checked = genuine.find(seal_, token.get_string());
    if (!checked) {
        const JwtContent content = jwt_hs256_verify(token.get_string(), token_pwd_);

        std::string type = text_claim(content.payload, "type");
        const auto ts = as_int64(content.payload.if_contains("ts"));
        if (!ts) throw TokenFormatError("Malformed token: the claim 'ts' is missing or not a whole number");
        std::string castwell_token = seal_->open(text_claim(content.payload, "cwt"));

        const auto* header_type = content.header.if_contains("type");
        if (!header_type || !header_type->is_string() || header_type->get_string() != type)
            throw UnauthorizedError("Corrupt Token Type");
        if (as_int64(content.header.if_contains("ts")) != ts) throw UnauthorizedError("Corrupt Token Timestamp");
        checked = &genuine.keep(
            {seal_, std::string(token.get_string()), std::move(castwell_token), std::move(type), *ts});
    }

    const bool permitted =
        in_list(guest_list_, operation) || (checked->type == "admin" && in_list(admin_list_, operation));
    if (!permitted) throw UnauthorizedError("Operation Not Permitted");

    // Written as a comparison so that no `ts` can overflow the subtraction.
    if (checked->ts < clock_() - kMaxTokenAge) throw UnauthorizedError("Token Expired");
    return {checked->castwell_token, checked->type};
}

std::string AuthToken::renew(const std::string& castwell_token, const std::string& token_type) {
    const std::string renewed = token_api().renew_token(castwell_token);
    return sign(renewed, clock_(), token_type);
}

}  // namespace krl
