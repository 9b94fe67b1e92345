// The resources as the server's Castwell client uses them, driven through the router without sockets.
#include <gtest/gtest.h>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include "sim_fixture.hpp"
#include "sim_router.hpp"

namespace castwell_sim {
namespace {

namespace json = boost::json;

// Each test gets its own store built from the fixture, a token service whose tokens last an hour,
// a request log built with 100, and an empty fault plan. router_ is declared after the four it is
// built from, so they exist when it is constructed.
class RouterTest : public ::testing::Test {
 protected:
  SimResponse call(const std::string& method, const std::string& target, const std::string& body = "",
                   std::optional<std::string> authorization = std::nullopt) {
    // call sends no Authorization header unless one is passed, which lets tests exercise refusals.
    // authed adds "Bearer " and the cached token.
    SimRequest r{method, target, std::move(authorization), body, "cw.test", false};
    return router_.handle(r);
  }
  SimResponse authed(const std::string& method, const std::string& target, const std::string& body = "") {
    return call(method, target, body, "Bearer " + token());
  }
  // Logs in as admin once per test and caches the token. That login goes through the router, so it
  // is the first entry in the request log.
  std::string token() {
    if (token_.empty())
      token_ = json::parse(call("POST", "/api/Token", R"({"username":"admin","password":"secret"})").body)
                   .at("token").get_string().c_str();
    return token_;
  }
  static json::value body_of(const SimResponse& r) { return json::parse(r.body); }

  // A valid create body. Tests change card_code because a card code already in use makes a create
  // fail with 422. toDateValid has fractional seconds and a +01:00 offset, and the round-trip test
  // expects it back unchanged.
  json::object new_visitor(const std::string& card_code) {
    return {{"firstName", "Vera"},
            {"lastName", "Visitor"},
            {"cardholderIdNumber", nullptr},
            {"photo", "QUJDRA=="},
            {"cardholderTypeUID", test::visitor_type},
            {"securityGroupUID", test::anytime_group},
            {"fromDateValid", "2024-05-01T09:00:00Z"},
            {"isFromDateActive", true},
            {"toDateValid", "2024-05-01T17:00:00.123000+01:00"},
            {"isToDateActive", true},
            {"cardholderPersonalDetail", {{"email", "vera@example.com"}, {"company", "Acme"}}},
            {"cards", json::array{json::object{{"description", "Visitor Card"}, {"cardCode", card_code}}}}};
  }

  SimStore store_ = test::fixture_store();
  TokenService tokens_{std::chrono::seconds(3600)};
  RequestLog log_{100};
  FaultPlan faults_;
  SimRouter router_{store_, tokens_, log_, faults_};
  std::string token_;
};

TEST_F(RouterTest, TokenServiceIssuesRenewsAndRefuses) {
  EXPECT_EQ(call("POST", "/api/Token", R"({"username":"admin","password":"wrong"})").status, 401);
  // User names are compared with exact case, so ADMIN is refused like a wrong password.
  EXPECT_EQ(call("POST", "/api/Token", R"({"username":"ADMIN","password":"secret"})").status, 401);
  // Unparseable JSON or a missing password gives 400, not 401.
  EXPECT_EQ(call("POST", "/api/Token", "not json").status, 400);
  EXPECT_EQ(call("POST", "/api/Token", R"({"username":"admin"})").status, 400);
  EXPECT_EQ(call("GET", "/api/Token").status, 405);

  const std::string old = token();
  const std::string renew_body = R"({"oldToken":")" + old + "\"}";
  // The renewal path is lower case here and mixed case below. Route names are matched without
  // regard to case, so both reach the renewal handler.
  const auto renewed = call("POST", "/api/token/renewtoken", renew_body, "Bearer " + old);
  ASSERT_EQ(renewed.status, 200);
  const std::string fresh(body_of(renewed).at("token").get_string());
  // The renewed token is different from the old one and is accepted on its own.
  EXPECT_NE(fresh, old);
  EXPECT_EQ(call("GET", "/odata/api_SecurityGroups", "", "Bearer " + fresh).status, 200);

