// What the badge shows, derived from a cardholder record, and the QR content.
#include <gtest/gtest.h>

#include <functional>

#include "badge/badge_data.hpp"
#include "badge/badge_error.hpp"
#include "badge/qr_code.hpp"
#include "badge_rig.hpp"
#include "errors/errors.hpp"

namespace krl {
namespace {

namespace json = boost::json;
using test::sample_record;

// Each case edits one part of a fresh sample record and reads one derived field; "DEFAULT" is the
// image text used when the record has no photo.
TEST(BadgeData, DerivedFromTheRecord) {
    struct Case {
        const char* what;
        std::function<void(json::object&)> change;
        std::function<std::string(const BadgeData&)> field;
        std::string expected;
    };
    // Joining the two shows that the number part brings its own leading " (" and parentheses and
    // is empty without an id, while a missing first name leaves no stray space.
    const auto name = [](const BadgeData& d) { return d.name + d.number; };
    const std::vector<Case> cases{
        {"full name and number", [](json::object&) {}, name, "Ada Lovelace (V-1042)"},
        {"no first name", [](json::object& r) { r["firstName"] = ""; }, name, "Lovelace (V-1042)"},
        {"null first name", [](json::object& r) { r["firstName"] = nullptr; }, name, "Lovelace (V-1042)"},
        {"no id number", [](json::object& r) { r["cardholderIdNumber"] = nullptr; }, name, "Ada Lovelace"},
        {"empty id number", [](json::object& r) { r["cardholderIdNumber"] = ""; }, name, "Ada Lovelace"},
        {"company", [](json::object&) {}, [](const BadgeData& d) { return d.company; }, "Analytical Engines"},
        {"null company", [](json::object& r) { r["cardholderPersonalDetail"].as_object()["company"] = nullptr; },
         [](const BadgeData& d) { return d.company; }, ""},
        {"null email", [](json::object& r) { r["cardholderPersonalDetail"].as_object()["email"] = nullptr; },
         [](const BadgeData& d) { return d.email; }, ""},
        {"code", [](json::object&) {}, [](const BadgeData& d) { return d.code; }, "00FF"},
        {"null code", [](json::object& r) { r["cards"] = json::array{json::object{{"cardCode", nullptr}}}; },
         [](const BadgeData& d) { return d.code; }, ""},
        {"group", [](json::object&) {}, [](const BadgeData& d) { return *d.ag; }, "Visitors - Ground Floor"},
        {"dates in their own offsets", [](json::object&) {}, [](const BadgeData& d) { return d.valid; },
         "From 05-03-23 14:07\nTo      06-03-23 09:30"},
        {"null dates", [](json::object& r) { r["fromDateValid"] = nullptr; r["toDateValid"] = ""; },
         [](const BadgeData& d) { return d.valid; }, "From -\nTo      -"},
        {"own photo", [](json::object& r) { r["photo"] = "QUJD"; }, [](const BadgeData& d) { return d.img; }, "QUJD"},
        {"default photo", [](json::object& r) { r["photo"] = nullptr; }, [](const BadgeData& d) { return d.img; },
         "DEFAULT"},
    };
    for (const auto& c : cases) {
        json::object record = sample_record();
        c.change(record);
        // Every case here must still produce data; the faulty records are covered by the next
        // test.
        const auto data = derive_badge_data(record, "DEFAULT");
        ASSERT_TRUE(data) << c.what;
        EXPECT_EQ(c.field(*data), c.expected) << c.what;
    }
}

TEST(BadgeData, PlaceholderAndFaultyRecords) {
    // A null record or an empty object gives no data at all rather than an error.
    EXPECT_FALSE(derive_badge_data(json::value(nullptr), ""));
    EXPECT_FALSE(derive_badge_data(json::object{}, ""));

    const std::vector<std::pair<const char*, std::function<void(json::object&)>>> internal{
        {"no cards", [](json::object& r) { r["cards"] = json::array{}; }},
        {"null cards", [](json::object& r) { r["cards"] = nullptr; }},
        {"null group", [](json::object& r) { r["securityGroup"] = nullptr; }},
        {"null detail", [](json::object& r) { r["cardholderPersonalDetail"] = nullptr; }},
        {"null last name", [](json::object& r) { r["lastName"] = nullptr; }},
        {"missing last name", [](json::object& r) { r.erase("lastName"); }},
    };
    // Each of these damaged records throws BadgeError instead of giving partial data.
    for (const auto& [what, change] : internal) {
        json::object record = sample_record();
        change(record);
        EXPECT_THROW(derive_badge_data(record, ""), BadgeError) << what;
    }
    json::object record = sample_record();
    record["securityGroup"].as_object()["name"] = nullptr;
    // A null group name still yields data, with an empty ag.
    EXPECT_FALSE(derive_badge_data(record, "")->ag);  // fails later, when drawn
}

TEST(BadgeData, DateTexts) {
    const std::vector<std::pair<std::string, std::string>> good{
        {"2023-03-05T14:07:00+02:00", "05-03-23 14:07"},
        {"2023-03-05T14:07:00", "05-03-23 14:07"},
        {"2023-12-31T23:59:59.9999999-05:00", "31-12-23 23:59"},
        {"2024-02-29 08:05Z", "29-02-24 08:05"},
        {"2000-01-02", "02-01-00 00:00"},
        {"1999-07-04T06+0130", "04-07-99 06:00"},
    };
    // The time of day is kept as written and the offset is dropped; seconds and fractions are cut
    // off, a missing time gives 00:00, and an hour alone ("06+0130") gives 06:00.
    for (const auto& [in, out] : good) EXPECT_EQ(badge_date_text(json::value(in)), out) << in;
    // Refused inputs: 29 February of a non-leap year, month 13, hour 24, text after the offset,
    // day-first order, and a decimal point with no digits after it.
    for (const char* bad : {"yesterday", "2023-02-29T00:00:00", "2023-13-01", "2023-03-05T24:00", "2023-03-05T14:07+02:00x",
                            "05-03-2023", "2023-03-05T14:07:00.+02:00"})
        EXPECT_THROW(badge_date_text(json::value(bad)), InvalidInputError) << bad;
    // A number is refused even when its digits would read as a date.
    EXPECT_THROW(badge_date_text(json::value(20230305)), InvalidInputError);
}

TEST(QrContent, CardCodeReadAsHexWrittenInDecimal) {
    const std::vector<std::pair<std::string, std::string>> cases{
        {"00FF", "255"}, {"1A", "26"}, {"1a", "26"}, {"0", "0"}, {"0000", "0"},
        {"FFFFFFFF", "4294967295"}, {"ffffffffffffffff", "18446744073709551615"},
        {"100000000000000000000", "1208925819614629174706176"},
    };
    // Upper- and lowercase hex are both accepted, and results beyond 64 bits stay exact: 21 hex
    // digits "1" then twenty zeros is 16^20 = 2^80 = 1208925819614629174706176.
    for (const auto& [code, digits] : cases) EXPECT_EQ(card_code_digits(code), digits) << code;
    // Rejects the empty string, a prefix, a non-hex digit, a leading space, a sign and a
    // separator.
    for (const char* bad : {"", "0x1A", "1G", " 1A", "-1", "1_A"})
        EXPECT_THROW(card_code_digits(bad), InvalidInputError) << bad;
}

TEST(QrContent, VersionOneHoldsTenDigitsLargerContentGrows) {
    // A version 1 symbol is 21 modules per side and version 2 is 25; the largest 32-bit card code
    // fits version 1.
    EXPECT_EQ(encode_qr("4294967295").modules, 21);
    // 41 digits is the most that still fits version 1 here; one more digit moves the code to
    // version 2.
    EXPECT_EQ(encode_qr(std::string(41, '9')).modules, 21);
    EXPECT_EQ(encode_qr(std::string(42, '9')).modules, 25);
}

}  // namespace
}  // namespace krl
