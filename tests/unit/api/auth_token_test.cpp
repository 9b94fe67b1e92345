// Session tokens: issue, check and renew against a scripted local token
// service, with an injected clock. Refused tokens are forged with the real
// signing key so that each check is reached on its own.
#include <gtest/gtest.h>

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <climits>
#include <iostream>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include "api/rows/rows.hpp"
#include "support/expect_message.hpp"
#include "api/auth_token.hpp"
#include "api/cwt_seal.hpp"
#include "errors/errors.hpp"
#include "api/jwt_hs256.hpp"
#include "api/operation_index.hpp"
#include "core/ini_config.hpp"
#include "core/logging.hpp"
#include "support/local_http_peer.hpp"
#include "utils/base64.hpp"

namespace krl {
namespace {

using test::LocalHttpPeer;
using test::PeerConnection;
namespace json = boost::json;

// The signing key of the fixture's service; forge and hs512_token sign with it so that the
// signature check passes.
constexpr const char* kKey = "s3cret key";
// The fixture clock's start and the default ts of forged headers and payloads, so a forged token
// is zero seconds old unless a test moves now.
constexpr std::int64_t kT0 = 1'700'000'000;

// The token service: a login gets "cw-<username>", a renewal "renewed-<oldToken>";
// the user name "locked" is refused with 401.
LocalHttpPeer::Script token_service() {
    // Handles one connection: it reads a single request and, if none arrives, returns without
    // replying.
    return [](PeerConnection& c, LocalHttpPeer& peer) {
        auto request = c.read_request();
        if (!request) return;
        const json::object body = json::parse(request->body).as_object();
        const bool renew = request->target.ends_with("/RenewToken");
        // The request is moved into the peer's log here, so the body is parsed and the target
        // checked before this line; tests read the log through service.requests().
        peer.record(std::move(*request));
        // Only logins are refused for "locked"; a renewal never looks at a user name.
        if (!renew && body.at("username") == "locked") return c.send(LocalHttpPeer::reply_text(401, "{}"));
        // A renewal echoes oldToken behind "renewed-", so renew's result shows which Castwell
        // token was sent.
        const std::string token = renew ? "renewed-" + std::string(body.at("oldToken").as_string())
                                        : "cw-" + std::string(body.at("username").as_string());
        c.send(LocalHttpPeer::reply_text(200, json::serialize(json::object{{"token", token}})));
    };
}

// The guest list holds " getOffsiteCount" with a leading space and an empty piece between ",,",
// which the splitting test depends on; `key` lets a second service sign under a different key.
std::string settings(const std::string& base_url, const std::string& key = kKey) {
    return "[CW10]\nbase_url = " + base_url + "\ntoken_pwd = " + key +
           "\nguest_user = kiosk\nguest_pwd = kiosk-pw\n"
           "[Operations]\nguest = getToken,renewToken,getSecurityGroups, getOffsiteCount,,newVisitorRequest\n"
           "admin = createCardHolder,deleteCardHolder\n";
}

// Members are initialised in declaration order: service before config (which needs service.url()),
// config and logs before app, and now before auth.
class AuthTokenTest : public ::testing::Test {
protected:
    LocalHttpPeer service{token_service()};
    Loggers logs{std::cerr};
    IniConfig config = IniConfig::parse(settings(service.url()));
    AppContext app{config, logs};
    std::int64_t now = kT0;
    // The clock lambda returns the current value of now, so assigning now moves the time for every
    // later create, verify or renew.
    AuthToken auth{app, [this] { return now; }};

