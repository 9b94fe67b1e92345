// Hostile input through the real server: nesting bombs, encoded paths out of
// www/, and session tokens that were forged, signed with another algorithm or
// key, or have aged out. Each gets its clear refusal and the server goes on.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "api/cwt_seal.hpp"
#include "api/jwt_hs256.hpp"
#include "support/stand_in_suite.hpp"
#include "utils/base64.hpp"

using namespace krl::test;
namespace json = boost::json;

namespace {

class HostileInputTest : public StandInSuite {
protected:
    // Goes through raw_request rather than api_post so that bodies which are not valid JSON, such
    // as the nesting bombs, reach the server byte for byte; Content-Length is the exact body size,
    // so the whole body is read before parsing fails.
    static TestReply post(const std::string& body) {
        return raw_request(server_->port(),
                           "POST /api HTTP/1.0\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body);
    }
    // A guest login with an empty password must still get 200, showing the refused input left the
    // server working.
    static void expect_served() {
        EXPECT_EQ(api_post(server_->port(), {{"operation", "getToken"}, {"username", "guest"}, {"password", ""}}).status,
                  200);
    }
};

// The stand-in suite's signing key (tests/support/castwell_sim.cpp).
constexpr const char* kKey = "integration-signing-key";

// Current Unix time in whole seconds, used as the "ts" of the tokens built here; subtracting from
// it makes aged tokens.
std::int64_t now() {
    return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// alg defaults to HS256, so only the cases that test the algorithm check pass another value; the
// role goes in both header and claims.
json::object head(std::int64_t ts, const char* role, const char* alg = "HS256") {
    return {{"alg", alg}, {"typ", "JWT"}, {"ts", ts}, {"type", role}};
}

// Every token carries the same sealed cwt, made with the suite's key, so the cases differ only by
// header, timestamp, role and signature.
json::object claims(std::int64_t ts, const char* role) {
    return {{"cwt", krl::CwtSeal(kKey).seal("cw-anything")}, {"ts", ts}, {"type", role}};
}

}  // namespace

TEST_F(HostileInputTest, NestingBombsAndEncodedPathsAreRefused) {
    // 100,000 open brackets then 100,000 closing ones, 200,000 bytes of nesting with no content.
    const std::string deep_array = std::string(100'000, '[') + std::string(100'000, ']');
    std::string deep_object;
    for (int i = 0; i < 20'000; ++i) deep_object += "{\"a\":";
    deep_object += "1" + std::string(20'000, '}');
    const std::string bomb_in_field =
        R"({"operation": "getToken", "username": )" + std::string(50'000, '[') + std::string(50'000, ']') + "}";
    // All three bombs, including one buried in a field value, must draw the same decode refusal
    // rather than a crash or a different error.
    for (const std::string& body : {deep_array, deep_object, bomb_in_field}) {
        SCOPED_TRACE(body.substr(0, 40));
        const TestReply reply = post(body);
        EXPECT_EQ(reply.status, 400);
        EXPECT_EQ(error_of(reply), "BadRequest - Unable to decode input");
    }

    struct Case {
        const char* target;
        int status;
    };
    // Percent-encoded dots and slashes are taken literally as part of a file name and draw 404;
    // only the plain "../" path, which climbs out of www/, is refused with 401.
    const std::vector<Case> paths = {
        {"/%2e%2e/config.ini.html", 404},       // taken as a file name, not as "up"
        {"/..%2fconfig.ini.html", 404},
        {"/%2e%2e%2f%2e%2e%2fetc/passwd.html", 404},
        {"/images/../../config.ini.html", 401},
        {"/images/%00.html", 404},
    };
    for (const auto& c : paths) {
        SCOPED_TRACE(c.target);
        const TestReply reply = http_get(server_->port(), c.target);
        EXPECT_EQ(reply.status, c.status);
        // No reply, whatever its status, may carry the config file's token_pwd text.
        EXPECT_EQ(reply.body.find("token_pwd"), std::string::npos);
    }
    expect_served();
}

TEST_F(HostileInputTest, ForgedForeignAndAgedTokensAreRefused) {
    // One timestamp for every case, so the aged token is exactly 3541 s older than the others.
    const std::int64_t t = now();
    // Header says "none" and the signature part after the last dot is empty.
    const std::string unsigned_none =
        krl::base64url_encode(json::serialize(head(t, "admin", "none"))) + "." +
        krl::base64url_encode(json::serialize(claims(t, "admin"))) + ".";
    const std::string guest = krl::jwt_hs256_sign(head(t, "guest"), claims(t, "guest"), kKey);
    // Keeps the header and signature of a valid guest token and swaps in admin claims, so only
    // signature verification can catch it.
    const std::string raised =  // a guest token whose role was rewritten, its signature kept
        guest.substr(0, guest.find('.')) + "." + krl::base64url_encode(json::serialize(claims(t, "admin"))) +
        guest.substr(guest.rfind('.'));

    struct Case {
        const char* name;
        std::string token;
        const char* operation;
        int status;
        std::string message;
    };
    // Algorithm and signature failures answer 500, while expiry and permission failures answer
    // 401; 3541 s is one second past 59 minutes, and 5000 dots split into far more than three
    // parts.
    const std::vector<Case> cases = {
        {"alg none", unsigned_none, "getOnsiteCount", 500, "InternalServerError: The token's algorithm is not HS256"},
        {"HS384 header", krl::jwt_hs256_sign(head(t, "admin", "HS384"), claims(t, "admin"), kKey), "getOnsiteCount", 500,
         "InternalServerError: The token's algorithm is not HS256"},
        {"another key", krl::jwt_hs256_sign(head(t, "admin"), claims(t, "admin"), "guessed-key"), "getOnsiteCount", 500,
         "InternalServerError: Signature verification failed"},
        {"role rewritten", raised, "getOnsiteCount", 500, "InternalServerError: Signature verification failed"},
        {"guest asking for an admin operation", guest, "getOnsiteCount", 401, "Unauthorized: Operation Not Permitted"},
        {"older than 59 minutes", krl::jwt_hs256_sign(head(t - 3541, "admin"), claims(t - 3541, "admin"), kKey),
         "getOnsiteCount", 401, "Unauthorized: Token Expired"},
        {"issued in the far past", krl::jwt_hs256_sign(head(0, "guest"), claims(0, "guest"), kKey), "getSecurityGroups",
         401, "Unauthorized: Token Expired"},
        {"garbage", std::string(5000, '.'), "getSecurityGroups", 500,
         "InternalServerError: Malformed token: not three dot-separated parts"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const TestReply reply = api_post(server_->port(), {{"operation", c.operation}, {"token", c.token}});
        EXPECT_EQ(reply.status, c.status) << reply.body;
        EXPECT_EQ(error_of(reply), c.message);
    }
    // None of them reached the Castwell server.
    EXPECT_TRUE(sim_->requests().empty());
    expect_served();
}
