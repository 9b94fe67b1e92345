/*
 * Obtains and renews Castwell bearer tokens by POSTing JSON to the token service under the CW10
 * base_url. The URL is fixed when TokenAPI is built, so a bad base_url fails at construction and
 * not per call. get_token sends the user name and password without auth. renew_token sends the old
 * token both in the body and as bearer auth to /RenewToken. Both accept only status 200 and then
 * read the text member `token` through token_of.
 */
#include "Castwell/api_token.hpp"

#include <boost/json/object.hpp>

#include "errors/errors.hpp"
#include "core/ini_config.hpp"
#include "utils/checks.hpp"
#include "utils/json_text.hpp"

namespace krl {
namespace {

std::string token_service_url(const IniConfig& config) {
    const std::string base_url = config.get("CW10", "base_url");
    if (!is_url(base_url)) throw InvalidInputError("Bad base_url: " + base_url);
    return base_url + "/api/Token";
}

// A missing `token` member fails inside reply_member. One that is present but not text gets its
// own CastwellReplyError, which names the call.
std::string token_of(const HttpResponse& response, std::string_view call) {
    const boost::json::value reply = response.json();
    const auto& token = reply_member(reply, "token", call);
    if (!token.is_string())
        throw CastwellReplyError(std::string(call) + ": the member 'token' of the Castwell answer is not text");
    return std::string(token.get_string());
}

}  // namespace

TokenAPI::TokenAPI(const AppContext& app)
    : url_(token_service_url(app.config)), http_(HttpClientOptions::from_config(app)) {}

std::string TokenAPI::get_token(const std::string& username, const std::string& password) const {
    boost::json::object body;
    body["username"] = username;
    body["password"] = password;
    const HttpResponse response = http_.request("POST", url_, to_json_text(body));
    if (response.status != 200)
        throw TokenAPIError("Failed to get back CW Token. (HTTP Status Code: " + std::to_string(response.status) + ")");
    return token_of(response, "Obtain token");
}

std::string TokenAPI::renew_token(const std::string& token) const {
    boost::json::object body;
    body["oldToken"] = token;
    const BearerAuth auth(token);
    const HttpResponse response = http_.request("POST", url_ + "/RenewToken", to_json_text(body), &auth);
    if (response.status != 200)
        throw TokenAPIError("Failed to renew CW Token. (HTTP Status Code: " + std::to_string(response.status) + ")");
    return token_of(response, "Renew token");
}

}  // namespace krl