    // Decoded header and payload of a token (no checks).
    static std::pair<json::object, json::object> open(const std::string& token) {
        // Splits at the first two dots and ignores the signature part; as_object throws if either
        // decoded part is not a JSON object.
        const auto dot1 = token.find('.');
        const auto dot2 = token.find('.', dot1 + 1);
        return {json::parse(base64url_decode(token.substr(0, dot1))).as_object(),
                json::parse(base64url_decode(token.substr(dot1 + 1, dot2 - dot1 - 1))).as_object()};
    }
    // A token with this header and payload, signed with the real key.
    static std::string forge(const json::object& header, const json::object& payload) {
        return jwt_hs256_sign(header, payload, kKey);
    }
    // The defaults describe a valid admin token at kT0; json::value parameters let a test put text
    // or out-of-range values into ts and type.
    static json::object header(json::value ts = kT0, json::value type = "admin", std::string alg = "HS256") {
        return {{"alg", alg}, {"typ", "JWT"}, {"ts", ts}, {"type", type}};
    }
    // The payload repeats ts and type from the header, and verify compares the two copies; cwt is
    // the Castwell token sealed under kKey.
    static json::object payload(json::value ts = kT0, json::value type = "admin", std::string cwt = "cw-x") {
        return {{"cwt", CwtSeal(kKey).seal(cwt)}, {"ts", ts}, {"type", type}};
    }
};

// verify takes the token as a JSON value; the refusal cases also pass numbers and objects.
json::value text(const std::string& s) { return json::string(s); }

using test::expect_message;

TEST_F(AuthTokenTest, CreateThenVerifyGivesBackTheCastwellTokenAndRole) {
    struct Case {
        std::string user, password, sent_user, sent_password, role;
    };
    // Any login as exactly "guest" is sent with the configured kiosk credentials, whatever
    // password is given; other names are sent as given and get the admin role.
    const std::vector<Case> cases = {
        {"guest", "whatever", "kiosk", "kiosk-pw", "guest"},
        {"guest", "", "kiosk", "kiosk-pw", "guest"},
        {"Guest", "pw", "Guest", "pw", "admin"},  // only exactly "guest" is the guest account
        {"ann", "p\"w", "ann", "p\"w", "admin"},
    };
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const Case& c = cases[i];
        SCOPED_TRACE(c.user);
        const std::string token = auth.create(c.user, c.password);

        const auto sent = service.requests();
        // Each create sends exactly one request, so the log grows by one per case and sent[i]
        // belongs to this case.
        ASSERT_EQ(sent.size(), i + 1);
        const json::value body = json::parse(sent[i].body);
        EXPECT_EQ(body, (json::object{{"username", c.sent_user}, {"password", c.sent_password}}));

        // The scripted service answers "cw-" plus the user name it received, so the guest cases
        // get "cw-kiosk".
        const std::string castwell_token = "cw-" + c.sent_user;
        EXPECT_EQ(auth.verify(text(token), "getSecurityGroups"),
                  std::make_pair(castwell_token, c.role));

        const auto [head, claims] = open(token);
        // Compares the exact serialised text, so the key order alg, typ, ts, type is fixed as well
        // as the values.
        EXPECT_EQ(json::serialize(head),
                  R"({"alg":"HS256","typ":"JWT","ts":1700000000,"type":")" + c.role + "\"}");
        // Exactly three claims, with cwt first.
        ASSERT_EQ(claims.size(), 3u);
        EXPECT_EQ(claims.begin()->key(), "cwt");
        EXPECT_EQ(claims.at("ts"), kT0);
        EXPECT_EQ(claims.at("type").as_string(), c.role);
        // The Castwell token is not readable from the session token.
        EXPECT_EQ(token.find(castwell_token), std::string::npos);
        // The first four characters of the base64url form are looked for too, so the Castwell
        // token does not show up in encoded form either.
        EXPECT_EQ(token.find(base64url_encode(castwell_token).substr(0, 4)), std::string::npos);
    }
}

TEST_F(AuthTokenTest, RefusedLoginMakesNoToken) {
    // The service's 401 becomes a TokenAPIError whose message carries the status code.
    expect_message<TokenAPIError>([&] { auth.create("locked", "pw"); },
                                  "Failed to get back CW Token. (HTTP Status Code: 401)");
}

