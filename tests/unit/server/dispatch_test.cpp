/*
 * Tests how errors become reply text and status codes, how a raw request becomes the event JSON,
 * and how the handler checks an event. classify turns a caught exception into "Category: detail"
 * text, and status_for_message reads the status back from that text. The fixture runs handler and
 * returns the caught error text, so each table row names the first check its event fails. The last
 * test shows that large list replies hand back a share that keeps a slot taken until it is
 * dropped.
 */
#include <gtest/gtest.h>

#include <iostream>

#include "errors/errors.hpp"
#include "api/handler.hpp"
#include "server/build_event.hpp"
#include "utils/json_text.hpp"
#include "core/ini_config.hpp"
#include "core/logging.hpp"
#include "server/http_handler.hpp"

namespace json = boost::json;

// Several different kinds end up as InternalServerError, including a plain std::runtime_error.
// Connection and timeout errors put a fixed sentence before their detail, with no space between
// the two.
TEST(Classification, EveryKindGetsItsPrefix) {
    struct Case {
        std::exception_ptr failure;
        std::string message;
    };
    const Case cases[] = {
        {std::make_exception_ptr(krl::InvalidInputError("Missing uid")), "BadRequest: Missing uid"},
        {std::make_exception_ptr(krl::NotFoundError("No Cardholder Found")), "NotFound: No Cardholder Found"},
        {std::make_exception_ptr(krl::HttpStatusError("418")), "InternalServerError: 418"},
        {std::make_exception_ptr(krl::HttpConnectionError("refused")),
         "ServiceUnavailable: The Castwell Server is unreachable/offline.refused"},
        {std::make_exception_ptr(krl::HttpResponseTimeoutError("slow")),
         "GatewayTimeout: The Castwell Server is taking too long to respond.slow"},
        {std::make_exception_ptr(krl::HttpClientError("odd")), "InternalServerError: odd"},
        {std::make_exception_ptr(krl::ServiceUnavailable("resource-path not found")),
         "ServiceUnavailable: resource-path not found"},
        {std::make_exception_ptr(krl::UnauthorizedError("Empty Token")), "Unauthorized: Empty Token"},
        {std::make_exception_ptr(krl::TokenAPIError("Failed")), "Unauthorized: Failed"},
        {std::make_exception_ptr(krl::WrongTypeError("x must be a string")), "InternalServerError: x must be a string"},
        {std::make_exception_ptr(krl::CardHoldersAPIError("BadRequest - Unprocessable")),
         "InternalServerError: BadRequest - Unprocessable"},
        {std::make_exception_ptr(std::runtime_error("boom")), "InternalServerError: boom"},
    };
    for (const auto& c : cases) EXPECT_EQ(krl::classify(c.failure), c.message);
}

// The status comes from a category word that must end within the first 20 characters. "012345678
// BadRequest" ends at 20, so it gives 400, and one more digit makes it 0. In "InternalServerError:
// BadRequest - x", BadRequest ends at 31, so the status is 500.
TEST(Classification, CategoryWordMustLieWithinTwentyCharacters) {
    struct Case {
        const char* message;
        int status;
    };
    const Case cases[] = {
        {"BadRequest: x", 400},
        {"Unauthorized: x", 401},
        {"NotFound: BadRequest - x", 400},  // both words fit; BadRequest is tried first
        {"InternalServerError: BadRequest - x", 500},
        {"ServiceUnavailable: x", 503},
        {"GatewayTimeout: x", 504},
        {"something else entirely", 0},
        {"0123456789 BadRequest", 0},  // ends at character 21
        {"012345678 BadRequest", 400},
    };
    for (const auto& c : cases) EXPECT_EQ(krl::status_for_message(c.message), c.status) << c.message;
}

