// Cardholder queries and changes through the real server against the real
// stand-in: what the caller gets back and what the stand-in received.
#include <gtest/gtest.h>

#include <ctime>
#include <thread>

#include "support/stand_in_suite.hpp"

using namespace krl::test;
namespace json = boost::json;

namespace {

// Area UIDs used in the site queries: the offsite count asks for insidearea equal to either one,
// and the onsite list asks for insidearea differing from both.
const std::string kOff = "00000000-0000-0000-0000-100000000001";
const std::string kOff3 = "00000000-0000-0000-0000-100000000003";
// The security group the server puts into a create whose securityGroupUID is empty, as the
// generated-code and parallel tests check.
const std::string kDefaultGroup = "aaf86a73-5a95-4f32-9208-6fe1ef3ff89b";

// Returns today's UTC date shifted by whole days, as YYYY-MM-DD. For example, -1 gives yesterday
// and 2 gives the day after tomorrow. gmtime_r keeps the local time zone out, so the dates line up
// with the UTC filters the server builds. A 16-byte buffer holds the ten characters and the
// terminator.
std::string utc_date(int day_offset) {
    const std::time_t t = std::time(nullptr) + day_offset * 86400;
    std::tm tm{};
    gmtime_r(&t, &tm);
    char buf[16];
    std::strftime(buf, sizeof buf, "%Y-%m-%d", &tm);
    return buf;
}

// A base64 text of `length` characters (a multiple of 4).
std::string photo_text(std::size_t length, char fill) { return std::string(length, fill); }

// One admin session serves the whole suite. The token lives in a static pointer, so a null pointer
// means the login never happened and every test skips instead of failing on calls without a
// session.
class CardholdersTest : public StandInSuite {
protected:
    static void SetUpTestSuite() {
        StandInSuite::SetUpTestSuite();
        // If the base suite could not start the servers, no login is tried; token_ stays null and
        // SetUp skips each test.
        if (::testing::Test::HasFatalFailure()) return;
        const TestReply reply = api_post(server_->port(), json::object{{"operation", "getToken"}, {"username", "admin"},
                                                                       {"password", "admin-pw"}});
        // Stored on the heap only after a successful reply, so a non-null token_ always means a
        // usable session.
        token_ = new std::string(reply.json().at("token").as_string());
    }
    static void TearDownTestSuite() {
        // The base suite is torn down first, then the token is freed and reset, so a later
        // SetUpTestSuite starts from null.
        StandInSuite::TearDownTestSuite();
        delete token_;
        token_ = nullptr;
    }
    void SetUp() override {
        if (!token_) GTEST_SKIP() << "no session: the servers did not start";
        StandInSuite::SetUp();
    }

    // Takes the body by value, so adding the token never changes the caller's object; the cases
    // arrays can be reused this way.
    static TestReply call(json::object body) {
        body["token"] = *token_;
        return api_post(server_->port(), body);
    }
    // Gives the target of the newest request sim_ recorded, or an empty string when there is none,
    // so a comparison fails with a readable difference instead of throwing on back().
    static std::string last_target() {
        const json::array requests = sim_->requests();
        return requests.empty() ? "" : std::string(requests.back().at("target").as_string());
    }
    // Builds a createCardHolder body valid from yesterday's midnight, in ISO form with
    // milliseconds and Z, to 18:30 two days ahead, in space-separated form. The photo and group
    // are empty so the server picks its defaults. Callers overwrite members to test other paths.
    static json::object visitor(const std::string& first, const std::string& last, const std::string& company,
                                const std::string& email) {
        return {{"operation", "createCardHolder"},
                {"firstName", first},
                {"lastName", last},
                {"company", company},
                {"email", email},
                {"fromDateTimeValid", utc_date(-1) + "T00:00:00.000Z"},
                {"toDateTimeValid", utc_date(2) + " 18:30"},
                {"photo", ""},
                {"securityGroupUID", ""}};
    }
    // Uses EXPECT rather than ASSERT because ASSERT needs a void function and this one returns the
    // uid. On a non-200 reply it gives an empty uid, which callers check.
    static std::string create(const json::object& body) {
        const TestReply reply = call(body);
        EXPECT_EQ(reply.status, 200) << reply.body;
        return reply.status == 200 ? std::string(reply.json().at("cardholderUID").as_string()) : "";
    }

