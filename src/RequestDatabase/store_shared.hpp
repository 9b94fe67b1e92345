#pragma once
// What the request stores of all requests share: the uid generator (so that
// uids of one process never repeat), the slot of the cloud table handle,
// the trusted roots the notices' SMTP submissions verify against, and the
// keeper of the local database file's write-ahead log.
// Start-up makes one and hands it to every request through AppContext.
#include "Email/mail_trust.hpp"
#include "RequestDatabase/dynamo_table.hpp"
#include "RequestDatabase/register_db_aws.hpp"
#include "RequestDatabase/wal_keeper.hpp"
#include "utils/uuid1.hpp"

namespace krl {

struct RequestStoreShared {
    Uuid1Generator uuids;
    DynamoTableSlot cloud_table{RegisterDataBaseDynamo::kTableName};
    MailTrust mail_trust;
    WalKeeper wal_keeper;
};

}  // namespace krl
