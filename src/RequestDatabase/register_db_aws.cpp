/*
 * Maps visitor requests to and from DynamoDB items over a shared DynamoTable. Inserts build typed
 * attributes and send PutItem; lookups split a request id into its uid and timestamp key and send
 * GetItem; the list runs parallel paged Scans. Replies come back as typed attributes, and
 * from_attribute_value turns them into plain JSON by moving strings instead of copying them. The
 * list keeps every page, every item and the final array in one storage, so photos move without
 * copies.
 */
#include "RequestDatabase/register_db_aws.hpp"

#include <charconv>
#include <cstdlib>
#include <exception>
#include <stdexcept>
#include <thread>
#include <vector>

#include <boost/json.hpp>

#include "RequestDatabase/dynamo_table.hpp"
#include "RequestDatabase/mapped_storage.hpp"
#include "errors/errors.hpp"
#include "utils/json_text.hpp"
#include "utils/uuid1.hpp"

namespace krl {

namespace json = boost::json;

namespace {

// DynamoDB numbers carry up to 38 significant digits.
constexpr std::size_t kMaxNumberDigits = 38;

json::value number_attribute(std::string_view digits) { return json::object{{"N", digits}}; }
json::value string_attribute(std::string_view text) { return json::object{{"S", text}}; }
json::value text_or_null_attribute(const json::value& value, std::string_view what) {
    if (value.is_null()) return json::object{{"NULL", true}};
    return string_attribute(required_text(value, what));
}

// The digits of a whole number without sign or leading zeros; nothing when
// the text is no whole number.
std::optional<std::string> whole_number_digits(std::string_view text) {
    // Accepts an optional '+' and then only ASCII digits, at most 39 characters counted before
    // leading zeros are dropped. "+007" gives "7", "000" gives "0", and "-5" or "" gives nothing.
    if (!text.empty() && text.front() == '+') text.remove_prefix(1);
    if (text.empty() || text.size() > kMaxNumberDigits + 1) return std::nullopt;
    for (const char c : text)
        if (c < '0' || c > '9') return std::nullopt;
    const auto first = text.find_first_not_of('0');
    return first == std::string_view::npos ? std::string("0") : std::string(text.substr(first));
}

// Tries int64, then uint64, then exact_number. "-5" fits int64; "18446744073709551615" overflows
// int64 but fits uint64; a larger 20-digit uid reaches exact_number, which keeps its digits. Text
// that exact_number refuses with InvalidInputError is read by strtod.
json::value number_value(std::string_view text) {
    const char* begin = text.data();
    const char* end = begin + text.size();
    std::int64_t i = 0;
    if (auto [p, ec] = std::from_chars(begin, end, i); ec == std::errc() && p == end) return i;
    std::uint64_t u = 0;
    if (auto [p, ec] = std::from_chars(begin, end, u); ec == std::errc() && p == end) return u;
    try {
        return exact_number(text);
    } catch (const InvalidInputError&) {
        // A fraction or an exponent: the nearest double.
        return std::strtod(std::string(text).c_str(), nullptr);
    }
}

// Builds the result in the item's own storage, so the values moved out of the attributes stay in
// one storage and are not copied. Each member's attribute is left moved from.
json::object item_to_object(json::object& item) {
    json::object out(item.storage());
    out.reserve(item.size());
    for (auto& member : item) out.emplace(member.key(), from_attribute_value(member.value()));
    return out;
}

// Returns the text under "N" of the named attribute, or empty text when the attribute is missing,
// not an object or not a number. Empty text then fails whole_number_digits.
std::string number_text_of(const json::object& item, std::string_view name) {
    const json::value* attribute = item.if_contains(name);
    const json::value* n = attribute && attribute->is_object() ? attribute->get_object().if_contains("N") : nullptr;
    return n && n->is_string() ? std::string(n->get_string()) : std::string();
}

}  // namespace

json::value from_attribute_value(json::value& attribute) {
    json::object* typed = attribute.if_object();
    // A typed attribute has exactly one member, its type tag. Anything else, an unknown tag, or an
    // "M" whose value is not an object converts to null.
    if (!typed || typed->size() != 1) return nullptr;
    auto& [type, value] = *typed->begin();
    if (type == "S" || type == "B") return std::move(value);
    // Numbers arrive as text; an "N" holding anything else becomes null instead of failing.
    if (type == "N") return value.is_string() ? number_value(value.get_string()) : json::value(nullptr);
    if (type == "NULL") return nullptr;
    if (type == "BOOL") return std::move(value);
    if (type == "NS") {
        json::array out;
        if (auto* list = value.if_array())
            for (auto& n : *list) out.push_back(n.is_string() ? number_value(n.get_string()) : json::value(nullptr));
        return out;
    }
    if (type == "SS" || type == "BS") return std::move(value);
    // Lists convert element by element, recursively, so nested "L" and "M" values become plain
    // arrays and objects. A value that is not an array gives an empty array.
    if (type == "L") {
        json::array out;
        if (auto* list = value.if_array())
            for (auto& element : *list) out.push_back(from_attribute_value(element));
        return out;
    }
    if (type == "M") {
        if (auto* map = value.if_object()) return item_to_object(*map);
    }
    return nullptr;
}

RegisterDataBaseDynamo::RegisterDataBaseDynamo(std::shared_ptr<DynamoTable> table, Uuid1Generator& uuids)
    : table_(std::move(table)), uuids_(uuids) {}

std::string RegisterDataBaseDynamo::generate_request_uid() { return cloud_uid_digits(uuids_.next().upper64()); }

std::string RegisterDataBaseDynamo::insert_visitor_request(const VisitorRequestValues& request) {
    // get_string below needs a string, so a name of any other kind is refused here as an internal
    // error.
    if (!request.firstName.is_string()) throw std::runtime_error("Visitor Requests must have a first name");
    if (!request.lastName.is_string()) throw std::runtime_error("Visitor Requests must have a last name");
    const std::string uid = generate_request_uid();
    const std::int64_t timestamp = timestamp_now();
    json::object item;
    item.emplace("uid", number_attribute(uid));
    item.emplace("timestamp", number_attribute(std::to_string(timestamp)));
    item.emplace("firstName", string_attribute(request.firstName.get_string()));
    item.emplace("lastName", string_attribute(request.lastName.get_string()));
    item.emplace("company", string_attribute(required_text(request.company, "company")));
    item.emplace("email", string_attribute(required_text(request.email, "e-mail address")));
    item.emplace("photo", text_or_null_attribute(request.photo, "photo"));
    item.emplace("signature", text_or_null_attribute(request.signature, "signature"));

    // ReturnValues NONE asks for no attribute data back. Any status other than 200 is a refusal,
    // and DynamoDB's error type and message go into the exception.
    const DynamoReply reply = table_->call("PutItem", json::object{{"Item", std::move(item)}, {"ReturnValues", "NONE"}});
    if (reply.status != 200) throw std::runtime_error("New visitor request failed (" + reply.failure() + ")");
    // The id is built from the same uid and timestamp that were stored, so get_visitor_request can
    // rebuild the key from it.
    return make_request_id(uid, timestamp);
}

json::object RegisterDataBaseDynamo::get_visitor_request(std::string_view request_id) {
    const auto hyphen = request_id.find('-');
    if (hyphen == std::string_view::npos)
        throw InvalidInputError("Malformed rid: a request id is the uid, a hyphen and the timestamp");
    const std::string_view uid_text = request_id.substr(0, hyphen);
    std::string_view timestamp_text = request_id.substr(hyphen + 1);
    // Only the text up to a second hyphen is the timestamp. "0042-17-x" gives uid "42" and
    // timestamp "17" once leading zeros are dropped, so ids that differ only in leading zeros
    // reach the same item.
    timestamp_text = timestamp_text.substr(0, timestamp_text.find('-'));
    const auto uid = whole_number_digits(uid_text);
    const auto timestamp = whole_number_digits(timestamp_text);
    if (!uid || !timestamp) throw InvalidInputError("Malformed rid: uid and timestamp must be whole numbers");

    // ConsistentRead asks DynamoDB for a strongly consistent read, so a request just stored is
    // found.
    DynamoReply reply = table_->call(
        "GetItem", json::object{{"Key", json::object{{"uid", number_attribute(*uid)},
                                                     {"timestamp", number_attribute(*timestamp)}}},
                                {"ConsistentRead", true}});
    if (reply.status != 200) throw std::runtime_error("Get visitor request failed (" + reply.failure() + ")");
    json::object* body = reply.body.if_object();
    json::value* found = body ? body->if_contains("Item") : nullptr;
    // DynamoDB leaves "Item" out when no item has the key, which ends up here.
    if (!found || !found->is_object()) throw std::runtime_error("Get visitor request failed (Missing Item)");
    json::object& item = found->get_object();
    // The stored uid, normalized the same way, must equal the requested one. A missing or
    // non-number uid attribute also counts as a mismatch.
    if (whole_number_digits(number_text_of(item, "uid")) != uid)
        throw std::runtime_error("Get visitor request failed (UID mismatch)");

    json::object request;
    // Seven attributes are returned, without the signature. A missing attribute becomes null, and
    // each present one is moved out of the reply.
    for (const char* name : {"uid", "timestamp", "firstName", "lastName", "company", "email", "photo"}) {
        json::value* attribute = item.if_contains(name);
        request.emplace(name, attribute ? from_attribute_value(*attribute) : json::value(nullptr));
    }
    return request;
}

json::array RegisterDataBaseDynamo::scan_segment(int segment, const json::storage_ptr& storage) {
    json::array items(storage);
    json::value start_key;
    do {
        json::object scan;
        // Segment parameters are sent only when the table is split; with one segment this is a
        // plain paged Scan.
        if (kScanSegments > 1) {
            scan.emplace("Segment", segment);
            scan.emplace("TotalSegments", kScanSegments);
        }
        // Each page after the first resumes from the previous page's LastEvaluatedKey.
        if (!start_key.is_null()) scan.emplace("ExclusiveStartKey", std::move(start_key));
        // The page is parsed into the list's storage, so its items and their photos move into
        // items without copying.
        DynamoReply reply = table_->call("Scan", std::move(scan), storage);
        if (reply.status != 200) throw std::runtime_error("List visitor requests failed (" + reply.failure() + ")");
        // Cleared before the page is read, so a page without a LastEvaluatedKey object ends the
        // loop.
        start_key = nullptr;
        if (json::object* body = reply.body.if_object()) {
            if (json::value* page = body->if_contains("Items"); page && page->is_array())
                for (auto& item : page->get_array())
                    if (item.is_object()) items.emplace_back(item_to_object(item.get_object()));
            if (json::value* next = body->if_contains("LastEvaluatedKey"); next && next->is_object())
                start_key = std::move(*next);
        }
    } while (!start_key.is_null());
    return items;
}

json::array RegisterDataBaseDynamo::get_visitor_requests(int /*offset*/, int /*count*/) {
    // Every page is parsed into the list's own storage, so each photo moves
    // from the page into the list without a copy.
    const json::storage_ptr storage = mapped_block_storage();
    // The segments are read at once, each on a thread and connection of its
    // own, and joined in segment order: the table's items in a stable order.
    // Each in the list's storage: assigning an array of another storage would copy it.
    std::vector<json::array> segments;
    // Every slot exists before any thread starts, so neither vector reallocates while the threads
    // write. Each thread writes only its own index, so no lock is needed.
    for (int k = 0; k < kScanSegments; ++k) segments.emplace_back(storage);
    std::vector<std::exception_ptr> failures(kScanSegments);
    {
        // The jthreads join when this block ends, so every segment has finished, whether it
        // succeeded or failed, before the failures are checked.
        std::vector<std::jthread> readers;
        for (int k = 1; k < kScanSegments; ++k)
            readers.emplace_back([&, k] {
                try {
                    segments[k] = scan_segment(k, storage);
                } catch (...) {
                    failures[k] = std::current_exception();
                }
            });
        try {
            // Segment 0 is read on the calling thread while the others run.
            segments[0] = scan_segment(0, storage);
        } catch (...) {
            failures[0] = std::current_exception();
        }
    }
    // The first failure in segment order is rethrown; any later ones are dropped along with the
    // segments already read.
    for (const auto& failure : failures)
        if (failure) std::rethrow_exception(failure);
    std::size_t total = 0;
    for (const auto& part : segments) total += part.size();
    json::array requests(storage);
    // Reserved once for the total, then every item is moved across; all share one storage, so
    // photos are not copied. The result keeps segment and page order, with no sort by timestamp.
    requests.reserve(total);
    for (auto& part : segments)
        for (auto& item : part) requests.emplace_back(std::move(item));
    return requests;
}

}  // namespace krl
