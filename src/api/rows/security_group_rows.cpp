// The API row served by SecurityGroupsAPI (stage C).
#include <stdexcept>

#include "Castwell/api_securitygroups.hpp"
#include "api/operation_index.hpp"
#include "api/rows/rows.hpp"

namespace krl {

void register_security_group_rows(OperationIndex& index) {
    auto groups_api = [](RowContext& ctx) -> SecurityGroupsAPI& {
        if (!ctx.security_groups) throw std::logic_error("getSecurityGroups runs without a SecurityGroupsAPI");
        return *ctx.security_groups;
    };
    index.add_read(
        "getSecurityGroups", [groups_api](RowContext& ctx) -> RowResult { return groups_api(ctx).get_security_groups(); },
        [groups_api](RowContext& ctx) -> CastwellRead {
            const SecurityGroupsAPI& api = groups_api(ctx);
            return {api.url(), api.auth(),
                    [](const HttpResponse& response) -> RowResult {
                        return SecurityGroupsAPI::security_groups_from(response);
                    }};
        });
}

}  // namespace krl
