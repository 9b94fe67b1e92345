// The visitor request rows (stage B: they need a session, not the Castwell clients).
#include "RequestDatabase/handle_visitor_request.hpp"
#include "api/operation_index.hpp"
#include "api/rows/rows.hpp"

namespace krl {

void register_visitor_request_rows(OperationIndex& index) {
    index.add("newVisitorRequest", Stage::B, [](RowContext& ctx) -> RowResult {
        // Passes the whole body on and answers with the new request's rid as {"rid": rid}.
        const std::string rid = handle_new_visitor_request(ctx.body, ctx.app);
        return boost::json::value(boost::json::object{{"rid", rid}});
    });
    index.add("getVisitorRequest", Stage::B, [](RowContext& ctx) -> RowResult {
        // Only the presence of rid is checked here; its JSON value goes to the lookup whatever its
        // type.
        const auto& rid = require_field(ctx.body, "rid", "Missing RID");
        return boost::json::value(handle_visitor_lookup(ctx.app, rid));
    });
    index.add("getVisitorRequests", Stage::B, [](RowContext& ctx) -> RowResult {
        // Reads no body members; the list comes from the app alone.
        return boost::json::value(handle_get_visitor_requests(ctx.app));
    });
}

}  // namespace krl