    static inline std::string* token_ = nullptr;
};

}  // namespace

// Steps run in order on one uid: create, search, e-mail search, photo, signatures, search again,
// delete, then an e-mail search that must miss.
TEST_F(CardholdersTest, VisitorLifeCycle) {
    json::object body = visitor("Zelda", "Quist", "Acme Optics", "zelda.quist@example.com");
    body["cardCode"] = "1A2B3C4D";
    body["photo"] = photo_text(200, 'A');
    body["securityGroupUID"] = "3b1e9c0a-7d2f-4c8e-9a51-0f6d2b7c4e11";
    const std::string uid = create(body);
    ASSERT_FALSE(uid.empty());
    // The newest recorded request is the create; its body is parsed to see what the server
    // actually forwarded.
    const json::value sent = json::parse(sim_->requests().back().at("body").as_string());
    EXPECT_EQ(sim_->requests().back().at("target"), "/odata/API_Cardholders");
    EXPECT_EQ(sent.at("cards").at(0).at("cardCode"), "1A2B3C4D");
    // Both input date forms come out normalised: milliseconds are dropped from the first, and the
    // space form becomes T18:30:00 with no zone.
    EXPECT_EQ(text(sent.at("fromDateValid")), utc_date(-1) + "T00:00:00Z");
    EXPECT_EQ(text(sent.at("toDateValid")), utc_date(2) + "T18:30:00");
    EXPECT_EQ(sent.at("securityGroupUID"), "3b1e9c0a-7d2f-4c8e-9a51-0f6d2b7c4e11");

    // Found by search and by e-mail.
    TestReply reply = call({{"operation", "getCardHolders"}, {"searchPhrase", "Quist"}});
    ASSERT_EQ(reply.status, 200) << reply.body;
    ASSERT_EQ(reply.json().as_array().size(), 1u);
    EXPECT_EQ(text(reply.json().at(0).at("uid")), uid);
    // The phrase appears in three contains clauses, restricted to the Visitor type, with the
    // default page of top 10, skip 0.
    EXPECT_EQ(last_target(),
              "/odata/API_Cardholders?$filter=(cardholderType/typeName%20eq%20'Visitor')%20and%20(contains(firstName,%20'Quist')"
              "%20or%20contains(lastName,%20'Quist')%20or%20contains(CardholderPersonalDetail/company,%20'Quist'))&"
              "$expand=cardholderCustomizedField($select=visitor_sig,host_sig,nda_agreed),cardholderType($select=typeName),"
              "cards($select=cardCode),cardholderPersonalDetail($select=email,%20company),securityGroup($select=name)&"
              "$select=uid,lastName,firstName,cardholderIdNumber,status,fromDateValid,isFromDateActive,toDateValid,"
              "isToDateActive,photo,cardholderType,cards,cardholderPersonalDetail,securityGroup&$orderby=fromDateValid%20desc"
              "&$top=10&$skip=0");

    // The search target percent-encodes the @ as %40 and only matches cardholders whose validity
    // spans today's UTC midnight, which the visitor dates do.
    reply = call({{"operation", "emailSearchCardHolder"}, {"email", "zelda.quist@example.com"}});
    ASSERT_EQ(reply.status, 200) << reply.body;
    EXPECT_EQ(text(reply.json().at("uid")), uid);
    EXPECT_EQ(last_target(),
              "/odata/API_Cardholders?$expand=cardholderPersonalDetail($select=email,%20company)&$select=uid,lastName,"
              "firstName,cardholderPersonalDetail,%20fromDateValid,%20isFromDateActive,%20toDateValid,%20isToDateActive&"
              "$filter=CardholderPersonalDetail/email%20eq%20'zelda.quist%40example.com'%20and%20fromDateValid%20le%20" +
                  utc_date(0) + "T00:00:00Z%20and%20toDateValid%20ge%20" + utc_date(0) + "T00:00:00Z");

    reply = call({{"operation", "getCardHolderPhoto"}, {"uid", uid}});
    ASSERT_EQ(reply.status, 200) << reply.body;
    // The 200-character photo is at least 100 characters, so it is kept as given and comes back
    // unchanged.
    EXPECT_EQ(text(reply.json().at("photo")), photo_text(200, 'A'));
    EXPECT_EQ(last_target(), "/odata/API_Cardholders(" + uid + ")?$select=photo");

    // The trailing newline in visitorSignature must survive; the forwarded body is compared as
    // exact text, spacing included.
    reply = call({{"operation", "updateCardHolderSignatures"}, {"uid", uid}, {"visitorSignature", "QUJD\n"},
                  {"hostSignature", "REVG"}, {"ndaAgreed", true}});
    EXPECT_EQ(reply.status, 200) << reply.body;
    EXPECT_EQ(reply.body, "");
    EXPECT_EQ(last_target(), "/odata/API_CardholderCustomizedFields(" + uid + ")");
    EXPECT_EQ(sim_->requests().back().at("body"), R"({"visitor_sig": "QUJD\n", "host_sig": "REVG", "nda_agreed": true})");

    // A search now lifts the customized-field members into flat visitorSignature, hostSignature
    // and ndaAgreed members and leaves out the nested object.
    reply = call({{"operation", "getCardHolders"}, {"searchPhrase", "zelda"}});
    ASSERT_EQ(reply.json().as_array().size(), 1u);
    const json::object record = reply.json().at(0).as_object();
    EXPECT_EQ(record.at("visitorSignature"), "QUJD\n");
    EXPECT_EQ(record.at("hostSignature"), "REVG");
    EXPECT_EQ(record.at("ndaAgreed"), true);
    EXPECT_FALSE(record.contains("cardholderCustomizedField"));

    reply = call({{"operation", "deleteCardHolder"}, {"uid", uid}});
    ASSERT_EQ(reply.status, 200) << reply.body;
    // The delete reply echoes the uid as exact text, and the later e-mail search gets 404 because
    // the record is gone.
    EXPECT_EQ(reply.body, "{\"cardholderUID\": \"" + uid + "\"}");
    EXPECT_EQ(sim_->requests().back().at("method"), "DELETE");
    EXPECT_EQ(last_target(), "/odata/API_Cardholders(" + uid + ")");
    reply = call({{"operation", "emailSearchCardHolder"}, {"email", "zelda.quist@example.com"}});
    EXPECT_EQ(reply.status, 404);
    EXPECT_EQ(error_of(reply), "NotFound: No Cardholder Found");
}