  // Renewal needs both a bearer header and an oldToken the service knows. If either is missing,
  // the answer is 401.
  EXPECT_EQ(call("POST", "/api/Token/RenewToken", renew_body).status, 401);  // no header
  EXPECT_EQ(call("POST", "/api/Token/RenewToken", R"({"oldToken":"unknown"})", "Bearer " + old).status, 401);
}

TEST_F(RouterTest, EveryResourceWantsACurrentBearerToken) {
  const std::string t = token();
  struct Case {
    std::optional<std::string> header;
    int status;
  };
  // A bare "Bearer", an unknown token, and the right token under the Basic scheme are all refused.
  // The scheme name is matched without case, and extra spaces before the token are accepted.
  const Case cases[] = {
      {std::nullopt, 401}, {"Bearer", 401}, {"Bearer nope", 401}, {"Basic " + t, 401},
      {"Bearer " + t, 200}, {"bearer  " + t, 200},
  };
  for (const auto& c : cases)
    EXPECT_EQ(call("GET", "/odata/API_Cardholders?$top=1", "", c.header).status, c.status) << c.header.value_or("none");

  // With a lifetime of zero seconds, a token has expired as soon as it is issued. The very next
  // request is refused with an error body whose code is Unauthorized. This second router shares
  // the fixture's store, log and fault plan.
  TokenService expired_tokens{std::chrono::seconds(0)};
  SimRouter expiring(store_, expired_tokens, log_, faults_);
  const auto issued = expiring.handle({"POST", "/api/Token", std::nullopt, R"({"username":"admin","password":"secret"})", "", false});
  ASSERT_EQ(issued.status, 200);
  const std::string stale(body_of(issued).at("token").get_string());
  const auto refused = expiring.handle({"GET", "/odata/api_SecurityGroups", "Bearer " + stale, "", "", false});
  EXPECT_EQ(refused.status, 401);
  EXPECT_EQ(body_of(refused).at("error").at("code"), "Unauthorized");
}

TEST_F(RouterTest, AnswersTheClientsExactQueries) {
  // This is the client's exact group query. The filter leaves only Visitors, and $select trims
  // each record to uid and name.
  const auto groups = authed("GET", "/odata/api_SecurityGroups?$select=uid,%20name&$filter=name%20ne%20'Anytime%20Anywhere'");
  ASSERT_EQ(groups.status, 200);
  EXPECT_EQ(json::serialize(body_of(groups).at("value")),
            R"([{"uid":"5c7a2d91-1e4b-4f60-8d3a-9b2e6f1c0a22","name":"Visitors"}])");

  const std::string off = "insidearea/uid%20eq%2000000000-0000-0000-0000-100000000001%20or%20insidearea/uid%20eq%2000000000-0000-0000-0000-100000000003";
  const std::string on = "insidearea/uid%20ne%2000000000-0000-0000-0000-100000000001%20and%20insidearea/uid%20ne%2000000000-0000-0000-0000-100000000003";
  // off matches Bob (Outside) and Cleo (Car Park). on matches Ann (Reception) and also Dan, whose
  // null inside area counts as unequal to both UIDs. So both counts are 2. $top=0 returns no rows,
  // but $count still counts every match.
  EXPECT_EQ(body_of(authed("GET", "/odata/API_Cardholders?$count=true&$top=0&$filter=" + off)).at("@odata.count"), 2);
  EXPECT_EQ(body_of(authed("GET", "/odata/API_Cardholders?$count=true&$top=0&$filter=" + on)).at("@odata.count"), 2);

  const auto listed = authed("GET", "/odata/API_Cardholders?$top=1&$skip=1&$select=lastName,%20firstName,%20lastPassDate,%20uid&$expand=insideArea($select=name)&$filter=" + off);
  // $skip=1 leaves the second off-site cardholder, Cleo. Members come out as uid, firstName,
  // lastName, lastPassDate, whatever the $select order, with the expanded insideArea last. Her
  // missing lastPassDate is written as null.
  EXPECT_EQ(json::serialize(body_of(listed).at("value")),
            R"([{"uid":"a0000000-0000-4000-8000-000000000003","firstName":"Cleo","lastName":"Ng","lastPassDate":null,"insideArea":{"name":"Car Park"}}])");

  // The e-mail is a quoted literal with @ encoded as %40, and the path is spelt with a capital C.
  // Ann's valid range, 2024-05-01T09:00Z to 2024-05-31T17:00Z, contains 2024-05-02T00:00Z. Bob's
  // null e-mail cannot match, so Ann is the only result.
  const auto by_email = authed("GET",
      "/odata/API_Cardholders?$expand=cardholderPersonalDetail($select=email,%20company)&$select=uid,lastName,firstName,cardholderPersonalDetail,%20fromDateValid,%20isFromDateActive,%20toDateValid,%20isToDateActive&$filter=CardholderPersonalDetail/email%20eq%20'ann%40acme.example'%20and%20fromDateValid%20le%202024-05-02T00:00:00Z%20and%20toDateValid%20ge%202024-05-02T00:00:00Z");
  ASSERT_EQ(body_of(by_email).at("value").as_array().size(), 1u);
  EXPECT_EQ(body_of(by_email).at("value").at(0).at("cardholderPersonalDetail").at("company"), "Acme & Sons");

  const std::string expand = "$expand=cardholderCustomizedField($select=visitor_sig,host_sig,nda_agreed),cardholderType($select=typeName),cards($select=cardCode),cardholderPersonalDetail($select=email,%20company)";
  const std::string select = "$select=uid,lastName,firstName,cardholderIdNumber,status,fromDateValid,isFromDateActive,toDateValid,isToDateActive,photo,cardholderType,cards,cardholderPersonalDetail,securityGroup";
  // substr(12) drops "$select=uid,", which is 8 plus 4 characters. The list then names
  // visitor_signature and host_signature, which are not record properties, yet the request returns
  // 200. The signature values arrive through the expanded cardholderCustomizedField.
  const auto one = authed("GET", std::string("/odata/API_Cardholders(") + test::ann_uid + ")?" + expand +
                                     ",%20securityGroup($select=name)&" +
                                     "$select=uid,visitor_signature,host_signature," + select.substr(12));
  ASSERT_EQ(one.status, 200);
  const json::value one_json = body_of(one);
  const auto& record = one_json.at("value").at(0);
  EXPECT_EQ(json::serialize(record.at("cardholderCustomizedField")), R"({"visitor_sig":"QUJD","host_sig":"REVG","nda_agreed":true})");
  EXPECT_EQ(json::serialize(record.at("securityGroup")), R"({"name":"Visitors"})");
  EXPECT_EQ(record.at("photo"), "QUJD");

  const auto photo = authed("GET", std::string("/odata/API_Cardholders(") + test::ann_uid + ")?$select=photo");
  EXPECT_EQ(json::serialize(body_of(photo).at("value")), R"([{"photo":"QUJD"}])");

  // "O%27%27B" is the OData literal 'O''B', where the doubled quote stands for one, so contains
  // matches O'Brien. %26 is the ampersand searched for in the company. Only Visitor-type
  // cardholders qualify. Ann matches on both her last name and her company, and Bob on neither, so
  // one record comes back.
  const auto search = authed("GET",
      "/odata/API_Cardholders?$filter=(cardholderType/typeName%20eq%20'Visitor')%20and%20(contains(firstName,%20'O%27%27B')%20or%20contains(lastName,%20'O%27%27B')%20or%20contains(CardholderPersonalDetail/company,%20'%26'))&" +
      expand + ",securityGroup($select=name)&" + select + "&$orderby=fromDateValid%20desc&$top=10&$skip=0");
  ASSERT_EQ(search.status, 200) << search.body;
  ASSERT_EQ(body_of(search).at("value").as_array().size(), 1u);
  EXPECT_EQ(body_of(search).at("value").at(0).at("lastName"), "O'Brien");
}

// Both the /odata prefix and the entity name ignore case. A key that is not a GUID gives 400,
// while a well-formed unknown GUID gives 404. An unsupported method on a known resource gives 405.
TEST_F(RouterTest, ResourceNamesIgnoreCaseAndUnknownOnesAre404) {
  EXPECT_EQ(authed("GET", "/ODATA/api_cardholders?$top=1").status, 200);
  EXPECT_EQ(authed("GET", "/odata/API_SECURITYGROUPS").status, 200);
  EXPECT_EQ(authed("GET", "/odata/API_Nothing").status, 404);
  const auto missing = authed("GET", "/odata/API_Cardholders(00000000-0000-4000-8000-00000000dead)");
  EXPECT_EQ(missing.status, 404);
  EXPECT_TRUE(body_of(missing).at("error").as_object().contains("message"));
  EXPECT_EQ(authed("GET", "/odata/API_Cardholders(abc)").status, 400);
  EXPECT_EQ(authed("PUT", "/odata/API_Cardholders").status, 405);
}

TEST_F(RouterTest, CreateDeleteRoundTrip) {
  // The card code "0x1a2b3c" is stored as written, as the read-back below shows.
  const auto created = authed("POST", "/odata/API_Cardholders", json::serialize(new_visitor("0x1a2b3c")));
  ASSERT_EQ(created.status, 201) << created.body;
  const std::string uid(body_of(created).at("uid").get_string());

  const auto read = authed("GET", "/odata/API_Cardholders(" + uid + ")?$expand=cards,insideArea($select=name),cardholderCustomizedField");
  const json::value read_json = body_of(read);
  const auto& record = read_json.at("value").at(0);
  EXPECT_EQ(record.at("firstName"), "Vera");
  EXPECT_EQ(record.at("toDateValid"), "2024-05-01T17:00:00.123000+01:00");
  EXPECT_EQ(record.at("cards").at(0).at("cardCode"), "0x1a2b3c");
  // A new cardholder is placed in the fixture's newCardholderAreaUID area, Outside. Every
  // configured customized field starts as null.
  EXPECT_EQ(json::serialize(record.at("insideArea")), R"({"name":"Outside"})");
  EXPECT_EQ(json::serialize(record.at("cardholderCustomizedField")), R"({"visitor_sig":null,"host_sig":null,"nda_agreed":null})");

  EXPECT_EQ(authed("DELETE", "/odata/API_Cardholders(" + uid + ")").status, 204);
  // A second delete of the same uid gives 404, not 204.
  EXPECT_EQ(authed("DELETE", "/odata/API_Cardholders(" + uid + ")").status, 404);
  EXPECT_EQ(authed("GET", "/odata/API_Cardholders(" + uid + ")").status, 404);
}

TEST_F(RouterTest, CreateRefusesBadInputWith400) {
  struct Case {
    const char* what;
    std::function<void(json::object&)> change;
  };
  // Each case breaks exactly one rule. 2024-02-30 is not a real day. A toDateValid of 2024-04-01
  // lies before the 2024-05-01 start. "QUJ*" contains a character that base64 does not allow.
  const Case cases[] = {
      {"no first name", [](json::object& b) { b.erase("firstName"); }},
      {"empty last name", [](json::object& b) { b["lastName"] = ""; }},
      {"number as name", [](json::object& b) { b["firstName"] = 5; }},
      {"bad date", [](json::object& b) { b["fromDateValid"] = "2024-02-30T09:00:00Z"; }},
      {"end before start", [](json::object& b) { b["toDateValid"] = "2024-04-01T00:00:00Z"; }},
      {"unknown group", [](json::object& b) { b["securityGroupUID"] = "00000000-0000-4000-8000-000000000000"; }},
      {"unknown type", [](json::object& b) { b["cardholderTypeUID"] = "00000000-0000-4000-8000-000000000000"; }},
      {"bad photo", [](json::object& b) { b["photo"] = "QUJ*"; }},
      {"card without code", [](json::object& b) { b["cards"].as_array()[0].as_object()["cardCode"] = nullptr; }},
      {"cards not an array", [](json::object& b) { b["cards"] = "1A2B3C4D"; }},
  };
  for (const auto& c : cases) {
    // Every case starts from a fresh valid body, so its one change is the only possible cause of
    // the 400.
    json::object body = new_visitor("7E57C0DE");
    c.change(body);
    const auto reply = authed("POST", "/odata/API_Cardholders", json::serialize(body));
    EXPECT_EQ(reply.status, 400) << c.what;
    EXPECT_TRUE(body_of(reply).at("error").as_object().contains("code")) << c.what;
  }
  EXPECT_EQ(authed("POST", "/odata/API_Cardholders", "{").status, 400);
  // Nothing refused was stored.
  EXPECT_EQ(body_of(authed("GET", "/odata/API_Cardholders?$count=true&$top=0")).at("@odata.count"), 4);
}

TEST_F(RouterTest, NameLimitCountsCharactersNotBytes) {
  std::string e_acute_100;
  // The first-name limit is 100 characters. 100 two-byte é, which is 200 bytes, are accepted, and
  // a 101st is refused. The same boundary holds for ASCII. Each case uses its own card code, C0DE1
  // to C0DE4, so a duplicate card cannot cause a refusal.
  for (int i = 0; i < 100; ++i) e_acute_100 += "\xC3\xA9";  // 200 bytes
  const struct {
    std::string first;
    int status;
  } cases[] = {{e_acute_100, 201}, {e_acute_100 + "\xC3\xA9", 400}, {std::string(100, 'a'), 201}, {std::string(101, 'a'), 400}};
  int code = 0;
  for (const auto& c : cases) {
    json::object body = new_visitor("C0DE" + std::to_string(++code));
    body["firstName"] = c.first;
    EXPECT_EQ(authed("POST", "/odata/API_Cardholders", json::serialize(body)).status, c.status) << c.first.size() << " bytes";
  }
}

TEST_F(RouterTest, CreateOfAnExistingCardholderIs422) {
  // Same card code as Ann's, written differently.
  EXPECT_EQ(authed("POST", "/odata/API_Cardholders", json::serialize(new_visitor("0x1a2b3c4d"))).status, 422);
  EXPECT_EQ(authed("POST", "/odata/API_Cardholders", json::serialize(new_visitor("00000b0b"))).status, 422);
  ASSERT_EQ(authed("POST", "/odata/API_Cardholders", json::serialize(new_visitor("11111111"))).status, 201);
  // Same name and e-mail address again, with a fresh card.
  auto again = new_visitor("22222222");
  // A first name that differs only in case, with the same last name and e-mail, counts as the same
  // person and is refused with 422.
  again["firstName"] = "VERA";
  EXPECT_EQ(authed("POST", "/odata/API_Cardholders", json::serialize(again)).status, 422);
}

TEST_F(RouterTest, PatchCustomizedFields) {
  const std::string target = std::string("/odata/API_CardholderCustomizedFields(") + test::ann_uid + ")";
  // PATCH stores the values exactly as sent. An empty string and false are kept rather than
  // treated as absent, and so is the trailing newline.
  EXPECT_EQ(authed("PATCH", target, R"({"visitor_sig":"QUJDRA==\n","host_sig":"","nda_agreed":false})").status, 204);
  const auto read = authed("GET", std::string("/odata/API_Cardholders(") + test::ann_uid + ")?$expand=cardholderCustomizedField&$select=uid");
  EXPECT_EQ(json::serialize(body_of(read).at("value").at(0).at("cardholderCustomizedField")),
            R"({"visitor_sig":"QUJDRA==\n","host_sig":"","nda_agreed":false})");

  // An unknown field name or a nested value gives 422. A body that is not an object gives 400, an
  // unknown uid gives 404, and a missing token gives 401.
  EXPECT_EQ(authed("PATCH", target, R"({"visitor_signature":"QUJD"})").status, 422);
  EXPECT_EQ(authed("PATCH", target, R"({"nda_agreed":{"nested":true}})").status, 422);
  EXPECT_EQ(authed("PATCH", target, "[1]").status, 400);
  EXPECT_EQ(authed("PATCH", "/odata/API_CardholderCustomizedFields(00000000-0000-4000-8000-00000000dead)", "{}").status, 404);
  EXPECT_EQ(call("PATCH", target, "{}").status, 401);
}

TEST_F(RouterTest, RequestLogRecordsEverythingButHooks) {
  authed("GET", "/odata/API_Cardholders?$filter=firstName%20eq%20'O%27%27Brien'");
  call("POST", "/odata/API_Cardholders", "{\"x\":1}");
  // Calls to /_sim/ hooks are not logged. The log therefore holds three entries: the token post,
  // the query and the refused create.
  call("GET", "/_sim/requests");
  const auto log = body_of(call("GET", "/_sim/requests")).as_array();
  ASSERT_EQ(log.size(), 3u);  // token, query, refused create
  EXPECT_EQ(log[1].at("target"), "/odata/API_Cardholders?$filter=firstName%20eq%20'O%27%27Brien'");
  // The header is logged exactly as it was sent, and the missing one in the next entry is logged
  // as null.
  EXPECT_EQ(log[1].at("authorization"), json::value("Bearer " + token()));
  EXPECT_EQ(log[2].at("authorization"), nullptr);
  EXPECT_EQ(log[2].at("body"), "{\"x\":1}");
  EXPECT_EQ(log[2].at("method"), "POST");
  // DELETE empties the log.
  EXPECT_EQ(call("DELETE", "/_sim/requests").status, 204);
  EXPECT_EQ(body_of(call("GET", "/_sim/requests")).as_array().size(), 0u);
}

TEST_F(RouterTest, FaultsApplyToMatchingRequestsTheGivenNumberOfTimes) {
  token();  // before any fault is planned
  // Faults match on the start of the target. This one answers the next two cardholder requests
  // with 503 and the body "down". The next fault only sets a delay on token replies.
  ASSERT_EQ(call("POST", "/_sim/fault", R"({"prefix":"/odata/API_Cardholders","count":2,"status":503,"body":"down"})").status, 204);
  ASSERT_EQ(call("POST", "/_sim/fault", R"({"prefix":"/api/Token","delay_ms":1500})").status, 204);
  EXPECT_EQ(authed("GET", "/odata/api_SecurityGroups").status, 200);  // prefix does not match

  const auto delayed_token = call("POST", "/api/Token", R"({"username":"admin","password":"secret"})");
  // The delay is carried on the response as 1500 ms, and the status and body are the usual ones.
  EXPECT_EQ(delayed_token.status, 200);  // a delay alone still answers normally
  EXPECT_EQ(delayed_token.delay, std::chrono::milliseconds(1500));

  for (int i = 0; i < 2; ++i) {
    // These requests carry no token yet get 503, so a matching fault answers before the token is
    // checked.
    const auto faulted = call("GET", "/odata/API_Cardholders(" + std::string(test::ann_uid) + ")");
    EXPECT_EQ(faulted.status, 503);
    EXPECT_EQ(faulted.body, "down");
  }
  // After its two uses the fault is spent, and the same resource answers normally again.
  EXPECT_EQ(authed("GET", "/odata/API_Cardholders?$top=1").status, 200);

  ASSERT_EQ(call("POST", "/_sim/fault", R"({"prefix":"/odata","close":true})").status, 204);
  EXPECT_TRUE(authed("GET", "/odata/API_Cardholders").close_without_answer);
  ASSERT_EQ(call("POST", "/_sim/fault", R"({"prefix":"/odata"})").status, 204);
  // A fault that has neither a status nor close answers with 500.
  EXPECT_EQ(authed("GET", "/odata/API_Cardholders").status, 500);

  // Each of these is refused: an empty object, an empty prefix, a count of zero, a status given as
  // a string, and text that is not JSON.
  for (const char* bad : {"{}", R"({"prefix":""})", R"({"prefix":"/x","count":0})", R"({"prefix":"/x","status":"500"})", "nope"})
    EXPECT_EQ(call("POST", "/_sim/fault", bad).status, 400) << bad;
  ASSERT_EQ(call("POST", "/_sim/fault", R"({"prefix":"/odata","count":5})").status, 204);
  // DELETE removes the planned faults, so the next /odata request succeeds even though a count of
  // 5 was planned.
  EXPECT_EQ(call("DELETE", "/_sim/fault").status, 204);
  EXPECT_EQ(authed("GET", "/odata/API_Cardholders?$top=1").status, 200);
}

}  // namespace
}  // namespace castwell_sim
