/*
 * Builds the per-call store facade: takes the shared state from the application context, or makes
 * a private one, then constructs the local SQLite or the DynamoDB back end on top of it.
 */
#include "RequestDatabase/register_db.hpp"

#include <cstdlib>
#include <iostream>

#include "RequestDatabase/register_db_aws.hpp"
#include "RequestDatabase/register_db_local.hpp"
#include "RequestDatabase/store_shared.hpp"
#include "core/app_context.hpp"
#include "core/ini_config.hpp"

namespace krl {

RegisterDataBase::RegisterDataBase(const AppContext& app) : RegisterDataBase(app, std::cout) {}

RegisterDataBase::RegisterDataBase(const AppContext& app, std::ostream& out) {
    RequestStoreShared* shared = app.request_store;
    // Without shared state in the context, the uid generator and WAL keeper used below belong to
    // this object alone.
    if (!shared) {
        own_shared_ = std::make_unique<RequestStoreShared>();
        shared = own_shared_.get();
    }
    local_ = std::getenv("LOCAL_SERVER") != nullptr;
    if (local_) {
        store_ = std::make_unique<RegisterDataBaseLocal>(app.config.get("RequestDatabase", "max_records"),
                                                         shared->uuids, out,
                                                         RegisterDataBaseLocal::kFileName, &shared->wal_keeper);
    } else {
        store_ = std::make_unique<RegisterDataBaseDynamo>(shared->cloud_table.get(), shared->uuids);
    }
}

// Defined here, where RequestStoreShared is a complete type: the header only declares it, and
// destroying own_shared_ needs the full type.
RegisterDataBase::~RegisterDataBase() = default;

}  // namespace krl