TEST_F(CardholdersTest, GeneratedCodeDefaultGroupAndDefaultPhoto) {
    json::object body = visitor("Yuri", "Pask", "Pask Ltd", "");
    body["photo"] = photo_text(96, 'B');  // under 100 characters: no photo
    // An all-zero card code counts as no code, so the server generates one.
    body["cardCode"] = "00000000";
    ASSERT_FALSE(create(body).empty());
    const json::value sent = json::parse(sim_->requests().back().at("body").as_string());
    const std::string code(sent.at("cards").at(0).at("cardCode").as_string());
    // The generated code is one to eight hex digits with no leading zero; the next check limits it
    // to uppercase digits and letters.
    EXPECT_TRUE(code.size() >= 1 && code.size() <= 8 && code[0] != '0') << code;
    EXPECT_EQ(code.find_first_not_of("0123456789ABCDEF"), std::string::npos) << code;
    EXPECT_EQ(text(sent.at("securityGroupUID")), kDefaultGroup);
    EXPECT_NE(text(sent.at("photo")), photo_text(96, 'B'));
    EXPECT_GT(sent.at("photo").as_string().size(), 100u);
    // The e-mail is forwarded even when empty, next to the company, inside
    // cardholderPersonalDetail.
    EXPECT_EQ(sent.at("cardholderPersonalDetail"), (json::object{{"email", ""}, {"company", "Pask Ltd"}}));
}