TEST_F(AuthTokenTest, OperationListsAreSplitAtEveryCommaWithoutTrimming) {
    // Both tokens are forged at kT0 while now is still kT0, so age never decides a case here.
    const json::value guest = text(forge(header(kT0, "guest"), payload(kT0, "guest")));
    const json::value admin = text(forge(header(), payload()));
    struct Case {
        const json::value& token;
        std::string operation;
        bool allowed;
    };
    const std::vector<Case> cases = {
        {guest, "getSecurityGroups", true},
        {guest, "newVisitorRequest", true},
        {guest, "getOffsiteCount", false},   // listed as " getOffsiteCount"
        {guest, " getOffsiteCount", true},
        {guest, "", true},                   // the empty piece between ",,"
        {guest, "getsecuritygroups", false},
        {guest, "createCardHolder", false},  // admin list only
        {guest, "noSuchOperation", false},
        {admin, "createCardHolder", true},
        {admin, "getSecurityGroups", true},  // the guest list holds for admins too
        {admin, "getOffsiteCount", false},
        {admin, "createCardHolder,deleteCardHolder", false},
    };
    for (const auto& c : cases) {
        // The token is named by comparing addresses with the guest variable.
        SCOPED_TRACE(std::string(&c.token == &guest ? "guest" : "admin") + " runs '" + c.operation + "'");
        if (c.allowed)
            EXPECT_NO_THROW(auth.verify(c.token, c.operation));
        else
            expect_message<UnauthorizedError>([&] { auth.verify(c.token, c.operation); }, "Operation Not Permitted");
    }
}

TEST_F(AuthTokenTest, AgeLimitIs3540SecondsFromTs) {
    // create runs at now == kT0, so the token's ts is kT0.
    const std::string token = auth.create("ann", "pw");
    for (const std::int64_t age : {0, 3540, -86400}) {  // a future ts passes
        SCOPED_TRACE(age);
        // Age is now minus ts: 3540 is still accepted, and a ts one day ahead gives an age of
        // -86400, which is accepted as well.
        now = kT0 + age;
        EXPECT_NO_THROW(auth.verify(text(token), "getSecurityGroups"));
    }
    // One second past the limit; the age is 3541.
    now = kT0 + 3541;
    expect_message<UnauthorizedError>([&] { auth.verify(text(token), "getSecurityGroups"); }, "Token Expired");
    // Permission is checked before age.
    expect_message<UnauthorizedError>([&] { auth.verify(text(token), "noSuchOperation"); },
                                      "Operation Not Permitted");
    // An extreme ts cannot wrap the age computation around.
    expect_message<UnauthorizedError>(
        [&] { auth.verify(text(forge(header(INT64_MIN), payload(INT64_MIN))), "getSecurityGroups"); },
        "Token Expired");
}

TEST_F(AuthTokenTest, ATokenFoundGenuineStaysBoundToItsKey) {
    const std::string token = auth.create("ann", "pw");
    // The first verify is made before the second service sees the token.
    EXPECT_EQ(auth.verify(text(token), "createCardHolder"), std::make_pair(std::string("cw-ann"), std::string("admin")));

    // The same text, checked again on this thread by a service with another
    // key, is refused as if never seen; the first service still accepts it.
    IniConfig other_config = IniConfig::parse(settings(service.url(), "another key"));
    AppContext other_app{other_config, logs};
    AuthToken other{other_app, [this] { return now; }};
    // Any exception type counts here; only the refusal matters.
    EXPECT_THROW(other.verify(text(token), "createCardHolder"), std::exception);
    EXPECT_EQ(auth.verify(text(token), "createCardHolder").first, "cw-ann");

    // A forged twin (one changed claim, same key) is its own token.
    const auto [head, claims] = open(token);
    // The copy says guest while the header still says admin; re-signed with the real key, it
    // passes the signature check and is refused by the type comparison.
    json::object changed = claims;
    changed["type"] = "guest";
    expect_message<UnauthorizedError>([&] { auth.verify(text(forge(head, changed)), "createCardHolder"); },
                                      "Corrupt Token Type");
}