TEST(BuildEvent, PathQueryAndBody) {
    // A repeated key collects its values in order, + becomes a space and %C3%A9 is decoded. Empty
    // values and keys without = are dropped, and #frag is cut off.
    const json::value event = krl::build_event("/api?a=1&b=x+y&a=%C3%A9&empty=&flag#frag", std::string_view("{\"k\": [1]}"));
    EXPECT_EQ(json::serialize(event),
              R"({"context":{"resource-path":"/api"},"params":{"querystring":{"a":["1","é"],"b":["x y"]}},"body-json":{"k":[1]}})");
    // With no body, body-json is left out. An empty body, cut-off JSON or invalid UTF-8 is refused
    // as bad input.
    const json::value no_body = krl::build_event("/api", std::nullopt);
    EXPECT_FALSE(no_body.as_object().contains("body-json"));
    EXPECT_THROW(krl::build_event("/api", std::string_view("")), krl::InvalidInputError);
    EXPECT_THROW(krl::build_event("/api", std::string_view("{\"a\":")), krl::InvalidInputError);
    EXPECT_THROW(krl::build_event("/api", std::string_view("\"\xff\"")), krl::InvalidInputError);
}

// Secret keys are masked at any depth, even when the value is a number. The word "token" used as a
// value, as under x, is kept.
TEST(DebugDump, MasksPasswordsAndTokensAtAnyDepth) {
    const json::value body = json::parse(R"({"password": "p1", "a": [{"token": "t1"}, {"b": {"password": 5}}], "x": "token"})");
    const std::string_view secrets[] = {"password", "token"};
    const std::string text = krl::to_json_log_text(body, 10000, secrets);
    EXPECT_EQ(text.find("p1"), std::string::npos);
    EXPECT_EQ(text.find("t1"), std::string::npos);
    EXPECT_EQ(text.find(": 5"), std::string::npos);
    EXPECT_NE(text.find("\"x\": \"token\""), std::string::npos);
}

namespace {

struct DispatchFixture : ::testing::Test {
    krl::Loggers logs{std::cerr};
    // base_url is a well-formed URL, so the base_url check passes and the event checks are
    // reached.
    krl::IniConfig config = krl::IniConfig::parse(
        "[CW10]\nbase_url = http://127.0.0.1:1\ntoken_pwd = k\nguest_user = g\nguest_pwd = p\n"
        "[Operations]\nguest = getSecurityGroups,noSuchRow\nadmin = getOnsiteCount\n"
        "[Custom_Fields]\nvisitor_sig_field = a\nhost_sig_field = b\nnda_aggree_field = c\n");
    krl::OperationIndex index = krl::build_operation_index();

    // Any exception of another type escapes this helper and fails the test.
    std::string dispatch_error(const json::value& event) {
        const krl::AppContext app{config, logs};
        try {
            krl::handler(event, nullptr, app, index);
        } catch (const krl::BrenwickKRLError& e) {
            return e.what();
        }
        return "no error";
    }
};

}  // namespace

// Each event passes every check above it and fails just one, so a change in check order shows up
// as a different message. A trailing slash counts as an unsupported operation. getToken wants
// username and then password instead of a token. An empty token and a null token give different
// Unauthorized messages.
TEST_F(DispatchFixture, EventAndTokenChecksRunInOrder) {
    struct Case {
        const char* event;
        const char* message;
    };
    const Case cases[] = {
        {R"({})", "ServiceUnavailable: API Gateway Setup (Probable cause: Method request pass-through mapping template not set.)"},
        {R"({"context": {}})", "ServiceUnavailable: resource-path not found"},
        {R"({"context": {"resource-path": "/api/"}, "body-json": {}})", "BadRequest: Operation not supported"},
        {R"({"context": {"resource-path": "/api"}})", "BadRequest: No JSON Parameters."},
        {R"({"context": {"resource-path": "/api"}, "body-json": {"token": "x"}})", "BadRequest: Missing operation parameter."},
        {R"({"context": {"resource-path": "/api"}, "body-json": [1]})", "BadRequest: Missing operation parameter."},
        {R"({"context": {"resource-path": "/api"}, "body-json": {"operation": "getToken", "token": "x"}})", "BadRequest: Missing Username"},
        {R"({"context": {"resource-path": "/api"}, "body-json": {"operation": "getToken", "username": "u"}})", "BadRequest: Missing Password"},
        {R"({"context": {"resource-path": "/api"}, "body-json": {"operation": "getSecurityGroups"}})", "BadRequest: Missing Token Key"},
        {R"({"context": {"resource-path": "/api"}, "body-json": {"operation": "getSecurityGroups", "token": ""}})", "Unauthorized: Empty Token"},
        {R"({"context": {"resource-path": "/api"}, "body-json": {"operation": "getSecurityGroups", "token": null}})", "Unauthorized: Missing Token"},
    };
    for (const auto& c : cases) EXPECT_EQ(dispatch_error(json::parse(c.event)), c.message) << c.event;
}

