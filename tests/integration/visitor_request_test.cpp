// Visitor requests through the real server: filed by the kiosk, stored in a
// real SQLite file or in dynalite, announced by mail to a real STARTTLS SMTP
// server, fetched and listed by administrators.
#include <gtest/gtest.h>

#include <boost/json.hpp>

#include "support/castwell_sim.hpp"
#include "support/dynalite.hpp"
#include "support/http.hpp"
#include "support/smtp_catcher.hpp"
#include "support/visitor_server.hpp"
#include "utils/base64.hpp"

namespace krl::test {
namespace {

namespace json = boost::json;

// Semicolon-separated administrator list; the first test expects each address to become its own
// mail recipient.
const std::string kAdmins = "admin-one@site.example; admin-two@site.example";
const std::string kHost = "https://visitors.site.example";

// Replaces only the first occurrence of `from`. Text without it comes back unchanged, so the
// operations added below appear only while server_config_for still writes those exact lines.
std::string replace(std::string text, const std::string& from, const std::string& to) {
    const auto at = text.find(from);
    if (at != std::string::npos) text.replace(at, from.size(), to);
    return text;
}

// The stand-in's configuration with the visitor request rows allowed, mail to
// `smtp`, notices to kAdmins.
std::string request_config(const CastwellSim& sim, const SmtpCatcher& smtp, const std::string& admins = kAdmins) {
    std::string config = server_config_for(sim.base_url());
    // Appends newVisitorRequest to the guest operations, and on the next line the two request
    // reads to the admin operations, by editing the lines server_config_for writes.
    config = replace(config, "guest = renewToken,", "guest = renewToken,newVisitorRequest,");
    config = replace(config, "admin = ", "admin = getVisitorRequest,getVisitorRequests,");
    // Adds the notice recipients, the host used to build the approval link in the mail, a cap of
    // 10 request rows, and the mail catcher's own SMTP section.
    return config + "\n[Admin]\nemails = " + admins + "\nhost = " + kHost + "\n\n[RequestDatabase]\nmax_records = 10\n\n" +
           smtp.smtp_config();
}

std::string token_for(int port, const std::string& user, const std::string& password) {
    // Logs in through the server's getToken operation and returns the token field of the JSON
    // reply; the fixture uses guest with any password and admin with admin-pw.
    const TestReply reply =
        api_post(port, json::object{{"operation", "getToken"}, {"username", user}, {"password", password}});
    return std::string(reply.json().at("token").as_string());
}

json::object request_body(const std::string& token, const std::string& first = "Ada") {
    // The last name and company carry an apostrophe and an ampersand so the first test can check
    // how they are escaped in the mail.
    return {{"operation", "newVisitorRequest"},
            {"token", token},
            {"firstName", first},
            {"lastName", "O'Neill"},
            {"company", "Acme & Sons"},
            {"email", "ada@visitor.example"},
            {"fromDateTimeValid", "2026-12-17T09:00:00"},
            {"toDateTimeValid", "2026-12-17T17:00:00"}};
}

// The HTML part of a received notice, with the line ends as sent in the content.
std::string html_of(const ReceivedMail& mail) {
    // Takes the first text/html part; a mail without one gives an empty string.
    for (const auto& part : mail.parsed.at("parts").as_array()) {
        const json::object& p = part.as_object();
        if (p.at("content_type").as_string() != "text/html") continue;
        std::string html = base64_decode(std::string(p.at("payload_base64").as_string()));
        std::string out;
        // Drops each CR that comes before an LF, then trailing LFs, so "a\r\nb\r\n" becomes "a\nb"
        // and the expected HTML can be written with plain \n.
        for (std::size_t i = 0; i < html.size(); ++i)
            if (!(html[i] == '\r' && i + 1 < html.size() && html[i + 1] == '\n')) out += html[i];
        while (!out.empty() && out.back() == '\n') out.pop_back();
        return out;
    }
    return "";
}

// Each test gets a server that uses the local store (LOCAL_SERVER set) and runs in a fresh
// temporary directory, plus guest and admin tokens from that server.
class LocalRequests : public ::testing::Test {
protected:
    void SetUp() override {
        ServerSetup setup;
        setup.config = request_config(sim_, smtp_);
        setup.env = {"LOCAL_SERVER=1"};
        setup.cwd = work_.path();
        server_ = std::make_unique<VisitorServer>(setup);
        ASSERT_TRUE(server_->wait_ready()) << server_->process().err();
        guest_ = token_for(server_->port(), "guest", "any");
        admin_ = token_for(server_->port(), "admin", "admin-pw");
    }
    // Fills in the admin token and posts the operation; body is taken by value, so the caller's
    // object is not changed.
    TestReply admin_call(json::object body) {
        body["token"] = admin_;
        return api_post(server_->port(), body);
    }