// HS256 signature by hand with another digest, to forge an HS512 token.
std::string hs512_token(const json::object& head, const json::object& claims) {
    // The same signing input as HS256, base64url(header) "." base64url(payload); only the digest
    // differs.
    const std::string input = base64url_encode(json::serialize(head)) + "." + base64url_encode(json::serialize(claims));
    unsigned char mac[EVP_MAX_MD_SIZE];
    unsigned int size = 0;
    // HMAC-SHA-512 under kKey; size receives the 64-byte length of the MAC.
    HMAC(EVP_sha512(), kKey, static_cast<int>(std::strlen(kKey)), reinterpret_cast<const unsigned char*>(input.data()),
         input.size(), mac, &size);
    // The third part is the base64url of the raw MAC bytes.
    return input + "." + base64url_encode(std::string(reinterpret_cast<char*>(mac), size));
}

// Most tokens here would fail more than one check, so each expected message names the check that
// has to run first.
TEST_F(AuthTokenTest, RefusalsComeInTheirOrder) {
    const std::string good = forge(header(), payload());
    const std::string other_key = jwt_hs256_sign(header(), payload(), "another key");
    const std::string guest = forge(header(kT0, "guest"), payload(kT0, "guest"));
    // The admin header is joined to the guest token's payload and signature; that signature was
    // made over the guest header, so it no longer matches.
    const std::string spliced = good.substr(0, good.find('.')) + guest.substr(guest.find('.'));
    // An alg of "none" with an empty signature after the last dot.
    const std::string unsigned_part = base64url_encode(json::serialize(header(kT0, "admin", "none"))) + "." +
                                      base64url_encode(json::serialize(payload())) + ".";
    json::object bad_cwt = payload();
    std::string sealed(bad_cwt.at("cwt").as_string());
    // One character in the middle becomes 'B' if it was 'A' and 'A' otherwise, so the sealed text
    // always changes.
    sealed[sealed.size() / 2] = sealed[sealed.size() / 2] == 'A' ? 'B' : 'A';
    bad_cwt["cwt"] = sealed;
    json::object foreign_cwt = payload();
    foreign_cwt["cwt"] = CwtSeal("another key").seal("cw-x");
    json::object text_ts = payload();
    text_ts["ts"] = "1700000000";
    json::object huge_ts = payload();
    // 2^63 is one more than the largest signed 64-bit value, so it can only be stored as unsigned.
    huge_ts["ts"] = std::uint64_t{1} << 63;
    json::object no_header_ts = header();
    no_header_ts.erase("ts");

    struct Case {
        std::string name;
        json::value token;
        std::string message;
        bool unauthorized;  // else a token-reader failure (TokenFormatError)
    };
    // The algorithm check refuses even a valid HS256 signature under an HS512 header, a bad
    // signature wins over a type mismatch, and a bad ts claim is reported as a format failure
    // before the header and payload are compared.
    const std::vector<Case> cases = {
        {"another key", text(other_key), "Signature verification failed", false},
        {"payload of another token", text(spliced), "Signature verification failed", false},
        {"bad signature before corrupt type", text(jwt_hs256_sign(header(kT0, "guest"), payload(), "x")),
         "Signature verification failed", false},
        {"alg none", text(unsigned_part), "The token's algorithm is not HS256", false},
        {"HS512", text(hs512_token(header(kT0, "admin", "HS512"), payload())), "The token's algorithm is not HS256", false},
        {"HS512 header, HS256 signature", text(forge(header(kT0, "admin", "HS512"), payload())),
         "The token's algorithm is not HS256", false},
        {"two parts", text("abc.def"), "Malformed token: not three dot-separated parts", false},
        {"four parts", text(good + ".x"), "Malformed token: not three dot-separated parts", false},
        {"not base64url", text("!!." + good.substr(good.find('.') + 1)), "Malformed token: the header is not base64url",
         false},
        {"header not JSON", text(base64url_encode("{alg") + good.substr(good.find('.'))),
         "Malformed token: the header is not a JSON object", false},
        {"number", json::value(42), "Malformed token: the token is not text", false},
        {"object", json::object{{"token", good}}, "Malformed token: the token is not text", false},
        {"cwt changed", text(forge(header(), bad_cwt)), "The token's Castwell token does not decrypt", false},
        {"cwt sealed under another key", text(forge(header(), foreign_cwt)), "The token's Castwell token does not decrypt",
         false},
        {"ts not a number", text(forge(header(), text_ts)),
         "Malformed token: the claim 'ts' is missing or not a whole number", false},
        {"ts beyond 64 bits signed", text(forge(header(), huge_ts)),
         "Malformed token: the claim 'ts' is missing or not a whole number", false},
        {"type mismatch", text(forge(header(kT0, "admin"), payload(kT0, "guest"))), "Corrupt Token Type", true},
        {"type before ts", text(forge(header(kT0 + 1, "admin"), payload(kT0, "guest"))), "Corrupt Token Type", true},
        {"ts mismatch", text(forge(header(kT0 + 1), payload())), "Corrupt Token Timestamp", true},
        {"header without ts", text(forge(no_header_ts, payload())), "Corrupt Token Timestamp", true},
        {"corrupt before permission", text(forge(header(kT0 + 1), payload())), "Corrupt Token Timestamp", true},
    };
    now = kT0 + 100000;  // expired as well: every earlier check must win
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Only this case asks for an unknown operation, so getting "Corrupt Token Timestamp" shows
        // that corruption is checked before permission.
        const std::string operation = c.name == "corrupt before permission" ? "noSuchOperation" : "getSecurityGroups";
        if (c.unauthorized)
            expect_message<UnauthorizedError>([&] { auth.verify(c.token, operation); }, c.message);
        else
            expect_message<TokenFormatError>([&] { auth.verify(c.token, operation); }, c.message);
    }
}

