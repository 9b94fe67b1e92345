/*
 * Sends DynamoDB JSON API calls over libcurl, which signs each request with SigV4 from credentials
 * the provider supplies. Easy handles are taken from a small shared pool and returned after a
 * completed transfer, so their open connections are reused. Each reply's status and parsed JSON
 * body go back as a DynamoReply. DynamoTableSlot creates one table lazily from the process
 * environment and hands out that same shared table.
 */
#include "RequestDatabase/dynamo_table.hpp"

#include <boost/json.hpp>

#include "utils/json_text.hpp"

namespace krl {

namespace json = boost::json;

namespace {

// The handle travels with the buffer so collect() can ask it for the announced length.
struct Answer {
    CURL* handle;
    std::string text;
};

// libcurl's write callback: returning less than size * count would abort the transfer, so every
// chunk is kept.
std::size_t collect(char* data, std::size_t size, std::size_t count, void* target) {
    auto* answer = static_cast<Answer*>(target);
    if (answer->text.empty()) {
        // A Scan page is up to a megabyte: room for all of it at once, not by doubling.
        curl_off_t length = -1;
        // The length is -1 when not announced. With compression it is the compressed size, so the
        // buffer may still grow later. Larger announced lengths get no reservation.
        if (curl_easy_getinfo(answer->handle, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length) == CURLE_OK && length > 0 &&
            length <= static_cast<curl_off_t>(DynamoTable::kMaxAnswerReserve))
            answer->text.reserve(static_cast<std::size_t>(length));
    }
    answer->text.append(data, size * count);
    return size * count;
}

}  // namespace

// For example, a __type ending in "#ResourceNotFoundException" with message "Requested resource
// not found" gives "ResourceNotFoundException: Requested resource not found".
std::string DynamoReply::failure() const {
    std::string type;
    std::string message;
    if (const auto* object = body.if_object()) {
        if (const auto* t = object->if_contains("__type"); t && t->is_string()) {
            type = std::string(t->get_string());
            // With no '#', rfind returns npos, npos + 1 is 0, and the whole type is kept.
            type = type.substr(type.rfind('#') + 1);  // "com.amazonaws...#ValidationException"
        }
        // When both keys are present, "Message" wins because it is read second.
        for (const char* key : {"message", "Message"})
            if (const auto* m = object->if_contains(key); m && m->is_string()) message = std::string(m->get_string());
    }
    // A body without __type, or no body at all, yields e.g. "HTTP status 503".
    if (type.empty()) type = "HTTP status " + std::to_string(status);
    return message.empty() ? type : type + ": " + message;
}

// endpoint_ and sigv4_ read region_, so region_ must stay declared before them. A missing region
// throws here.
DynamoTable::DynamoTable(std::string table_name, AwsEnvironment env)
    : name_(std::move(table_name)),
      region_(resolve_aws_region(env)),
      endpoint_(resolve_dynamodb_endpoint(env, region_) + "/"),
      sigv4_("aws:amz:" + region_ + ":dynamodb"),
      credentials_(std::move(env)) {}

DynamoTable::~DynamoTable() = default;

aws::CurlEasy DynamoTable::take_handle() {
    {
        std::lock_guard lock(pool_mutex_);
        if (!pool_.empty()) {
            aws::CurlEasy handle = std::move(pool_.back());
            pool_.pop_back();
            // Resetting clears the options of the previous call, so every option below must be set
            // again on each call.
            curl_easy_reset(handle.get());  // keeps its open connections
            return handle;
        }
    }
    aws::CurlEasy handle(curl_easy_init());
    if (!handle) throw DynamoTransportError("DynamoDB: cannot create an HTTP handle");
    return handle;
}

void DynamoTable::give_back(aws::CurlEasy handle) {
    std::lock_guard lock(pool_mutex_);
    // A handle beyond kPoolSize is destroyed when the parameter goes out of scope.
    if (pool_.size() < kPoolSize) pool_.push_back(std::move(handle));
}

DynamoReply DynamoTable::call(std::string_view operation, json::object request, const json::storage_ptr& storage) {
    const AwsCredentials credentials = credentials_.get();
    std::string body;
    {
        json::object named;
        named.reserve(request.size() + 1);
        // TableName goes in first, and emplace does not replace an existing key, so a TableName
        // inside the request is dropped.
        named.emplace("TableName", name_);
        for (auto& member : request) named.emplace(member.key(), std::move(member.value()));
        request = {};
        // libcurl does not copy POSTFIELDS, so body must live until the transfer ends.
        body = to_json_text(named);
    }

    aws::CurlList headers;
    aws::append_header(headers, "Content-Type: application/x-amz-json-1.0");
    aws::append_header(headers, "X-Amz-Target: DynamoDB_20120810." + std::string(operation));
    if (!credentials.session_token.empty())
        aws::append_header(headers, "X-Amz-Security-Token: " + credentials.session_token);

    aws::CurlEasy handle = take_handle();
    CURL* h = handle.get();
    Answer answer{h, {}};
    curl_easy_setopt(h, CURLOPT_URL, endpoint_.c_str());
    curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(h, CURLOPT_POST, 1L);
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, body.data());
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.get());
    // libcurl computes the signature itself, taking the key id and secret from USERNAME and
    // PASSWORD.
    curl_easy_setopt(h, CURLOPT_AWS_SIGV4, sigv4_.c_str());
    curl_easy_setopt(h, CURLOPT_USERNAME, credentials.access_key_id.c_str());
    curl_easy_setopt(h, CURLOPT_PASSWORD, credentials.secret_access_key.c_str());
    curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, kConnectTimeoutMs);
    // Aborts when fewer than one byte per second arrives for kIdleTimeoutSeconds.
    curl_easy_setopt(h, CURLOPT_LOW_SPEED_LIMIT, 1L);
    curl_easy_setopt(h, CURLOPT_LOW_SPEED_TIME, kIdleTimeoutSeconds);
    // Timeouts are kept from using signals, which matters when several threads call at once.
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    // An empty string accepts every encoding libcurl supports and has it decode the body.
    curl_easy_setopt(h, CURLOPT_ACCEPT_ENCODING, "");
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, collect);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &answer);
    const CURLcode rc = curl_easy_perform(h);
    // On a transport failure the handle is not returned to the pool and is destroyed.
    if (rc != CURLE_OK)
        throw DynamoTransportError("DynamoDB " + std::string(operation) + " at " + endpoint_ + " failed: " +
                                   curl_easy_strerror(rc));
    DynamoReply reply;
    // The status is read before the handle goes back, since another thread may take and reset it.
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &reply.status);
    give_back(std::move(handle));

    if (!answer.text.empty()) {
        try {
            reply.body = parse_json(answer.text, storage);
        } catch (const std::exception&) {
            // Text that is not JSON is an error only with status 200. Otherwise the body stays
            // empty and failure() reports the status.
            if (reply.status == 200)
                throw DynamoTransportError("DynamoDB " + std::string(operation) + " answered with no JSON");
        }
    }
    return reply;
}

std::shared_ptr<DynamoTable> DynamoTableSlot::get() {
    std::lock_guard lock(mutex_);
    // When construction throws, table_ stays empty and the next call tries again.
    if (!table_) table_ = std::make_shared<DynamoTable>(table_name_, AwsEnvironment::from_process());
    return table_;
}

}  // namespace krl