    CastwellSim sim_;
    // The first list gives the login the server's mail account uses, and the second names a
    // recipient the catcher refuses, which the refusal test relies on.
    SmtpCatcher smtp_{{{"mailer@visitors.test", "catcher-pw-0123"}}, {"refused@site.example"}};
    // Working directory of the server; the refusal test starts a second server here too, so both
    // use the same local store.
    TempDir work_{"krl-requests"};
    std::unique_ptr<VisitorServer> server_;
    std::string guest_;
    std::string admin_;
};

TEST_F(LocalRequests, AFiledRequestIsStoredAndAnnouncedToTheAdministrators) {
    // A name with markup shows that the mail escapes it while the stored request keeps it as
    // given.
    json::object body = request_body(guest_, "<b>Ada</b>");
    const std::string photo = std::string(120, 'A');
    body["photo"] = photo;
    const TestReply filed = api_post(server_->port(), body);
    ASSERT_EQ(filed.status, 200) << filed.body;
    const std::string rid(filed.json().at("rid").as_string());
    // The id is uid-timestamp. A dash at index 18 or earlier means the uid has at most 18
    // characters, and a missing dash fails because npos is larger.
    EXPECT_LE(rid.find('-'), 18u);

    ASSERT_TRUE(smtp_.wait_for(1));
    const ReceivedMail mail = smtp_.messages().at(0);
    // Each administrator from the semicolon list is a separate envelope recipient, in the listed
    // order.
    EXPECT_EQ(mail.rcpt_tos, (std::vector<std::string>{"admin-one@site.example", "admin-two@site.example"}));
    EXPECT_EQ(mail.header("Subject"), "Visitor Request Received");
    // Angle brackets, the apostrophe and the ampersand appear as entities, the photo is embedded
    // unchanged in a PNG data URI, and the approval link is kHost plus /admin?rid= and the id.
    EXPECT_EQ(html_of(mail),
              "<!DOCTYPE html><html lang='en'> \n"
              "                        <p>Visitor request received for &lt;b&gt;Ada&lt;/b&gt; O&#x27;Neill from "
              "Acme &amp; Sons.  \n"
              "                            <a href='" + kHost + "/admin?rid=" + rid +
                  "'>Click here to approve request</a>\n"
                  "                        </p>\n"
                  "                        <img alt=\"Visitor Photo\" src=\"data:image/png;base64," + photo +
                  "\" />\n"
                  "                        <p>No Signature Provided</p>\n"
                  "                        </html>");

    const TestReply found = admin_call({{"operation", "getVisitorRequest"}, {"rid", rid}});
    ASSERT_EQ(found.status, 200) << found.body;
    const json::object request = found.json().as_object();
    // A single request comes back as an object of 8 fields, with a null signature since none was
    // sent.
    EXPECT_EQ(request.size(), 8u);
    EXPECT_EQ(request.at("firstName").as_string(), "<b>Ada</b>");  // stored as given
    EXPECT_EQ(request.at("photo").as_string(), photo);
    EXPECT_TRUE(request.at("signature").is_null());
    // Rebuilds the id from the stored uid and timestamp, showing the rid is exactly those two
    // joined by a dash.
    EXPECT_EQ(std::to_string(request.at("uid").as_int64()) + "-" + std::string(request.at("timestamp").as_string()),
              rid);

    const TestReply listed = admin_call({{"operation", "getVisitorRequests"}});
    ASSERT_EQ(listed.status, 200) << listed.body;
    const json::array rows = listed.json().as_array();
    ASSERT_EQ(rows.size(), 1u);
    // Listed rows are arrays of 8 values in a fixed order, with the last name at index 3.
    EXPECT_EQ(rows[0].as_array().size(), 8u);
    EXPECT_EQ(rows[0].as_array()[3].as_string(), "O'Neill");
}

TEST_F(LocalRequests, ANoticeThatFailsLeavesTheRequestStored) {
    // Every recipient refused: the submission fails after the request was stored.
    ServerSetup setup;
    // The refused address is the only administrator, so the notice has no recipient the catcher
    // accepts.
    setup.config = request_config(sim_, smtp_, "refused@site.example");
    setup.env = {"LOCAL_SERVER="};  // present, even empty, selects the local store
    setup.cwd = work_.path();
    VisitorServer refusing(setup);
    ASSERT_TRUE(refusing.wait_ready()) << refusing.process().err();

    // Two attempts show that each failed submission still adds one row: the list grows to 1 and
    // then to 2.
    for (int attempt = 1; attempt <= 2; ++attempt) {
        const TestReply filed = api_post(refusing.port(), request_body(guest_));
        EXPECT_EQ(filed.status, 500) << filed.body;
        // Only the first 31 characters are compared, so whatever the message adds after this
        // prefix does not matter.
        EXPECT_EQ(filed.json().at("errorMessage").as_string().subview(0, 31), "InternalServerError: email fail")
            << filed.body;
        // The list is read through the fixture's server, which shares the working directory, and
        // with it the stored rows, with the refusing server.
        const TestReply listed = admin_call({{"operation", "getVisitorRequests"}});
        EXPECT_EQ(listed.json().as_array().size(), static_cast<std::size_t>(attempt));
    }
}

TEST_F(LocalRequests, BadFieldsAndIdsAreClearErrors) {
    json::object body = request_body(guest_);
    // 99 characters are refused, while the 120-character photo of the first test is accepted.
    body["photo"] = std::string(99, 'A');
    const TestReply short_photo = api_post(server_->port(), body);
    EXPECT_EQ(short_photo.status, 400);
    EXPECT_EQ(short_photo.json().at("errorMessage").as_string(), "BadRequest: photo length");

    const TestReply no_rid = admin_call({{"operation", "getVisitorRequest"}});
    EXPECT_EQ(no_rid.json().at("errorMessage").as_string(), "BadRequest: Missing RID");
    // An id without a dash is malformed; a well-formed id that names no row gives 500 rather than
    // a 400.
    const TestReply bad_rid = admin_call({{"operation", "getVisitorRequest"}, {"rid", "1234567890"}});
    EXPECT_EQ(bad_rid.json().at("errorMessage").as_string(), "BadRequest: Malformed rid");
    const TestReply unknown = admin_call({{"operation", "getVisitorRequest"}, {"rid", "123456789-1700000000"}});
    EXPECT_EQ(unknown.status, 500);
    // None of these failures sends a notice.
    EXPECT_TRUE(smtp_.messages().empty());
}

// Same flow against dynalite: its environment points the server's AWS configuration there, and the
// table must exist before the server takes requests.
TEST(CloudRequests, TwentyDigitIdsReachTheRepliesExactly) {
    Dynalite dynalite;
    dynalite.create_table();
    CastwellSim sim;
    SmtpCatcher smtp;
    ServerSetup setup;
    setup.config = request_config(sim, smtp);
    setup.env = dynalite.env();
    VisitorServer server(setup);
    ASSERT_TRUE(server.wait_ready()) << server.process().err();
    const std::string guest = token_for(server.port(), "guest", "any");
    const std::string admin = token_for(server.port(), "admin", "admin-pw");

    json::object body = request_body(guest);
    // A signature this time, which the list returns but the single fetch leaves out.
    body["signature"] = std::string(200, 'S');
    const TestReply filed = api_post(server.port(), body);
    ASSERT_EQ(filed.status, 200) << filed.body;
    const std::string rid(filed.json().at("rid").as_string());
    const std::string uid = rid.substr(0, rid.find('-'));
    // The cloud store gives 20-digit uids, longer than the at most 18 characters checked for the
    // local store.
    ASSERT_EQ(uid.size(), 20u);
    ASSERT_TRUE(smtp.wait_for(1));
    EXPECT_NE(html_of(smtp.messages().at(0)).find("/admin?rid=" + rid + "'"), std::string::npos);

    const TestReply found =
        api_post(server.port(), json::object{{"operation", "getVisitorRequest"}, {"token", admin}, {"rid", rid}});
    ASSERT_EQ(found.status, 200) << found.body;
    // Compares raw body text rather than parsed JSON, so the uid and timestamp are checked digit
    // for digit as bare numbers; rid.substr(21) skips the 20 digits and the dash.
    EXPECT_EQ(found.body.rfind("{\"uid\": " + uid + ", \"timestamp\": " + rid.substr(21) + ", ", 0), 0u)
        << found.body.substr(0, 200);
    // The single fetch carries no signature key at all here.
    EXPECT_EQ(found.body.find("signature"), std::string::npos);

    const TestReply listed =
        api_post(server.port(), json::object{{"operation", "getVisitorRequests"}, {"token", admin}});
    ASSERT_EQ(listed.status, 200) << listed.body;
    EXPECT_NE(listed.body.find("\"uid\": " + uid), std::string::npos) << listed.body.substr(0, 300);
    // The list does include the 200-character signature.
    EXPECT_NE(listed.body.find("\"signature\": \"SSSS"), std::string::npos);
}

}  // namespace
}  // namespace krl::test
