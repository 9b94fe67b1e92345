// The badge and its mail through the real server: genCardHolderQR against
// the stand-in (the QR code read back with zbarimg), and emailCardHolder
// delivering to a real STARTTLS SMTP server with login (the PDF card read
// back with pdfinfo).
#include <gtest/gtest.h>

#include <cstdio>

#include "support/castwell_sim.hpp"
#include "support/http.hpp"
#include "support/smtp_catcher.hpp"
#include "support/visitor_server.hpp"
#include "utils/base64.hpp"

using namespace krl::test;
namespace json = boost::json;

namespace {

// The first demo cardholder; write_test_data copies its record as the base for every variant
// below.
const std::string kAnn = "d23f0824-128b-4f33-8c5c-7fd0a6a3a450";        // card 992F902B
// These uids are given to the three copies made in write_test_data and are used nowhere in the
// demo data.
const std::string kNoEmail = "0b0e0000-0000-4000-8000-000000000001";
const std::string kUnicode = "0b0e0000-0000-4000-8000-000000000002";
const std::string kBadAddress = "0b0e0000-0000-4000-8000-000000000004";

// The demo data with a few cardholders the badge mail must treat specially.
std::string write_test_data(const TempDir& dir) {
    json::object data = json::parse(read_file(KRL_SOURCE_DIR "/tools/castwell_sim/demo_data.json")).as_object();
    json::array& holders = data["cardholders"].as_array();
    const json::object ann = holders.front().as_object();
    // Incremented before use, so the three copies get card codes 0B0E0001, 0B0E0002 and 0B0E0003,
    // each distinct from the base record's card.
    int next_code = 0;
    auto variant = [&](const std::string& uid, auto change) {
        // Each copy starts from the same base record and gets a new uid and a single card before
        // `change` runs.
        json::object c = ann;
        c["uid"] = uid;
        c["cards"] = json::array{json::object{{"cardCode", "0B0E000" + std::to_string(++next_code)},
                                              {"description", "Visitor Card"}}};
        change(c);
        holders.push_back(c);
    };
    // A null email gives the "No email associated" case.
    variant(kNoEmail, [](json::object& c) { c["cardholderPersonalDetail"].as_object()["email"] = nullptr; });
    variant(kUnicode, [](json::object& c) {
        c["firstName"] = "Zoë";
        c["lastName"] = "Łukasiewicz";
        c["cardholderPersonalDetail"].as_object()["email"] = "zoe@example.org";
    });
    // A text with no "@" gives the "invalid Email" case.
    variant(kBadAddress, [](json::object& c) { c["cardholderPersonalDetail"].as_object()["email"] = "no-at-sign"; });
    dir.write("data.json", json::serialize(data));
    return dir.file("data.json");
}

std::string badge_config(const CastwellSim& sim, const std::string& smtp) {
    std::string config = server_config_for(sim.base_url());
    // Inserts the two badge operations at the front of the admin list; if "admin = " is absent,
    // find returns npos and replace throws std::out_of_range.
    config.replace(config.find("admin = "), 8, "admin = genCardHolderQR,emailCardHolder,");
    // The badge name appears in the mail subject and body checked below; the SMTP section comes
    // last.
    return config + "\n[Badge]\nname = Brenwick Labs\n\n" + smtp;
}

class BadgeMailTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        data_dir_ = new TempDir("krl-badge-data");
        // Two accounts; login() uses the admin one.
        sim_ = new CastwellSim({"kiosk:kiosk-pw", "admin:admin-pw"}, write_test_data(*data_dir_));
        smtp_ = new SmtpCatcher(std::vector<SmtpAccount>{{"mailer@visitors.test", "catcher-pw-0123"}});
        ServerSetup setup;
        setup.config = badge_config(*sim_, smtp_->smtp_config());
        server_ = new VisitorServer(setup);
        // If the server never becomes ready, ASSERT leaves token_ empty, and SetUp then skips
        // every test.
        ASSERT_TRUE(server_->wait_ready()) << server_->process().err();
        token_ = login(server_->port());
    }
    static void TearDownTestSuite() {
        delete server_;
        delete smtp_;
        delete sim_;
        delete data_dir_;
        server_ = nullptr;
    }
    void SetUp() override {
        if (!server_ || token_.empty()) GTEST_SKIP() << "the servers did not start";
        // Each test counts mails from index 0 and waits for one, so mail from an earlier test must
        // not remain.
        smtp_->clear();
    }

    static std::string login(int port) {
        const TestReply reply =
            api_post(port, json::object{{"operation", "getToken"}, {"username", "admin"}, {"password", "admin-pw"}});
        // An empty token here makes SetUp skip the suite.
        return reply.status == 200 ? std::string(reply.json().at("token").as_string()) : "";
    }
    static TestReply call(const std::string& operation, const json::value& uid, int port = 0,
                          const std::string& token = "") {
        // An empty token argument falls back to the suite's admin token.
        json::object body{{"operation", operation}, {"token", token.empty() ? token_ : token}};
        // A null uid leaves the member out entirely, which is the "Missing CardHolderUID" case.
        if (!uid.is_null()) body["uid"] = uid;
        return api_post(port ? port : server_->port(), body);
    }
    static std::string error_of(const TestReply& reply) { return text(reply.json().at("errorMessage")); }

    static inline TempDir* data_dir_ = nullptr;
    static inline CastwellSim* sim_ = nullptr;
    static inline SmtpCatcher* smtp_ = nullptr;
    static inline VisitorServer* server_ = nullptr;
    static inline std::string token_;
};

