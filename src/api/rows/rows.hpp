#pragma once
// Each module's API rows: turn a request body into calls of that module and
// register them in the dispatcher's index under their operation names.
namespace krl {

class OperationIndex;

void register_token_rows(OperationIndex& index);           // getToken, renewToken
void register_cardholder_rows(OperationIndex& index);      // the cardholder queries and changes
void register_security_group_rows(OperationIndex& index);  // getSecurityGroups
void register_badge_rows(OperationIndex& index);           // genCardHolderQR, emailCardHolder
void register_visitor_request_rows(OperationIndex& index);  // newVisitorRequest, getVisitorRequest(s)

}  // namespace krl
