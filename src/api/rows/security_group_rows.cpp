// The API row served by SecurityGroupsAPI (stage C).
#include <stdexcept>

#include "Castwell/api_securitygroups.hpp"
#include "api/operation_index.hpp"
#include "api/rows/rows.hpp"

namespace krl {

void register_security_group_rows(OperationIndex& index) {
    // Registers two forms of one read. The first lambda calls the client. The second describes the
    // same read as the client's URL for the app, the caller's bearer token and the client's
    // response parser.
    index.add_read(
        "getSecurityGroups",
        [](RowContext& ctx) -> RowResult {
            if (!ctx.security_groups) throw std::logic_error("getSecurityGroups runs without a SecurityGroupsAPI");
            return ctx.security_groups->get_security_groups();
        },
        [](RowContext& ctx) -> CastwellRead {
            return {SecurityGroupsAPI::url_for(ctx.app), BearerAuth(ctx.bearer_token),
                    [](const HttpResponse& response) -> RowResult {
                        return SecurityGroupsAPI::security_groups_from(response);
                    }};
        });
}

}  // namespace krl