// Eight threads create at once. Even ones bring their own photo, group and card code; odd ones
// leave all three empty. Each forwarded POST must carry only its own values, so defaults and
// inputs never cross between requests.
TEST_F(CardholdersTest, ParallelCreatesKeepTheirOwnValues) {
    std::vector<std::thread> threads;
    for (int i = 0; i < 8; ++i) {
        threads.emplace_back([i] {
            json::object body = visitor("Par" + std::to_string(i), "Allel", "P", "");
            if (i % 2 == 0) {
                body["photo"] = photo_text(120, static_cast<char>('C' + i));
                body["securityGroupUID"] = "3b1e9c0a-7d2f-4c8e-9a51-0f6d2b7c4e11";
                // "0000ABC" + i is eight characters, for example "0000ABC4". It is not all zeros,
                // so it is sent as given despite its leading zeros.
                body["cardCode"] = "0000ABC" + std::to_string(i);
            }
            create(body);
        });
    }
    for (auto& t : threads) t.join();
    int seen = 0;
    for (const auto& request : sim_->requests()) {
        if (request.at("method") != "POST") continue;
        const json::value sent = json::parse(request.at("body").as_string());
        const std::string first(sent.at("firstName").as_string());
        // rfind at position 0 is a prefix test; POSTs for other names are skipped.
        if (first.rfind("Par", 0) != 0) continue;
        ++seen;
        // The single character after "Par" gives i back; this works because i stays below 10.
        const int i = first[3] - '0';
        if (i % 2 == 0) {
            EXPECT_EQ(text(sent.at("photo")), photo_text(120, static_cast<char>('C' + i)));
            EXPECT_EQ(text(sent.at("cards").at(0).at("cardCode")), "0000ABC" + std::to_string(i));
            EXPECT_NE(text(sent.at("securityGroupUID")), kDefaultGroup);
        } else {
            EXPECT_EQ(text(sent.at("securityGroupUID")), kDefaultGroup);
            // An odd thread sent no photo, so it got the default one, whose length is still a
            // multiple of 4 as base64 text requires.
            EXPECT_EQ(sent.at("photo").as_string().size() % 4, 0u);
            EXPECT_NE(sent.at("cards").at(0).at("cardCode").as_string().subview(0, 7), "0000ABC");
        }
    }
    // Exactly eight matching POSTs shows each create reached sim_ once.
    EXPECT_EQ(seen, 8);
}

TEST_F(CardholdersTest, SearchWordsStayInsideTheirLiterals) {
    create(visitor("Siobhan", "O'Neill", "Quill&Ink Ltd", "siobhan@example.com"));
    create(visitor("Other", "Person", "Sons", "other@example.com"));
    TestReply reply = call({{"operation", "getCardHolders"}, {"searchPhrase", "O'Neill"}});
    ASSERT_EQ(reply.status, 200) << reply.body;
    ASSERT_EQ(reply.json().as_array().size(), 1u);
    EXPECT_EQ(reply.json().at(0).at("lastName"), "O'Neill");
    // The quote is doubled inside the literal and then percent-encoded: ' becomes '' and then
    // %27%27.
    EXPECT_NE(last_target().find("contains(lastName,%20'O%27%27Neill')"), std::string::npos) << last_target();

    reply = call({{"operation", "getCardHolders"}, {"searchPhrase", "Quill&Ink"}});
    ASSERT_EQ(reply.status, 200) << reply.body;
    ASSERT_EQ(reply.json().as_array().size(), 1u);
    EXPECT_EQ(reply.json().at(0).at("firstName"), "Siobhan");
    // The & is sent as %26, so it stays inside the literal instead of splitting the query string.
    EXPECT_NE(last_target().find("contains(CardholderPersonalDetail/company,%20'Quill%26Ink')"), std::string::npos);

    // A quote cannot close the literal and widen the filter.
    reply = call({{"operation", "getCardHolders"}, {"searchPhrase", "zzq')or('a'eq'a"}});
    ASSERT_EQ(reply.status, 200) << reply.body;
    // An empty list shows the whole phrase stayed one literal; a widened filter would have matched
    // every visitor.
    EXPECT_TRUE(reply.json().as_array().empty());
}