TEST_F(AuthTokenTest, RenewWrapsANewCastwellTokenAndKeepsTheRole) {
    const std::string first = auth.create("guest", "");
    // The Castwell token and role come back out of the first session token and are fed to renew.
    const auto [castwell_token, role] = auth.verify(text(first), "renewToken");
    now = kT0 + 3000;
    // At kT0 + 3000 the new token's ts becomes kT0 + 3000.
    const std::string second = auth.renew(castwell_token, role);

    const auto sent = service.requests();
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[1].target, "/api/Token/RenewToken");
    // The renewal carries the old Castwell token as a bearer token, and the service answers
    // "renewed-cw-kiosk".
    EXPECT_EQ(sent[1].header("authorization"), "Bearer cw-kiosk");
    EXPECT_EQ(open(second).second.at("ts"), kT0 + 3000);

    // The first token is now 3541 seconds old and the second only 541.
    now = kT0 + 3541;  // the old token has run out, the new one has not
    EXPECT_EQ(auth.verify(text(second), "getSecurityGroups"), std::make_pair(std::string("renewed-cw-kiosk"),
                                                                                      std::string("guest")));
    EXPECT_THROW(auth.verify(text(first), "getSecurityGroups"), UnauthorizedError);
}

TEST(AuthTokenSettings, ReadInOrderAndAllRequired) {
    Loggers logs(std::cerr);
    const std::string all = settings("http://127.0.0.1:9");
    // Each pass removes one line and expects a ConfigError whose text names the missing key.
    for (const std::string key : {"token_pwd", "guest", "admin", "guest_user", "guest_pwd"}) {
        SCOPED_TRACE(key);
        std::string text = all;
        // Searching for "\nguest = " cannot match the guest_user line, because " = " must follow
        // the key directly; the +1 skips the newline so the erase starts at the key.
        const auto at = text.find("\n" + key + " = ") + 1;
        text.erase(at, text.find('\n', at) + 1 - at);
        const IniConfig config = IniConfig::parse(text);
        const AppContext app{config, logs};
        try {
            // Constructing the AuthToken alone reads the settings, so the error comes before any
            // call.
            AuthToken auth(app);
            ADD_FAILURE() << "no failure";
        } catch (const ConfigError& e) {
            EXPECT_NE(std::string(e.what()).find(key), std::string::npos) << e.what();
        }
    }
    // The token service's URL test comes first of all.
    const IniConfig bare = IniConfig::parse("[CW10]\nbase_url = castwell\n");
    const AppContext app{bare, logs};
    expect_message<InvalidInputError>([&] { AuthToken auth(app); }, "Bad base_url: castwell");
}

