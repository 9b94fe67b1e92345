#pragma once
// What the request stores of all requests share: the uid generator (so that
// uids of one process never repeat) and the slot of the cloud table handle.
// Start-up makes one and hands it to every request through AppContext.
#include "RequestDatabase/dynamo_table.hpp"
#include "RequestDatabase/register_db_aws.hpp"
#include "utils/uuid1.hpp"

namespace krl {

struct RequestStoreShared {
    Uuid1Generator uuids;
    DynamoTableSlot cloud_table{RegisterDataBaseDynamo::kTableName};
};

}  // namespace krl
