#pragma once
// RegisterDataBaseDynamo: the cloud request store, the DynamoDB table
// "visitor_requests" (key: the number attributes uid and timestamp, in either
// role). One object serves one API request; the table handle is shared.
//
// uids have exactly 20 digits and may exceed 64 bits: they travel as exact
// decimal digits, in the table's number attribute, the request id and the
// JSON replies (utils/json_text exact numbers).
//
// Failures (internal errors unless noted): "Visitor Requests must have a
// first name" / "... a last name"; "New visitor request failed (...)" when
// PutItem is refused; "Get visitor request failed (Missing Item)" and "(UID
// mismatch)"; InvalidInputError for a request id whose uid or timestamp is no
// whole number; refusals of GetItem and Scan with DynamoDB's own message;
// DynamoTable's transport and configuration errors.
//
// Sound behaviour beyond one Scan page: the list follows the Scan's
// continuation (LastEvaluatedKey) until every item has been returned, since a
// 1 MB page may hold a single request with a large photo. The table is read
// as kScanSegments parallel Scan segments at once (each on its own thread
// and connection), joined in segment order; any segment's failure fails the
// list.
#include <memory>

#include "RequestDatabase/request_store.hpp"

namespace krl {

class DynamoTable;
class Uuid1Generator;

class RegisterDataBaseDynamo : public RequestStore {
public:
    static constexpr const char* kTableName = "visitor_requests";
    static constexpr int kScanSegments = 4;

    RegisterDataBaseDynamo(std::shared_ptr<DynamoTable> table, Uuid1Generator& uuids);

    std::string insert_visitor_request(const VisitorRequestValues& request) override;
    boost::json::object get_visitor_request(std::string_view request_id) override;
    boost::json::array get_visitor_requests(int offset = 0, int count = 10) override;
    std::string generate_request_uid() override;

private:
    // Every item of one Scan segment, all its pages.
    boost::json::array scan_segment(int segment, const boost::json::storage_ptr& storage);

    std::shared_ptr<DynamoTable> table_;
    Uuid1Generator& uuids_;
};

// A DynamoDB attribute value ({"S": ...}, {"N": ...}, {"NULL": true}, ...) as
// plain JSON; numbers keep their exact digits. The attribute is moved from.
boost::json::value from_attribute_value(boost::json::value& attribute);

}  // namespace krl