TEST_F(CardholdersTest, CountsAndPagedSiteLists) {
    TestReply on = call({{"operation", "getOnsiteCount"}});
    TestReply off = call({{"operation", "getOffsiteCount"}});
    ASSERT_EQ(on.status, 200) << on.body;
    ASSERT_EQ(off.status, 200) << off.body;
    // last_target holds the offsite count's query, because it was the second call made.
    EXPECT_EQ(last_target(), "/odata/API_Cardholders?$count=true&$top=0&$filter=insidearea/uid%20eq%20" + kOff +
                                 "%20or%20insidearea/uid%20eq%20" + kOff3);
    EXPECT_GT(on.json().at("count").as_int64(), 0);
    EXPECT_GT(off.json().at("count").as_int64(), 0);

    // The offset is accepted as the string "1" as well as a number; it becomes $skip=1 next to
    // $top=2.
    TestReply page = call({{"operation", "getOnsiteCardholders"}, {"offset", "1"}, {"count", 2}});
    ASSERT_EQ(page.status, 200) << page.body;
    EXPECT_EQ(page.json().as_array().size(), 2u);
    EXPECT_EQ(last_target(), "/odata/API_Cardholders?$top=2&$skip=1&$select=lastName,%20firstName,%20lastPassDate,%20uid"
                             "&$expand=insideArea($select=name)&$filter=insidearea/uid%20ne%20" + kOff +
                                 "%20and%20insidearea/uid%20ne%20" + kOff3);
    EXPECT_TRUE(page.json().at(0).as_object().contains("insideArea"));

    page = call({{"operation", "getOffsiteCardholders"}, {"offset", 0}, {"count", 100}});
    ASSERT_EQ(page.status, 200) << page.body;
    // With count 100, the offsite list returns as many records as the offsite count reported, as
    // long as that count stays within 100.
    EXPECT_EQ(static_cast<std::int64_t>(page.json().as_array().size()), off.json().at("count").as_int64());

    // The log is cleared so the last check proves that none of the refused calls below reached
    // sim_.
    sim_->clear_requests();
    for (const char* bad : {"ten", "2.5"}) {
        json::object body{{"operation", "getOnsiteCardholders"}, {"offset", 0}};
        // A word and a fraction are both refused as counts.
        body["count"] = std::string(bad) == "2.5" ? json::value(2.5) : json::value(bad);
        EXPECT_EQ(call(body).status, 400);
    }
    EXPECT_EQ(error_of(call({{"operation", "getOffsiteCardholders"}})), "BadRequest: Missing Offset");
    // A null offset is also refused; only the BadRequest prefix is compared.
    EXPECT_EQ(error_of(call({{"operation", "getCardHolders"}, {"offset", nullptr}})).rfind("BadRequest: ", 0), 0u);
    EXPECT_TRUE(sim_->requests().empty());
}

// The same backend status maps differently per operation. A 401 on the onsite count stays 401, but
// on a delete it becomes 500. A 422 on a create reads as an existing cardholder.
TEST_F(CardholdersTest, StandInStatusesBecomeTheCallersErrors) {
    struct Case {
        json::object body;
        const char* prefix;
        int fault_status;
        int status;
        std::string message;
    };
    const std::string uid = "d23f0824-128b-4f33-8c5c-7fd0a6a3a450";
    const Case cases[] = {
        {{{"operation", "getOnsiteCount"}}, "/odata/API_Cardholders", 401, 401,
         "Unauthorized: Token Rejected from CW Server. 401"},
        {{{"operation", "getOnsiteCount"}}, "/odata/API_Cardholders", 500, 500,
         "InternalServerError: Failed to get Onsite card count. 500"},
        {visitor("Dup", "Licate", "D", ""), "/odata/API_Cardholders", 422, 500,
         "InternalServerError: BadRequest - Cardholder Already Exists"},
        {visitor("Re", "Jected", "R", ""), "/odata/API_Cardholders", 400, 500,
         "InternalServerError: CW Server rejected input. 400"},
        {{{"operation", "deleteCardHolder"}, {"uid", uid}}, "/odata/API_Cardholders", 401, 500,
         "InternalServerError: Failed to delete Card Holder on CW Server"},
        {{{"operation", "updateCardHolderSignatures"}, {"uid", uid}, {"visitorSignature", ""}, {"hostSignature", ""},
          {"ndaAgreed", false}},
         "/odata/API_CardholderCustomizedFields", 422, 500, "InternalServerError: BadRequest - Unprocessable"},
        {{{"operation", "getCardHolderPhoto"}, {"uid", uid}}, "/odata/API_Cardholders", 404, 500,
         "InternalServerError: Failed to get Card Holders from CW Server. 404"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.message);
        // The fault applies to the next request whose target starts with the prefix, once, so the
        // following case sees a healthy backend again.
        sim_->fault({{"prefix", c.prefix}, {"count", 1}, {"status", c.fault_status}});
        const TestReply reply = call(c.body);
        EXPECT_EQ(reply.status, c.status);
        EXPECT_EQ(error_of(reply), c.message);
    }
    // The server writes the rejected status to its standard output, so the text 401 followed by a
    // newline must appear there.
    EXPECT_NE(server_->process().out().find("401\n"), std::string::npos);
}

