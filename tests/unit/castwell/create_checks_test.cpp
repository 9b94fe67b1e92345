// The checks of a create request: which message wins, what is sent when the
// checks pass, and that nothing is sent when one fails.
#include <functional>

#include <gtest/gtest.h>

#include "errors/errors.hpp"
#include "cardholder_rig.hpp"
#include "utils/json_text.hpp"

namespace krl::test {
namespace {

namespace json = boost::json;

// Passes every check: empty photo and group still count as present, and the to value uses a space
// and no seconds. Each case edits a fresh copy.
json::object valid_body() {
    return parse_json(R"({"firstName": "Ann", "lastName": "Lee", "company": "Acme", "email": "ann@example.com",
        "fromDateTimeValid": "2024-05-01T09:00:00.000Z", "toDateTimeValid": "2024-05-01 17:30",
        "photo": "", "securityGroupUID": ""})")
        .as_object();
}

// A base64 text of exactly `n` characters (n a multiple of 4).
std::string base64_of_length(std::size_t n) { return std::string(n - 4, 'A') + "QQ=="; }

// BadInput cases expect InvalidInputError with a given message; WrongType cases expect
// WrongTypeError and ignore the message.
enum class Kind { BadInput, WrongType };

// change edits the valid body; when it breaks two things at once, message names the one that must
// be reported.
struct Refusal {
    const char* name;
    std::function<void(json::object&)> change;
    Kind kind;
    std::string message;  // checked for BadInput only
};

// Built once on first call. The pairs of faults fix the order of checks: presence of each field in
// turn, card code length then hex digits, first and last name, e-mail, photo, then from and to
// date-times.
const std::vector<Refusal>& refusals() {
    // The no lastName and no email cases also drop a later field, showing only the first missing
    // one is named. Card code length counts characters, so eight two-byte characters pass the
    // length check and fail the hex one. A date-time error quotes the value after .000Z becomes
    // +00:00, and a non-text value as its JSON text.
    static const std::vector<Refusal> cases = {
        // Presence, in order: the first missing field is reported.
        {"empty body", [](auto& b) { b.clear(); }, Kind::BadInput, "Missing firstName"},
        {"no lastName", [](auto& b) { b.erase("lastName"); b.erase("photo"); }, Kind::BadInput, "Missing lastName"},
        {"no company", [](auto& b) { b.erase("company"); }, Kind::BadInput, "Missing company"},
        {"no email", [](auto& b) { b.erase("email"); b.erase("securityGroupUID"); }, Kind::BadInput, "Missing Email"},
        {"no from", [](auto& b) { b.erase("fromDateTimeValid"); }, Kind::BadInput, "Missing fromDateTimeValid"},
        {"no to", [](auto& b) { b.erase("toDateTimeValid"); }, Kind::BadInput, "Missing toDateTimeValid"},
        {"no photo", [](auto& b) { b.erase("photo"); }, Kind::BadInput, "Missing photo"},
        {"no group", [](auto& b) { b.erase("securityGroupUID"); }, Kind::BadInput, "Missing securityGroupUID"},
        {"missing field beats bad card code",
         [](auto& b) { b.erase("photo"); b["cardCode"] = "1"; }, Kind::BadInput, "Missing photo"},
        // Card codes: length first (in characters), then hexadecimal.
        {"short card code", [](auto& b) { b["cardCode"] = "1A2B3C"; }, Kind::BadInput, "BadRequest - Cardcode Length"},
        {"long card code", [](auto& b) { b["cardCode"] = "1A2B3C4D5"; }, Kind::BadInput,
         "BadRequest - Cardcode Length"},
        {"empty card code", [](auto& b) { b["cardCode"] = ""; }, Kind::BadInput, "BadRequest - Cardcode Length"},
        {"non-hex card code", [](auto& b) { b["cardCode"] = "1A2B3C4G"; }, Kind::BadInput,
         "BadRequest - Cardcode contains invalid hexadecimal characters"},
        {"8 non-ASCII characters", [](auto& b) { b["cardCode"] = "\xC3\x84\xC3\x84\xC3\x84\xC3\x84\xC3\x84\xC3\x84\xC3\x84\xC3\x84"; },
         Kind::BadInput, "BadRequest - Cardcode contains invalid hexadecimal characters"},
        {"bad card code beats empty first name", [](auto& b) { b["cardCode"] = "1A2B3C"; b["firstName"] = ""; },
         Kind::BadInput, "BadRequest - Cardcode Length"},
        {"null card code", [](auto& b) { b["cardCode"] = nullptr; }, Kind::WrongType, ""},
        {"number card code", [](auto& b) { b["cardCode"] = 12345678; }, Kind::WrongType, ""},
        {"array card code", [](auto& b) { b["cardCode"] = json::array{"1A2B3C4D"}; }, Kind::WrongType, ""},
        // Names.
        {"empty first name", [](auto& b) { b["firstName"] = ""; }, Kind::BadInput, "firstName length"},
        {"101-character first name", [](auto& b) { b["firstName"] = std::string(101, 'a'); }, Kind::BadInput,
         "firstName length"},
        {"first name beats last name", [](auto& b) { b["firstName"] = ""; b["lastName"] = ""; }, Kind::BadInput,
         "firstName length"},
        {"101-character last name", [](auto& b) { b["lastName"] = std::string(101, 'b'); }, Kind::BadInput,
         "lastName length"},
        {"null first name", [](auto& b) { b["firstName"] = nullptr; }, Kind::WrongType, ""},
        {"number last name", [](auto& b) { b["lastName"] = 7; }, Kind::WrongType, ""},
        {"object first name", [](auto& b) { b["firstName"] = json::object{{"a", 1}}; }, Kind::WrongType, ""},
        // E-mail.
        {"address without @", [](auto& b) { b["email"] = "ann.example.com"; }, Kind::BadInput, "Invalid Email"},
        {"last name beats e-mail", [](auto& b) { b["lastName"] = ""; b["email"] = "x"; }, Kind::BadInput,
         "lastName length"},
        {"number e-mail", [](auto& b) { b["email"] = 5; }, Kind::WrongType, ""},
        {"array e-mail", [](auto& b) { b["email"] = json::array{}; }, Kind::WrongType, ""},
        // Photo.
        {"100 characters not base64", [](auto& b) { b["photo"] = std::string(100, '!'); }, Kind::BadInput,
         "Photo encoding"},
        {"photo too big", [](auto& b) { b["photo"] = std::string(900001, 'A'); }, Kind::BadInput, "Photo too big"},
        {"e-mail beats photo", [](auto& b) { b["email"] = "x"; b["photo"] = std::string(100, '!'); },
         Kind::BadInput, "Invalid Email"},
        {"number photo", [](auto& b) { b["photo"] = 3; }, Kind::WrongType, ""},
        {"true photo", [](auto& b) { b["photo"] = true; }, Kind::WrongType, ""},
        // Date-times: from before to; the photo before both.
        {"Z without milliseconds", [](auto& b) { b["fromDateTimeValid"] = "2024-05-01T09:00:00Z"; }, Kind::BadInput,
         "fromDateTimeValid Format(2024-05-01T09:00:00Z)"},
        {"no such day", [](auto& b) { b["fromDateTimeValid"] = "2024-02-30T09:00:00.000Z"; }, Kind::BadInput,
         "fromDateTimeValid Format(2024-02-30T09:00:00+00:00)"},
        {"bad to", [](auto& b) { b["toDateTimeValid"] = 17; }, Kind::BadInput, "toDateTimeValid Format(17)"},
        {"from beats to", [](auto& b) { b["fromDateTimeValid"] = "x"; b["toDateTimeValid"] = "y"; }, Kind::BadInput,
         "fromDateTimeValid Format(x)"},
        {"photo beats dates", [](auto& b) { b["photo"] = std::string(100, '!'); b["fromDateTimeValid"] = "x"; },
         Kind::BadInput, "Photo encoding"},
        // Values sent unchanged must still not be structures.
        {"object company", [](auto& b) { b["company"] = json::object{}; }, Kind::WrongType, ""},
        {"array group", [](auto& b) { b["securityGroupUID"] = json::array{}; }, Kind::WrongType, ""},
    };
    return cases;
}

// Each case gets its own rig scripted with a 201 reply, so a refusal that let a request through
// would show up as a connection. Zero connections afterwards shows every check runs before
// anything is sent.
TEST(CreateChecks, RefusalsInOrderAndNothingIsSent) {
    for (const auto& c : refusals()) {
        ClientRig rig({{201, R"({"uid": "x"})"}});
        auto body = valid_body();
        c.change(body);
        if (c.kind == Kind::BadInput) {
            EXPECT_EQ(failure_of<InvalidInputError>([&] { handle_create_card_holder_request(rig.api, body); }),
                      c.message)
                << c.name;
        } else {
            EXPECT_THROW(handle_create_card_holder_request(rig.api, body), WrongTypeError) << c.name;
        }
        EXPECT_EQ(rig.peer.connections(), 0u) << c.name;
    }
}

// One accepted request and the body member that shows how it was sent. A null sent means a
// generated code only for the card code member; for the e-mail and company members null is the
// value expected.
struct Accepted {
    const char* name;
    std::function<void(json::object&)> change;
    const char* member;  // a member of the sent body, as a JSON pointer
    json::value sent;    // its value; null for "a generated card code"
};

TEST(CreateChecks, AcceptedValuesAndWhatIsSent) {
    // Photo sizes at both bounds: 100 characters is the shortest checked as base64, since 99 goes
    // to the default unchecked, and 900000 is the largest, since 900001 is refused.
    const std::string photo_100 = base64_of_length(100);
    const std::string photo_max = base64_of_length(900000);
    const std::string name_100(100, 'a');
    std::string accented_100;
    // 100 two-byte characters make 200 bytes; acceptance shows the 100 limit on names counts
    // characters, not bytes.
    for (int i = 0; i < 100; ++i) accented_100 += "\xC3\xA9";
    // Accepted card codes are sent as given, a 0x prefix, a leading space and lower case included;
    // none or all zeros gets a generated code. Null, zero or short photos become the default, a
    // non-UUID group the fallback UID, and a number beyond 64 bits keeps all its digits. .000Z and
    // -00:00 go out as Z, and a value without offset gains seconds.
    const Accepted cases[] = {
        {"prefixed card code", [](auto& b) { b["cardCode"] = "0x1a2b3c"; }, "/cards/0/cardCode", "0x1a2b3c"},
        {"card code with a leading space", [](auto& b) { b["cardCode"] = " 1A2B3C4"; }, "/cards/0/cardCode",
         " 1A2B3C4"},
        {"lower-case card code", [](auto& b) { b["cardCode"] = "1a2b3c4d"; }, "/cards/0/cardCode", "1a2b3c4d"},
        {"no card code", [](auto&) {}, "/cards/0/cardCode", nullptr},
        {"zero card code", [](auto& b) { b["cardCode"] = "00000000"; }, "/cards/0/cardCode", nullptr},
        {"100-character name", [&](auto& b) { b["firstName"] = name_100; }, "/firstName", json::value(name_100)},
        {"100 accented characters", [&](auto& b) { b["lastName"] = accented_100; }, "/lastName",
         json::value(accented_100)},
        {"empty e-mail", [](auto& b) { b["email"] = ""; }, "/cardholderPersonalDetail/email", ""},
        {"null e-mail", [](auto& b) { b["email"] = nullptr; }, "/cardholderPersonalDetail/email", nullptr},
        {"null company", [](auto& b) { b["company"] = nullptr; }, "/cardholderPersonalDetail/company", nullptr},
        {"company beyond 64 bits", [](auto& b) { b["company"] = exact_number("100000000000000000000"); },
         "/cardholderPersonalDetail/company", exact_number("100000000000000000000")},
        {"99-character photo", [](auto& b) { b["photo"] = std::string(99, '!'); }, "/photo", kDefaultPhoto},
        {"null photo", [](auto& b) { b["photo"] = nullptr; }, "/photo", kDefaultPhoto},
        {"zero photo", [](auto& b) { b["photo"] = 0; }, "/photo", kDefaultPhoto},
        {"100-character photo", [&](auto& b) { b["photo"] = photo_100; }, "/photo", json::value(photo_100)},
        {"900000-character photo", [&](auto& b) { b["photo"] = photo_max; }, "/photo", json::value(photo_max)},
        {"UUID group", [](auto& b) { b["securityGroupUID"] = kUid; }, "/securityGroupUID", kUid},
        {"non-UUID group", [](auto& b) { b["securityGroupUID"] = "group-1"; }, "/securityGroupUID",
         "aaf86a73-5a95-4f32-9208-6fe1ef3ff89b"},
        {"Z date-time", [](auto&) {}, "/fromDateValid", "2024-05-01T09:00:00Z"},
        {"date-time without offset", [](auto&) {}, "/toDateValid", "2024-05-01T17:30:00"},
        {"negative zero offset", [](auto& b) { b["toDateTimeValid"] = "2024-05-01T17:30-00:00"; }, "/toDateValid",
         "2024-05-01T17:30:00Z"},
    };
    // A fresh rig per case so requests() holds only this case's request.
    for (const auto& c : cases) {
        ClientRig rig({{201, R"({"uid": "new-uid"})"}});
        auto body = valid_body();
        c.change(body);
        EXPECT_EQ(handle_create_card_holder_request(rig.api, body), json::value("new-uid")) << c.name;
        const auto requests = rig.peer.requests();
        ASSERT_EQ(requests.size(), 1u) << c.name;
        const auto sent = parse_json(requests.front().body);
        const auto& value = sent.at_pointer(c.member);
        // A generated code can't be compared with a fixed value, so its form is checked instead:
        // one to eight upper-case hex digits with no leading zero.
        if (c.sent.is_null() && std::string_view(c.member) == "/cards/0/cardCode") {
            const auto& code = value.as_string();
            EXPECT_TRUE(!code.empty() && code.size() <= 8 && code.front() != '0' &&
                        std::string_view(code).find_first_not_of("0123456789ABCDEF") == std::string_view::npos)
                << c.name << ": " << code;
        } else {
            EXPECT_EQ(value, c.sent) << c.name;
        }
    }
}

}  // namespace
}  // namespace krl::test
