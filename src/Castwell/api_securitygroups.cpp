/*
 * Builds the URL of the security-group list from the CW10 base_url setting and turns the server's
 * answer into its `value` member. The constructor fixes the URL, the bearer auth and one HTTP
 * client. get_security_groups then makes a single GET with that auth and hands the response to
 * security_groups_from. url_for and security_groups_from give callers that make the GET themselves
 * the same URL and the same result or failure.
 */
#include "Castwell/api_securitygroups.hpp"

#include "errors/errors.hpp"
#include "core/ini_config.hpp"
#include "utils/checks.hpp"

namespace krl {
namespace {

// The fixed query "?$select=uid, name&$filter=name ne 'Anytime Anywhere'" as it
// goes on the wire: spaces as %20, every other character as written.
constexpr const char* kSecurityGroupsResource =
    "/odata/api_SecurityGroups?$select=uid,%20name&$filter=name%20ne%20'Anytime%20Anywhere'";

std::string security_groups_url(const IniConfig& config) {
    const std::string base_url = config.get("CW10", "base_url");
    if (!is_url(base_url)) throw InvalidInputError("Bad URL");
    return base_url + kSecurityGroupsResource;
}

}  // namespace

std::string SecurityGroupsAPI::url_for(const AppContext& app) { return security_groups_url(app.config); }

SecurityGroupsAPI::SecurityGroupsAPI(const AppContext& app, std::string token)
    : url_(security_groups_url(app.config)),
      auth_(std::move(token)),
      http_(HttpClientOptions::from_config(app)) {}

boost::json::value SecurityGroupsAPI::get_security_groups() const {
    return security_groups_from(http_.request("GET", url_, std::nullopt, &auth_));
}

boost::json::value SecurityGroupsAPI::security_groups_from(const HttpResponse& response) {
    // 401 is tested before the general status test, so a rejected token raises UnauthorizedError
    // rather than SecurityGroupsAPIError. Any other status but 200, even another 2xx, is a
    // failure.
    if (response.status == 401)
        throw UnauthorizedError("Token Rejected from CW Server. " + std::to_string(response.status));
    if (response.status != 200)
        throw SecurityGroupsAPIError("Failed to get back Security Groups. (HTTP Status Code: " +
                                     std::to_string(response.status) + ")");
    const boost::json::value reply = response.json();
    // The reply must hold a `value` member; reply_member reports its absence under the call name
    // "List security groups".
    return reply_member(reply, "value", "List security groups");
}

}  // namespace krl