// The stand-in takes the change and closes the connection without an answer
// (a real server may have acted on it). The server holds a kept connection
// from a read just before; still the change reaches the stand-in once, and
// the caller gets the client's failure instead of a success from a resend.
TEST_F(CardholdersTest, AChangeWhoseConnectionClosesIsSentOnceAndFails) {
    // Created first so the delete and signature cases act on a real cardholder.
    const std::string uid = create(visitor("Once", "Only", "O", ""));
    ASSERT_FALSE(uid.empty());
    struct Case {
        const char* what;
        json::object body;
        const char* prefix;
        const char* method;
    };
    const Case cases[] = {
        {"create", visitor("Never", "Twice", "N", ""), "/odata/API_Cardholders", "POST"},
        {"delete", {{"operation", "deleteCardHolder"}, {"uid", uid}}, "/odata/API_Cardholders", "DELETE"},
        {"signatures",
         {{"operation", "updateCardHolderSignatures"}, {"uid", uid}, {"visitorSignature", ""}, {"hostSignature", ""},
          {"ndaAgreed", true}},
         "/odata/API_CardholderCustomizedFields", "PATCH"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // A successful read just before leaves a kept connection, which the change then goes out
        // on.
        ASSERT_EQ(call({{"operation", "getOnsiteCount"}}).status, 200);
        // Cleared after the read, so only the change itself is counted below.
        sim_->clear_requests();
        sim_->fault({{"prefix", c.prefix}, {"count", 1}, {"close", true}});
        const TestReply reply = call(c.body);
        EXPECT_EQ(reply.status, 500) << reply.body;
        EXPECT_EQ(error_of(reply).rfind("InternalServerError: ", 0), 0u) << reply.body;
        const json::array sent = sim_->requests();
        // Exactly one request: the server did not resend the change after the connection closed.
        ASSERT_EQ(sent.size(), 1u);
        EXPECT_EQ(sent[0].at("method"), c.method);
    }
    // The stand-in closed before acting: the cardholder is still there.
    EXPECT_EQ(call({{"operation", "getCardHolderPhoto"}, {"uid", uid}}).status, 200);
}

TEST_F(CardholdersTest, BadInputIsRefusedBeforeAnyCall) {
    struct Case {
        json::object body;
        int status;
        std::string message;
    };
    json::object no_company = visitor("A", "B", "C", "");
    // Dropping the company member entirely must be reported by name.
    no_company.erase("company");
    json::object bad_code = visitor("", "B", "C", "");
    // Six characters are refused for length, while eight-character codes were accepted above.
    bad_code["cardCode"] = "1A2B3C";
    json::object bad_date = visitor("A", "B", "C", "");
    // A date without milliseconds is refused, and the message echoes the value it got.
    bad_date["fromDateTimeValid"] = "2024-05-01T09:00:00Z";
    const Case cases[] = {
        {no_company, 400, "BadRequest: Missing company"},
        {bad_code, 400, "BadRequest: BadRequest - Cardcode Length"},
        {bad_date, 400, "BadRequest: fromDateTimeValid Format(2024-05-01T09:00:00Z)"},
        {{{"operation", "deleteCardHolder"}, {"uid", "abc"}}, 400, "BadRequest: BadRequest - uid"},
        {{{"operation", "getCardHolderPhoto"}, {"uid", "1234"}}, 400, "BadRequest: Malformed UID 1234"},
        {{{"operation", "emailSearchCardHolder"}, {"email", "no-at-sign"}}, 400, "BadRequest: Malformed Email no-at-sign"},
        {{{"operation", "updateCardHolderSignatures"}, {"uid", "d23f0824-128b-4f33-8c5c-7fd0a6a3a450"},
          {"visitorSignature", "QUJ"}, {"hostSignature", ""}, {"ndaAgreed", true}},
         400, "BadRequest: Malformed Visitor Signature"},
    };
    for (const auto& c : cases) {
        const TestReply reply = call(c.body);
        EXPECT_EQ(reply.status, c.status);
        EXPECT_EQ(error_of(reply), c.message);
    }
    // The log is empty: every refusal happened before the server contacted sim_.
    EXPECT_TRUE(sim_->requests().empty());
}