TEST_F(DispatchFixture, MalformedOrNumericTokenIsAnInternalError) {
    // Tokens of the wrong shape, or that are not strings, pass the presence checks and fail later.
    // rfind at position 0 tests for the prefix.
    for (const char* token : {R"("abc")", "42", R"("a.b.c")"}) {
        const std::string event = std::string(R"({"context": {"resource-path": "/api"}, "body-json": {"operation": "getSecurityGroups", "token": )") + token + "}}";
        EXPECT_EQ(dispatch_error(json::parse(event)).rfind("InternalServerError: ", 0), 0u) << token;
    }
}

TEST_F(DispatchFixture, BadBaseUrlFailsEveryRequestFirst) {
    // An empty event would otherwise give the setup message, so this shows the base_url check runs
    // first.
    config.set("CW10", "base_url", "not a url");
    EXPECT_EQ(dispatch_error(json::parse(R"({})")), "InternalServerError: Bad base_url: not a url");
}

// A list of every stored request holds megabytes until it is written: while
// kLargeRepliesAtOnce such replies are held, one more is refused at once with
// a 503 category, and a reply given back makes room again.
TEST_F(DispatchFixture, LargeListsAreLimitedWhileTheirRepliesAreHeld) {
    krl::OperationIndex lists;
    // The only operation returns [1] directly.
    lists.add("getVisitorRequests", krl::Stage::A, [](krl::RowContext&) -> krl::RowResult { return json::array{1}; });
    const krl::AppContext app{config, logs};
    const json::value event = json::parse(R"({"context": {"resource-path": "/api"}, "body-json": {"operation": "getVisitorRequests"}})");
    // Each slot keeps the non-null share it receives, until all kLargeRepliesAtOnce places are
    // taken.
    std::vector<std::shared_ptr<void>> held(krl::kLargeRepliesAtOnce);
    for (auto& hold : held) {
        EXPECT_EQ(krl::handler(event, nullptr, app, lists, &hold), json::value(json::array{1}));
        EXPECT_NE(hold, nullptr);
    }
    std::string refused;
    try {
        std::shared_ptr<void> hold;
        krl::handler(event, nullptr, app, lists, &hold);
    } catch (const krl::BrenwickKRLError& e) {
        refused = e.what();
    }
    EXPECT_EQ(refused.rfind("ServiceUnavailable: Server busy", 0), 0u) << refused;
    EXPECT_EQ(krl::status_for_message(refused), 503);
    // Dropping one share frees exactly one place.
    held.pop_back();
    std::shared_ptr<void> again;
    EXPECT_NO_THROW(krl::handler(event, nullptr, app, lists, &again));
    // Without a holder the share is given back when the call returns.
    again.reset();
    // With one place free, two calls in a row pass only if each gives its place back on return.
    EXPECT_NO_THROW(krl::handler(event, nullptr, app, lists));
    EXPECT_NO_THROW(krl::handler(event, nullptr, app, lists));
}
