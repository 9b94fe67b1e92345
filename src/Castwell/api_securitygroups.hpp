#pragma once
// Client of the Castwell security-group resource, for getSecurityGroups.
#include <string>

#include <boost/json/array.hpp>

#include "Castwell/bearer_auth.hpp"
#include "Castwell/http_client.hpp"
#include "core/app_context.hpp"

namespace krl {

class SecurityGroupsAPI {
public:
    // InvalidInputError "Bad URL" when CW10 base_url fails the URL check.
    SecurityGroupsAPI(const AppContext& app, std::string token);

    // The server's `value` array, unchanged ("Anytime Anywhere" is filtered by the query).
    boost::json::value get_security_groups() const;

    // The one GET behind get_security_groups(), for a client that makes it
    // itself: its URL (the same "Bad URL" failure), and what its answer
    // becomes (the same result or failure).
    static std::string url_for(const AppContext& app);
    static boost::json::value security_groups_from(const HttpResponse& response);

private:
    std::string url_;
    BearerAuth auth_;
    HttpClient http_;
};

}  // namespace krl
