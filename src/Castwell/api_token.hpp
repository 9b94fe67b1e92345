#pragma once
// Client of the Castwell token service: obtains a bearer token for a user
// name and password, and renews a bearer token. Created by AuthToken.
#include <string>

#include "Castwell/http_client.hpp"
#include "core/app_context.hpp"

namespace krl {

class TokenAPI {
public:
    // InvalidInputError "Bad base_url: <value>" when CW10 base_url fails the URL check.
    explicit TokenAPI(const AppContext& app);

    std::string get_token(const std::string& username, const std::string& password) const;
    std::string renew_token(const std::string& token) const;

private:
    std::string url_;  // base_url + "/api/Token"
    HttpClient http_;
};

}  // namespace krl
