// Intake: the field tests of a new request in their order, the lookup's id
// tests, and the administrators' notice (content lines, recipients).
#include <gtest/gtest.h>

#include <sstream>

#include "RequestDatabase/handle_visitor_request.hpp"
#include "RequestDatabase/visitor_email.hpp"
#include "core/app_context.hpp"
#include "core/ini_config.hpp"
#include "core/logging.hpp"
#include "errors/errors.hpp"

namespace krl {
namespace {

namespace json = boost::json;

class Intake : public ::testing::Test {
protected:
    // A valid request but for an e-mail address that fails only the final
    // syntax test: every earlier test passing shows as "Invalid Email", and
    // nothing is stored or sent.
    static json::object passes_to_email_test() {
        // fromDateTimeValid is present but null, and a null counts as present: the "no from" case
        // has to erase the member to get the Missing message.
        return {{"firstName", "Ada"}, {"lastName", "Lovelace"}, {"company", "Acme"}, {"email", "not-an-address"},
                {"fromDateTimeValid", nullptr}, {"toDateTimeValid", "2026-12-17T10:00:00"}};
    }
    // The failure a body meets: "<kind>: <message>".
    std::string failure_of(const json::object& body) {
        // The first matching catch clause wins, so a type listed earlier is reported under its own
        // label even if it also matches a later one. Any other exception becomes "internal"
        // without its message, so the table can check the kind of failure alone.
        try {
            handle_new_visitor_request(body, app_);
            return "no failure";
        } catch (const InvalidInputError& e) {
            return std::string("InvalidInput: ") + e.what();
        } catch (const WrongTypeError& e) {
            return std::string("WrongType: ") + e.what();
        } catch (const KindError& e) {
            return std::string("other kind: ") + e.what();
        } catch (const std::exception& e) {
            return "internal";
        }
    }