TEST_F(BadgeMailTest, GenCardHolderQrGivesAnRgbPngWhoseQrCodeIsTheCardNumber) {
    const TestReply reply = call("genCardHolderQR", json::value(kAnn));
    ASSERT_EQ(reply.status, 200) << reply.body;
    EXPECT_EQ(reply.json().at("cardCode"), "992F902B");
    const std::string png = krl::base64_decode(text(reply.json().at("qr")));
    ASSERT_GT(png.size(), 33u);
    // Reads four bytes big-endian; PNG stores integers that way.
    auto be32 = [&](std::size_t at) {
        return (std::uint32_t(std::uint8_t(png[at])) << 24) | (std::uint32_t(std::uint8_t(png[at + 1])) << 16) |
               (std::uint32_t(std::uint8_t(png[at + 2])) << 8) | std::uint8_t(png[at + 3]);
    };
    // Bytes 1..3 of the PNG signature spell "PNG".
    EXPECT_EQ(png.substr(1, 3), "PNG");
    // Offsets 16 and 20 are the width and height in the IHDR chunk that follows the 8-byte
    // signature and the chunk's length and type.
    EXPECT_EQ(be32(16), 540u);
    EXPECT_EQ(be32(20), 856u);
    EXPECT_EQ(png[24], 8);  // bit depth
    EXPECT_EQ(png[25], 2);  // RGB

    TempDir dir;
    dir.write("badge.png", png);
    // The expected text is card code 992F902B read as hexadecimal and written in decimal:
    // 0x992F902B = 2570031147.
    EXPECT_EQ(run_command("zbarimg --raw -q '" + dir.file("badge.png") + "'"), "2570031147\n");
}

TEST_F(BadgeMailTest, BadgeRowsRefuseMissingOrMalformedUid) {
    for (const char* operation : {"genCardHolderQR", "emailCardHolder"}) {
        const TestReply missing = call(operation, json::value(nullptr));
        EXPECT_EQ(missing.status, 400);
        EXPECT_EQ(error_of(missing), "BadRequest: Missing CardHolderUID");
        const TestReply number = call(operation, json::value(12));
        EXPECT_EQ(number.status, 400);
        EXPECT_EQ(error_of(number), "BadRequest: Malformed UID 12");
    }
}

