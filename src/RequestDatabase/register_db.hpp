#pragma once
// RegisterDataBase: the visitor request store as the intake sees it. Each
// construction chooses the back end anew: the local SQLite store when the
// environment variable LOCAL_SERVER is present (any value, even empty), with
// the limit of RequestDatabase max_records, else the DynamoDB store. Every
// call is forwarded unchanged to the chosen back end.
//
// Failures: the back ends' (register_db_local.hpp, register_db_aws.hpp);
// ConfigError when the local store is chosen and max_records is missing; the
// cloud table handle's configuration errors (made again at the next try).
#include <iosfwd>
#include <memory>

#include "RequestDatabase/request_store.hpp"

namespace krl {

struct AppContext;
struct RequestStoreShared;

class RegisterDataBase {
public:
    // `out` receives the local store's printed lines (standard output).
    explicit RegisterDataBase(const AppContext& app);
    RegisterDataBase(const AppContext& app, std::ostream& out);
    ~RegisterDataBase();

    bool is_local() const { return local_; }

    std::string insert_visitor_request(const VisitorRequestValues& request) {
        return store_->insert_visitor_request(request);
    }
    boost::json::object get_visitor_request(std::string_view request_id) {
        return store_->get_visitor_request(request_id);
    }
    boost::json::array get_visitor_requests(int offset = 0, int count = 10) {
        return store_->get_visitor_requests(offset, count);
    }
    std::string generate_request_uid() { return store_->generate_request_uid(); }

private:
    // Used when the context carries no shared state (tests that build a bare
    // context): this object's own, so uids are unique within it only.
    std::unique_ptr<RequestStoreShared> own_shared_;
    bool local_ = false;
    std::unique_ptr<RequestStore> store_;
};

}  // namespace krl