TEST_F(AuthTokenTest, TokenRows) {
    OperationIndex index;
    register_token_rows(index);
    ASSERT_NE(index.find("getToken"), nullptr);
    ASSERT_NE(index.find("renewToken"), nullptr);
    // getToken runs at stage A and renewToken at stage B.
    EXPECT_EQ(index.find("getToken")->stage, Stage::A);
    EXPECT_EQ(index.find("renewToken")->stage, Stage::B);

    auto run = [&](const std::string& name, json::object body, const std::string& bearer = "",
                   const std::string& role = "") {
        // A fresh RowContext is built on each call, carrying the bearer and role that a verified
        // request would supply.
        RowContext ctx{app, body, auth, bearer, role};
        return index.find(name)->run(ctx);
    };
    expect_message<InvalidInputError>([&] { run("getToken", {{"operation", "getToken"}}); }, "Missing Username");
    expect_message<InvalidInputError>([&] { run("getToken", {{"username", "ann"}}); }, "Missing Password");
    // A member that is present but not text fails with WrongTypeError, not "Missing".
    EXPECT_THROW(run("getToken", {{"username", 5}, {"password", "pw"}}), WrongTypeError);
    EXPECT_THROW(run("getToken", {{"username", "ann"}, {"password", nullptr}}), WrongTypeError);
    // None of the refused calls reached the token service.
    EXPECT_TRUE(service.requests().empty());

    // The guest login never reads the password member, whatever it holds.
    for (const json::value& password : {json::value(nullptr), json::value(7), json::value(json::object{{"a", 1}})}) {
        // Even null, a number or an object as the password still yields a guest token holding the
        // kiosk login's Castwell token.
        const RowResult guest = run("getToken", {{"username", "guest"}, {"password", password}});
        ASSERT_TRUE(guest && guest->is_object());
        EXPECT_EQ(auth.verify(guest->at("token"), "getSecurityGroups"),
                  std::make_pair(std::string("cw-kiosk"), std::string("guest")));
    }
    // The password member still has to be present for guest.
    expect_message<InvalidInputError>([&] { run("getToken", {{"username", "guest"}}); }, "Missing Password");

    const RowResult issued = run("getToken", {{"username", "ann"}, {"password", "pw"}});
    ASSERT_TRUE(issued && issued->is_object());
    EXPECT_EQ(auth.verify(issued->at("token"), "createCardHolder").first, "cw-ann");

    // renewToken reads nothing from the body; the bearer and role from the context decide the
    // result.
    const RowResult renewed = run("renewToken", {{"operation", "renewToken"}}, "cw-ann", "admin");
    ASSERT_TRUE(renewed && renewed->is_object());
    EXPECT_EQ(auth.verify(renewed->at("token"), "createCardHolder"),
              std::make_pair(std::string("renewed-cw-ann"), std::string("admin")));
}

}  // namespace
}  // namespace krl