    // The Admin section gives the notice's recipients and the host used in its approval link.
    IniConfig config_ = IniConfig::parse("[Admin]\nemails = a@example.com\nhost = https://visitors.example\n");
    Loggers logs_{std::cerr};
    // Members are built in declaration order, so config_ and logs_ exist before app_ takes them.
    AppContext app_{config_, logs_};
};

TEST_F(Intake, FieldTestsRunInOrderWithTheirMessages) {
    const std::string base64_100(100, 'A');
    struct Case {
        const char* what;
        std::function<void(json::object&)> change;
        std::string expected;
    };
    // The cases run in order, and each one changes a single thing in the passing body. An empty
    // body reports firstName first, and the missing-member checks go firstName, lastName, company,
    // Email, fromDateTimeValid, toDateTimeValid. Names may be 1 to 100 characters, and 100
    // two-byte characters (200 bytes) pass, so the length is counted in characters, not bytes.
    // Photos and signatures must be 100 to 900000 characters long, while an empty photo passes.
    const std::vector<Case> cases = {
        {"empty body", [](json::object& b) { b = {}; }, "InvalidInput: Missing firstName"},
        {"no lastName", [](json::object& b) { b.erase("lastName"); }, "InvalidInput: Missing lastName"},
        {"no company", [](json::object& b) { b.erase("company"); }, "InvalidInput: Missing company"},
        {"no email", [](json::object& b) { b.erase("email"); }, "InvalidInput: Missing Email"},
        {"no from", [](json::object& b) { b.erase("fromDateTimeValid"); }, "InvalidInput: Missing fromDateTimeValid"},
        {"no to", [](json::object& b) { b.erase("toDateTimeValid"); }, "InvalidInput: Missing toDateTimeValid"},
        {"all present", [](json::object&) {}, "InvalidInput: Invalid Email"},
        {"empty first", [](json::object& b) { b["firstName"] = ""; }, "InvalidInput: firstName length"},
        {"100 first", [](json::object& b) { b["firstName"] = std::string(100, 'x'); }, "InvalidInput: Invalid Email"},
        {"100 two-byte characters", [](json::object& b) { std::string s; for (int i = 0; i < 100; ++i) s += "\xC3\xA9"; b["firstName"] = s; },
         "InvalidInput: Invalid Email"},
        {"101 first", [](json::object& b) { b["firstName"] = std::string(101, 'x'); }, "InvalidInput: firstName length"},
        {"101 last", [](json::object& b) { b["lastName"] = std::string(101, 'x'); }, "InvalidInput: lastName length"},
        {"short email", [](json::object& b) { b["email"] = "a@"; }, "InvalidInput: email length"},
        {"number first", [](json::object& b) { b["firstName"] = 7; }, "internal"},
        {"null email", [](json::object& b) { b["email"] = nullptr; }, "internal"},
        {"photo 99", [](json::object& b) { b["photo"] = std::string(99, 'A'); }, "InvalidInput: photo length"},
        {"photo 100", [&](json::object& b) { b["photo"] = base64_100; }, "InvalidInput: Invalid Email"},
        {"photo 900000", [](json::object& b) { b["photo"] = std::string(900000, 'A'); }, "InvalidInput: Invalid Email"},
        {"photo 900001", [](json::object& b) { b["photo"] = std::string(900001, 'A'); }, "InvalidInput: Photo too big"},
        {"empty photo", [](json::object& b) { b["photo"] = ""; }, "InvalidInput: Invalid Email"},
        {"number photo", [](json::object& b) { b["photo"] = 5; }, "internal"},
        {"signature 99", [](json::object& b) { b["signature"] = std::string(99, 'A'); }, "InvalidInput: Signature length"},
        {"signature 900001", [](json::object& b) { b["signature"] = std::string(900001, 'A'); },
         "InvalidInput: Signature too big"},
        {"array first", [](json::object& b) { b["firstName"] = json::array{1, 2}; }, "WrongType: firstName must be a string"},
        {"object last", [](json::object& b) { b["lastName"] = json::object{{"a", 1}}; }, "WrongType: lastName must be a string"},
        {"number company", [](json::object& b) { b["company"] = 5; }, "WrongType: company must be a string"},
        {"photo not base64", [](json::object& b) { b["photo"] = std::string(100, '!'); }, "InvalidInput: Photo encoding"},
        {"signature not base64", [](json::object& b) { b["signature"] = std::string(100, '*'); },
         "InvalidInput: Signature encoding"},
        {"array photo", [](json::object& b) { b["photo"] = json::array(100, json::value(1)); },
         "WrongType: expected text for a base64 check, got array"},
    };
    // Every case starts from a fresh copy of the passing body, so the change of one case never
    // leaks into the next.
    for (const auto& c : cases) {
        json::object body = passes_to_email_test();
        c.change(body);
        // c.what is shown with a failed check to name the case.
        EXPECT_EQ(failure_of(body), c.expected) << c.what;
    }
}

TEST_F(Intake, LookupTestsTheIdBeforeAnyStoreIsMade) {
    // handle_visitor_lookup receives the rid as a JSON value, so values that are not strings can
    // be tried as well.
    auto failure = [this](const json::value& rid) {
        try {
            handle_visitor_lookup(app_, rid);
            return std::string("no failure");
        } catch (const InvalidInputError& e) {
            return std::string(e.what());
        } catch (const std::exception&) {
            return std::string("internal");
        }
    };
    // This string has the wrong length and fails before its form is checked.
    EXPECT_EQ(failure("12345-789"), "Incorrect rid length");
    // Ten digits pass the length test, and the missing hyphen then fails as malformed.
    EXPECT_EQ(failure("1234567890"), "Malformed rid");
    // A number or a null is not reported as InvalidInputError but falls into the catch-all
    // "internal".
    EXPECT_EQ(failure(1234567890), "internal");
    EXPECT_EQ(failure(nullptr), "internal");
}

TEST(VisitorEmailContent, HasTheSevenLinesWithTheImagesAndTheApprovalLink) {
    // The expected text is the whole email, spacing included. An empty signature gives the "No
    // Signature Provided" paragraph, while the photo becomes a PNG data URI.
    const std::string expected =
        "<!DOCTYPE html><html lang='en'> \n"
        "                        <p>Visitor request received for Ada Lovelace from Acme.  \n"
        "                            <a href='https://visitors.example/admin?rid=123-1700000000'>Click here to "
        "approve request</a>\n"
        "                        </p>\n"
        "                        <img alt=\"Visitor Photo\" src=\"data:image/png;base64,UGhvdG8=\" />\n"
        "                        <p>No Signature Provided</p>\n"
        "                        </html>";
    // The approval link is the host, then "/admin?rid=", then the rid.
    EXPECT_EQ(visitor_email_content("https://visitors.example", "Ada Lovelace", "Acme", "123-1700000000", "UGhvdG8=",
                                    ""),
              expected);
    // With both images empty, each gets its own "No ... Provided" paragraph on a line of its own.
    const std::string none = visitor_email_content("h", "n", "c", "r", "", "");
    EXPECT_NE(none.find("\n                        <p>No Photo Provided</p>\n"), std::string::npos);
    EXPECT_NE(none.find("\n                        <p>No Signature Provided</p>\n"), std::string::npos);
}

TEST(VisitorEmailContent, NameAndCompanyCannotCarryMarkup) {
    const std::string content = visitor_email_content(
        "https://h", "<a href='https://evil.example'>Ada</a>", "\"Acme\" & <b>Co</b>", "1-2", "", "");
    // Angle brackets, both kinds of quotes and the ampersand are replaced by entities in both name
    // and company.
    EXPECT_NE(content.find("for &lt;a href=&#x27;https://evil.example&#x27;&gt;Ada&lt;/a&gt; from &quot;Acme&quot; "
                           "&amp; &lt;b&gt;Co&lt;/b&gt;."),
              std::string::npos)
        << content;
    // The raw quote after the domain is gone, so the attribute value can never close in the
    // output.
    EXPECT_EQ(content.find("evil.example'"), std::string::npos);
}

TEST(VisitorEmailRecipients, SplitAtCommasAndSemicolonsWithBlanksTrimmed) {
    // Both commas and semicolons separate addresses, blanks around each address are trimmed, and
    // empty pieces are dropped.
    EXPECT_EQ(split_addresses(" a@x.org; b@y.org,c@z.org ,, ;"),
              (std::vector<std::string>{"a@x.org", "b@y.org", "c@z.org"}));
    EXPECT_EQ(split_addresses("solo@x.org"), (std::vector<std::string>{"solo@x.org"}));
    // Text made only of blanks gives no recipients at all.
    EXPECT_TRUE(split_addresses("  ").empty());
}

TEST(VisitorEmailRecipients, ComeFromTheAdminSetting) {
    const IniConfig config = IniConfig::parse("[Admin]\nemails = a@x.org;b@y.org\nhost = https://h\n");
    Loggers logs{std::cerr};
    const AppContext app{config, logs};
    std::ostringstream printed;
    // The photo is null and the signature empty; the stream receives whatever the notice prints.
    const VisitorEmail notice(app, "Ada L", "Acme", "1-2", json::value(nullptr), json::value(""), printed);
    // The recipients are the Admin emails setting split the same way as split_addresses.
    EXPECT_EQ(notice.recipients(), (std::vector<std::string>{"a@x.org", "b@y.org"}));
    // The subject is fixed text that does not depend on the request.
    EXPECT_EQ(notice.subject(), "Visitor Request Received");
    EXPECT_NE(notice.content().find("<a href='https://h/admin?rid=1-2'>"), std::string::npos);
}

}  // namespace
}  // namespace krl
