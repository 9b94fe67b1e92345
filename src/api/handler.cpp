/*
 * Routes one API event to its operation row and turns every failure into a BrenwickKRLError with a
 * category prefix. prepare_call builds the session-token service. check_call then checks the
 * event's shape, finds the row and, unless the row is stage A, verifies the token. The State it
 * fills is owned by the returned PreparedCall. run executes the row, building the Castwell clients
 * for stage C. read and finish_read let an asynchronous caller make a stage C row's single GET
 * itself. Large-reply operations first take a share of a process-wide limit.
 */
#include "api/handler.hpp"
#include "api/rows/rows.hpp"

#include <atomic>
#include <optional>
#include <string_view>

#include "Castwell/api_cardholders.hpp"
#include "Castwell/api_securitygroups.hpp"
#include "api/auth_token.hpp"
#include "errors/errors.hpp"
#include "utils/json_text.hpp"

namespace krl {

namespace json = boost::json;

std::string classify(const std::exception_ptr& failure) {
    // The first matching clause wins, so the order of the catches fixes the prefix. A
    // TokenFormatError derives only from std::runtime_error, so it ends as InternalServerError.
    try {
        std::rethrow_exception(failure);
    } catch (const InvalidInputError& e) {
        return std::string("BadRequest: ") + e.what();
    } catch (const NotFoundError& e) {
        return std::string("NotFound: ") + e.what();
    } catch (const HttpStatusError& e) {
        return std::string("InternalServerError: ") + e.what();
    } catch (const HttpConnectionError& e) {
        return std::string("ServiceUnavailable: The Castwell Server is unreachable/offline.") + e.what();
    } catch (const HttpResponseTimeoutError& e) {
        return std::string("GatewayTimeout: The Castwell Server is taking too long to respond.") + e.what();
    } catch (const HttpClientError& e) {
        return std::string("InternalServerError: ") + e.what();
    } catch (const ServiceUnavailable& e) {
        return std::string("ServiceUnavailable: ") + e.what();
    } catch (const UnauthorizedError& e) {
        return std::string("Unauthorized: ") + e.what();
    } catch (const TokenAPIError& e) {
        return std::string("Unauthorized: ") + e.what();
    } catch (const std::exception& e) {
        return std::string("InternalServerError: ") + e.what();
    } catch (...) {
        // Exceptions that are not std::exception still get a prefix.
        return "InternalServerError: unknown failure";
    }
}

namespace {

// Operations whose replies hold every stored visitor request, photos included.
constexpr std::string_view kLargeReplyOperations[] = {"getVisitorRequests"};

// Counts the large replies being made or written; a share is given back when
// its holder is dropped.
class LargeReplyGate {
public:
    std::shared_ptr<void> try_enter() {
        // Compare-and-swap loop: a failed exchange reloads n, so the limit test reruns on the
        // fresh count. With four holders, a fifth caller gets null and the count stays at 4.
        std::size_t n = in_use_.load();
        do {
            if (n >= kLargeRepliesAtOnce) return nullptr;
        } while (!in_use_.compare_exchange_weak(n, n + 1));
        // The shared_ptr owns nothing. Its deleter only gives the share back, once the last copy
        // is dropped. The gate is a function-local static, so it outlives every holder.
        return std::shared_ptr<void>(this, [](void* gate) { static_cast<LargeReplyGate*>(gate)->in_use_.fetch_sub(1); });
    }

private:
    std::atomic<std::size_t> in_use_{0};
};

LargeReplyGate& large_reply_gate() {
    static LargeReplyGate gate;
    return gate;
}

// Runs a row; a large-reply operation first takes its share of the limit.
RowResult run_row(const OperationRow& row, RowContext& ctx, std::shared_ptr<void>& hold) {
    // The share goes into the caller's hold before the row runs, so it lasts past this function
    // while the reply is built and written.
    for (const std::string_view name : kLargeReplyOperations) {
        if (row.name != name) continue;
        hold = large_reply_gate().try_enter();
        if (!hold)
            throw ServiceUnavailable("Server busy: " + std::to_string(kLargeRepliesAtOnce) +
                                     " lists of visitor requests are being sent already; try again shortly");
    }
    return row.run(ctx);
}

[[noreturn]] void throw_classified(const std::exception_ptr& failure) {
    throw BrenwickKRLError(classify(failure), failure);
}

}  // namespace

// A call checked up to its row.
struct PreparedCall::State {
    State(json::value e, const AppContext& a) : event(std::move(e)), app(a) {}
    json::value event;
    const AppContext& app;
    // Optional because it is built inside prepare_call's own try, after the State exists.
    std::optional<AuthToken> auth;
    json::object body;
    // Null for an unknown or non-string operation name; run_call then refuses the call.
    const OperationRow* row = nullptr;
    std::string bearer_token;
    std::string role;
    // Filled once by read() and used again by later read() calls and by finish_read.
    std::optional<CastwellRead> read;
};

PreparedCall::PreparedCall(std::unique_ptr<State> state) : state_(std::move(state)) {}
PreparedCall::~PreparedCall() = default;
PreparedCall::PreparedCall(PreparedCall&&) noexcept = default;
PreparedCall& PreparedCall::operator=(PreparedCall&&) noexcept = default;

namespace {

// The dispatch steps up to the row, after the session-token service exists;
// every failure raised here is classified by the caller.
void check_call(PreparedCall::State& call, const OperationIndex& operations) {
    // A missing context or resource-path points to the gateway mapping rather than the caller,
    // hence ServiceUnavailable.
    json::object* ev = call.event.if_object();
    const json::value* context = ev ? ev->if_contains("context") : nullptr;
    if (!context)
        throw ServiceUnavailable(
            "API Gateway Setup (Probable cause: Method request pass-through mapping template not set.)");
    const json::value* resource = context->is_object() ? context->get_object().if_contains("resource-path") : nullptr;
    if (!resource) throw ServiceUnavailable("resource-path not found");
    if (!resource->is_string() || resource->get_string() != "/api")
        throw InvalidInputError("Operation not supported");

    json::value* body_value = ev->if_contains("body-json");
    if (!body_value) throw InvalidInputError("No JSON Parameters.");
    // A body that is not an object cannot name an operation.
    if (!is_json_object(*body_value)) throw InvalidInputError("Missing operation parameter.");
    // The body is moved out of the event into the State, so rows may change it.
    call.body = std::move(body_value->get_object());
    const json::value* op_value = call.body.if_contains("operation");
    if (!op_value) throw InvalidInputError("Missing operation parameter.");
    // A non-string operation is rendered as JSON text for the session check and never matches a
    // row: 42 gives "42" and a null row.
    const std::string operation = op_value->is_string() ? std::string(op_value->get_string()) : to_json_text(*op_value);
    call.row = op_value->is_string() ? operations.find(operation) : nullptr;
    // Stage A rows skip every token check.
    if (call.row && call.row->stage == Stage::A) return;

    const json::value* token = call.body.if_contains("token");
    if (!token) throw InvalidInputError("Missing Token Key");
    // An absent key is a bad request, while an empty string or null is Unauthorized. Any other
    // value goes to verify.
    if (token->is_string() && token->get_string().empty()) throw UnauthorizedError("Empty Token");
    if (token->is_null()) throw UnauthorizedError("Missing Token");

    auto [bearer, role] = call.auth->verify(*token, operation);
    call.bearer_token = std::move(bearer);
    call.role = std::move(role);
}

// The rest of the dispatch: the row, with the Castwell clients of stage C.
RowResult run_call(PreparedCall::State& call, std::shared_ptr<void>& hold) {
    // Stage B rows get null client pointers; the clients are built only below.
    RowContext ctx{call.app, call.body, *call.auth, call.bearer_token, call.role, nullptr, nullptr};
    if (call.row && call.row->stage != Stage::C) return run_row(*call.row, ctx, hold);

    // The clients live on this frame and ctx holds raw pointers to them, so a row must not keep
    // those pointers past its return.
    CardHoldersAPI cardholders(call.app, call.bearer_token);
    SecurityGroupsAPI security_groups(call.app, call.bearer_token);
    ctx.cardholders = &cardholders;
    ctx.security_groups = &security_groups;
    // A null row also reaches this point, so an unknown operation is refused only after the token
    // check and client construction.
    if (call.row) return run_row(*call.row, ctx, hold);

    throw InvalidInputError("Operation not supported");
}

}  // namespace

PreparedCall prepare_call(json::value event, const AppContext& app, const OperationIndex& operations) {
    auto state = std::make_unique<PreparedCall::State>(std::move(event), app);
    try {
        // A construction failure of the token service is always prefixed InternalServerError,
        // whatever its type, instead of being classified.
        state->auth.emplace(app);
    } catch (const std::exception& e) {
        throw BrenwickKRLError(std::string("InternalServerError: ") + e.what(), std::current_exception());
    }
    try {
        check_call(*state, operations);
    } catch (...) {
        throw_classified(std::current_exception());
    }
    return PreparedCall(std::move(state));
}

const CastwellRead* PreparedCall::read() {
    State& call = *state_;
    // Cached, so later calls return the same read without running the row's read function again.
    if (call.read) return &*call.read;
    if (!call.row || call.row->stage != Stage::C || !call.row->read) return nullptr;
    try {
        RowContext ctx{call.app, call.body, *call.auth, call.bearer_token, call.role, nullptr, nullptr};
        // The read function receives the stage B context, with null client pointers.
        call.read = call.row->read(ctx);
    } catch (...) {
        throw_classified(std::current_exception());
    }
    return &*call.read;
}

RowResult PreparedCall::run(std::shared_ptr<void>* reply_hold) {
    try {
        // The hold lives inside the try, so on failure it is destroyed before the error leaves and
        // the share is returned at once. On success it moves to the caller if asked for, and is
        // otherwise dropped at return.
        std::shared_ptr<void> hold;
        RowResult result = run_call(*state_, hold);
        if (reply_hold) *reply_hold = std::move(hold);
        return result;
    } catch (...) {
        throw_classified(std::current_exception());
    }
}

RowResult PreparedCall::finish_read(const HttpResponse& response, std::exception_ptr failure) {
    // read() must have returned non-null first, since that is what fills state_->read.
    if (!state_->read) throw std::logic_error("finish_read without a read");
    // A transport failure gets the same prefix run would give it: an HttpConnectionError becomes
    // ServiceUnavailable.
    if (failure) throw_classified(failure);
    try {
        return state_->read->finish(response);
    } catch (...) {
        throw_classified(std::current_exception());
    }
}

RowResult handler(json::value event, const json::value& /*context*/, const AppContext& app,
                  const OperationIndex& operations, std::shared_ptr<void>* reply_hold) {
    // Both steps run on the caller's thread, including any Castwell calls of stage C.
    return prepare_call(std::move(event), app, operations).run(reply_hold);
}

OperationIndex build_operation_index() {
    // Registration order is the match order, because find returns the first row with a given name.
    OperationIndex index;
    register_token_rows(index);
    register_cardholder_rows(index);
    register_security_group_rows(index);
    register_badge_rows(index);
    register_visitor_request_rows(index);
    return index;
}

}  // namespace krl
