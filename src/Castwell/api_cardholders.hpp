#pragma once
// Client of the Castwell cardholder resources: counts and lists on and off
// site, lookups, the searchable visitor list, and the changing calls
// (create with card, delete, signatures). One per request, made by the
// dispatcher with the caller's bearer token.
#include <string>

#include <boost/json.hpp>

#include "Castwell/bearer_auth.hpp"
#include "Castwell/http_client.hpp"
#include "server/config/app_context.hpp"

namespace krl {

class OperationIndex;

class CardHoldersAPI {
public:
    // InvalidInputError "Bad URL" when CW10 base_url fails the URL check;
    // a missing Custom_Fields section or key is a ConfigError.
    CardHoldersAPI(const AppContext& app, std::string token = "");

    // Filled in by the cardholder module (queries, changes).

private:
    const AppContext& app_;
    std::string url_;
    std::string custom_field_url_;
    BearerAuth auth_;
    HttpClient http_;
};

// Registers the cardholder rows (stage C).
void register_cardholder_rows(OperationIndex& index);

}  // namespace krl
