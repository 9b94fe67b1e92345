#pragma once
// The dispatcher's index of operations. Each module registers its own rows
// (name, stage, work); the dispatcher knows nothing else about them.
// Header-only so that modules below the dispatcher can register rows.
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json.hpp>

#include "Castwell/bearer_auth.hpp"
#include "Castwell/http_client.hpp"
#include "core/app_context.hpp"
#include "utils/json_fields.hpp"

namespace krl {

class AuthToken;
class CardHoldersAPI;
class SecurityGroupsAPI;

// A: before any session check; B: after the session check;
// C: after the Castwell clients have been created.
enum class Stage { A, B, C };

// What a row receives; later stages fill more of it.
struct RowContext {
    const AppContext& app;
    boost::json::object& body;
    AuthToken& auth;
    std::string bearer_token;                      // stages B and C
    std::string role;                              // stages B and C
    CardHoldersAPI* cardholders = nullptr;         // stage C
    SecurityGroupsAPI* security_groups = nullptr;  // stage C
};

// A row's reply: a JSON object or array, or nothing (an empty 200 reply).
using RowResult = std::optional<boost::json::value>;
using RowFunction = std::function<RowResult(RowContext&)>;

// A stage C row that is one GET on the Castwell server may also offer that
// read on its own, so that the HTTP layer can make it without holding a
// thread while it waits: the URL, the bearer, and how the answer becomes the
// row's result (failures as run would raise them). The read function gets
// the context of stage B (no Castwell clients).
struct CastwellRead {
    std::string url;
    BearerAuth auth;
    std::function<RowResult(const HttpResponse&)> finish;
};
using ReadFunction = std::function<CastwellRead(RowContext&)>;

struct OperationRow {
    std::string name;
    Stage stage;
    RowFunction run;
    ReadFunction read;  // empty unless the row offers its read
};

class OperationIndex {
public:
    void add(std::string name, Stage stage, RowFunction run) {
        rows_.push_back({std::move(name), stage, std::move(run), {}});
    }
    // A stage C row that also offers its one Castwell read.
    void add_read(std::string name, RowFunction run, ReadFunction read) {
        rows_.push_back({std::move(name), Stage::C, std::move(run), std::move(read)});
    }
    const OperationRow* find(std::string_view name) const {
        for (const auto& row : rows_)
            if (row.name == name) return &row;
        return nullptr;
    }
    const std::vector<OperationRow>& rows() const { return rows_; }

private:
    std::vector<OperationRow> rows_;
};

}  // namespace krl
