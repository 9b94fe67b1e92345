#pragma once
// DynamoTable: the handle of one DynamoDB table, spoken to over DynamoDB's
// JSON protocol (POST with X-Amz-Target "DynamoDB_20120810.<Operation>"),
// signed with AWS Signature Version 4 by libcurl. Region, endpoint and
// credentials come from the standard AWS configuration (aws_config.hpp).
//
// Made once and shared by every cloud store object of the process: calls
// from many threads at once are safe (each call takes its own libcurl handle
// from a small pool that keeps connections open; credentials are shared
// under a lock).
//
// Failures: AwsConfigError at construction (no region, bad endpoint) and on a
// call (no credentials); DynamoTransportError when no HTTP answer came (the
// endpoint is unreachable, TLS fails, or the answer stalls for
// kIdleTimeoutSeconds). An HTTP answer of any status is returned to the
// caller, who decides what a refusal means. All are internal errors.
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include "RequestDatabase/aws_config.hpp"
#include "RequestDatabase/curl_handles.hpp"

namespace krl {

class DynamoTransportError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

struct DynamoReply {
    long status = 0;
    boost::json::value body;  // the parsed answer; null when it was empty or no JSON

    // "<error type>: <message>" of a refusal, from DynamoDB's error body.
    std::string failure() const;
};

class DynamoTable {
public:
    static constexpr long kConnectTimeoutMs = 10'000;
    static constexpr long kIdleTimeoutSeconds = 60;  // no byte moved for this long ends a call
    static constexpr std::size_t kPoolSize = 8;      // idle handles kept for reuse
    static constexpr std::size_t kMaxAnswerReserve = 16 * 1024 * 1024;  // reserved at once from Content-Length

    // Resolves region and endpoint now; credentials at the first call.
    DynamoTable(std::string table_name, AwsEnvironment env);
    ~DynamoTable();
    DynamoTable(const DynamoTable&) = delete;
    DynamoTable& operator=(const DynamoTable&) = delete;

    const std::string& name() const { return name_; }
    const std::string& region() const { return region_; }
    const std::string& endpoint() const { return endpoint_; }

    // Calls `operation` (PutItem, GetItem, Scan...) with `request`, to which
    // the table's name is added. The answer is parsed into `storage`.
    DynamoReply call(std::string_view operation, boost::json::object request,
                     const boost::json::storage_ptr& storage = {});

private:
    aws::CurlEasy take_handle();
    void give_back(aws::CurlEasy handle);

    std::string name_;
    std::string region_;
    std::string endpoint_;
    std::string sigv4_;  // "aws:amz:REGION:dynamodb"
    AwsCredentialsProvider credentials_;
    std::mutex pool_mutex_;
    std::vector<aws::CurlEasy> pool_;
};

// The process-wide slot of a table handle: made at its first use; when making
// it fails, the next use tries again. Thread-safe.
class DynamoTableSlot {
public:
    explicit DynamoTableSlot(std::string table_name) : table_name_(std::move(table_name)) {}
    std::shared_ptr<DynamoTable> get();

private:
    std::string table_name_;
    std::mutex mutex_;
    std::shared_ptr<DynamoTable> table_;
};

}  // namespace krl