TEST_F(BadgeMailTest, EmailCardHolderMailsTheCardAsPdf) {
    const TestReply reply = call("emailCardHolder", json::value(kAnn));
    ASSERT_EQ(reply.status, 200) << reply.body;
    // A successful mail send answers with an empty body.
    EXPECT_EQ(reply.body, "");
    ASSERT_TRUE(smtp_->wait_for(1));
    const ReceivedMail mail = smtp_->messages().at(0);
    EXPECT_TRUE(mail.tls);
    EXPECT_EQ(mail.login, "mailer@visitors.test");
    EXPECT_EQ(mail.mail_from, "no-reply@visitors.test");
    EXPECT_EQ(mail.rcpt_tos, std::vector<std::string>{"ann.lee@greenfield.example"});
    EXPECT_EQ(mail.header("Subject"), "Visitor Pass from Brenwick Labs");
    EXPECT_EQ(mail.header("From"), "no-reply@visitors.test");
    EXPECT_EQ(mail.header("To"), "ann.lee@greenfield.example");
    EXPECT_EQ(mail.parsed.at("content_type"), "multipart/mixed");
    EXPECT_TRUE(mail.parsed.at("defects").as_array().empty());

    const json::array& parts = mail.parsed.at("parts").as_array();
    ASSERT_EQ(parts.size(), 2u);
    EXPECT_EQ(parts[0].at("content_type"), "text/html");
    EXPECT_EQ(parts[0].at("charset"), "us-ascii");
    EXPECT_EQ(parts[0].at("transfer_encoding"), "7bit");
    std::string html = krl::base64_decode(text(parts[0].at("payload_base64")));
    // The all-ASCII body is sent as 7bit and the expected text ends in CRLF.
    EXPECT_EQ(html, "<strong>Hi Ann Lee, you have been sent a Visitor Pass from Brenwick Labs.\r\n");
    EXPECT_EQ(parts[1].at("content_type"), "application/octet-stream");
    EXPECT_EQ(parts[1].at("disposition"), "attachment; filename=\"card.pdf\"");
    // Bounds the line length of the base64 attachment as the catcher measured it.
    EXPECT_LE(parts[1].at("max_line").as_int64(), 77);

    TempDir dir;
    dir.write("card.pdf", krl::base64_decode(text(parts[1].at("payload_base64"))));
    std::string info = run_command("pdfinfo '" + dir.file("card.pdf") + "' 2>&1");
    // Collapses runs of spaces one space at a time until none remain, so pdfinfo's column
    // alignment does not matter to the checks below.
    for (auto pos = info.find("  "); pos != std::string::npos; pos = info.find("  ")) info.erase(pos, 1);
    EXPECT_NE(info.find("\nPages: 1\n"), std::string::npos) << info;
    EXPECT_NE(info.find("\nPage size: 153.014 x 242.646 pts"), std::string::npos) << info;
}

TEST_F(BadgeMailTest, NonAsciiNameGoesOutInUtf8Base64) {
    // The accented name makes the HTML part UTF-8, carried as base64.
    ASSERT_EQ(call("emailCardHolder", json::value(kUnicode)).status, 200);
    ASSERT_TRUE(smtp_->wait_for(1));
    const std::vector<ReceivedMail> mails = smtp_->messages();
    const json::array& parts = mails.at(0).parsed.at("parts").as_array();
    EXPECT_EQ(parts[0].at("charset"), "utf-8");
    EXPECT_EQ(parts[0].at("transfer_encoding"), "base64");
    // This part is expected to end in a plain LF, unlike the CRLF of the 7bit part above.
    EXPECT_EQ(krl::base64_decode(text(parts[0].at("payload_base64"))),
              "<strong>Hi Zoë Łukasiewicz, you have been sent a Visitor Pass from Brenwick Labs.\n");
}

TEST_F(BadgeMailTest, NothingToSendIsABadRequest) {
    const TestReply no_email = call("emailCardHolder", json::value(kNoEmail));
    EXPECT_EQ(no_email.status, 400);
    EXPECT_EQ(error_of(no_email), "BadRequest: No email associated with cardholder");
    const TestReply bad_address = call("emailCardHolder", json::value(kBadAddress));
    EXPECT_EQ(bad_address.status, 400);
    EXPECT_EQ(error_of(bad_address), "BadRequest: Found invalid Email in recipient list");
    // The missing-email refusal is also logged under the badge tag on the server's stderr.
    EXPECT_NE(server_->process().err().find("[ERROR:badge]\tNo email associated with cardholder"), std::string::npos);
    EXPECT_TRUE(smtp_->messages().empty());
}

TEST_F(BadgeMailTest, MailServerFailuresAreInternalErrors) {
    const SmtpAccount wrong{"mailer@visitors.test", "wrong-password"};
    // A port from free_port() is used for an SMTP server that is never started, so the connection
    // itself fails.
    const std::string unreachable = "[SMTP]\nserver = 127.0.0.1\nport = " + std::to_string(free_port()) +
                                    "\nusername = mailer@visitors.test\npassword = x\n";
    // Each case gets its own server with its own token, since the shared server keeps the working
    // SMTP settings.
    for (const std::string& smtp : {smtp_->smtp_config(wrong), unreachable}) {
        ServerSetup setup;
        setup.config = badge_config(*sim_, smtp);
        VisitorServer server(setup);
        ASSERT_TRUE(server.wait_ready()) << server.process().err();
        const TestReply reply = call("emailCardHolder", json::value(kAnn), server.port(), login(server.port()));
        EXPECT_EQ(reply.status, 500) << reply.body;
        // rfind with position 0 checks that the message starts with the prefix, whatever detail
        // follows.
        EXPECT_EQ(error_of(reply).rfind("InternalServerError: email fail", 0), 0u) << reply.body;
    }
    // The wrong-password attempt reaches the shared catcher, yet no mail may be accepted.
    EXPECT_TRUE(smtp_->messages().empty());
}

}  // namespace
