/*
 * Tests three date-time helpers. extended_datetime returns an empty result for a refused form, or
 * the text normalised with a T, seconds, a six-digit fraction when non-zero and any offset given.
 * create_datetime takes a JSON field value, replaces each .000Z with +00:00, and fails with the
 * field name and value in the message. create_datetime_for_body writes a +00:00 offset as Z.
 */
#include <gtest/gtest.h>

#include "Castwell/create_datetime.hpp"
#include "errors/errors.hpp"
#include "utils/json_text.hpp"

namespace krl {
namespace {

TEST(CreateDateTime, AcceptedFormsAndTheirExtendedForm) {
    // Fractions need three or six digits, are padded to six and dropped when all zero. +05:99
    // passes because only the total is checked: 99 minutes is 1:39, and 5:00 plus 1:39 gives
    // +06:39.
    const std::pair<const char*, const char*> cases[] = {
        {"2024-05-01", "2024-05-01T00:00:00"},
        {"2024-05-01T09", "2024-05-01T09:00:00"},
        {"2024-05-01 09:30", "2024-05-01T09:30:00"},
        {"2024-05-01T09:30:15", "2024-05-01T09:30:15"},
        {"2024-05-01T09:00:00.123", "2024-05-01T09:00:00.123000"},
        {"2024-05-01T09:00:00.000001", "2024-05-01T09:00:00.000001"},
        {"2024-05-01T09:00:00.000", "2024-05-01T09:00:00"},
        {"2024-05-01T09:00:00.000000", "2024-05-01T09:00:00"},
        // Any one character separates date and time, a multi-byte one too.
        {"2024-05-01x09:00", "2024-05-01T09:00:00"},
        {"2024-05-01-09:00", "2024-05-01T09:00:00"},
        {"2024-05-01\xC3\xA9" "09:00", "2024-05-01T09:00:00"},
        {"2024-05-01\xE2\x80\x83" "09:00", "2024-05-01T09:00:00"},
        // Offsets: seconds and fraction only when not zero; zero is "+00:00".
        {"2024-05-01T09:00:00.123+01:00", "2024-05-01T09:00:00.123000+01:00"},
        {"2024-05-01T09+01:00", "2024-05-01T09:00:00+01:00"},
        {"2024-05-01T09:00-05:30", "2024-05-01T09:00:00-05:30"},
        {"2024-05-01T09:00-00:00", "2024-05-01T09:00:00+00:00"},
        {"2024-05-01T09:00+00:00:00.000000", "2024-05-01T09:00:00+00:00"},
        {"2024-05-01T09:00+01:00:00", "2024-05-01T09:00:00+01:00"},
        {"2024-05-01T09:00-05:30:15", "2024-05-01T09:00:00-05:30:15"},
        {"2024-05-01T09:00+00:00:00.500000", "2024-05-01T09:00:00+00:00:00.500000"},
        {"2024-05-01T09:00+23:59:59.999999", "2024-05-01T09:00:00+23:59:59.999999"},
        // Offset fields are not range-checked one by one, only the total.
        {"2024-05-01T09:00+05:99", "2024-05-01T09:00:00+06:39"},
        // Calendar edges.
        {"2024-02-29", "2024-02-29T00:00:00"},
        {"2000-02-29T23:59:59", "2000-02-29T23:59:59"},
        {"0001-01-01", "0001-01-01T00:00:00"},
        {"9999-12-31T23:59:59.999999", "9999-12-31T23:59:59.999999"},
    };
    // ASSERT stops the test at the first refused form, since *out would otherwise read an empty
    // result.
    for (const auto& [text, extended] : cases) {
        auto out = extended_datetime(text);
        ASSERT_TRUE(out) << text;
        EXPECT_EQ(*out, extended) << text;
    }
}

TEST(CreateDateTime, RefusedForms) {
    // Z is refused here; only create_datetime handles it, and only as .000Z. Offsets need hh:mm
    // with a colon, stay under 24 hours, and take a fraction only with six digits. Surrounding
    // spaces and non-ASCII digits fail, and the calendar is checked: 1900 is no leap year, and
    // year 0 and hour 24 are refused.
    const char* cases[] = {
        "",
        "2024-05-01T09:00:00Z",
        "2024-05-01T09:00:00.123Z",
        "2024-05-01T09:00+01:00Z",
        "2024-05-01T09:00:00.12",
        "2024-05-01T09:00:00.1234",
        "2024-05-01T09:00:00.1234567",
        "2024-05-01T09:00+01",
        "2024-05-01T09:00+0100",
        "2024-05-01T09:00:00+01:00:00.123",
        "2024-05-01T09:00+24:00",
        "2024-05-01T09:00-24:00",
        "20240501",
        "20240501T090000",
        "2024-05-01T0900",
        "2024-05-01T9:00",
        "2024-05-01T09:",
        "2024-05-01T09:00:",
        "2024-05-01T09:00.5",
        "2024-05-01T",
        "2024-05-01TT09:00",
        "2024-5-01",
        "2024-05-1",
        " 2024-05-01",
        "2024-05-01T09:00 ",
        "\xEF\xBC\x92" "024-05-01",
        "2024-02-30T09:00:00",
        "2023-02-29",
        "1900-02-29",
        "0000-01-01",
        "2024-13-01",
        "2024-00-10",
        "2024-04-31",
        "2024-05-01T24:00",
        "2024-05-01T09:60",
        "2024-05-01T09:00:60",
    };
    for (const char* text : cases) EXPECT_FALSE(extended_datetime(text)) << '"' << text << '"';
}

// Returns the InvalidInputError message, or <accepted> when nothing is thrown, so each test
// compares one string.
std::string failure(const char* json, const char* field) {
    try {
        create_datetime(parse_json(json), field);
    } catch (const InvalidInputError& e) {
        return e.what();
    }
    return "<accepted>";
}

TEST(CreateDateTime, FieldValuesMillisecondZuluIsReplacedFirst) {
    EXPECT_EQ(create_datetime(parse_json("\"2024-05-01T09:00:00.000Z\""), "fromDateTimeValid"),
              "2024-05-01T09:00:00+00:00");
    EXPECT_EQ(failure("\"2024-05-01T09:00:00Z\"", "fromDateTimeValid"),
              "fromDateTimeValid Format(2024-05-01T09:00:00Z)");
    EXPECT_EQ(failure("\"2024-02-30T09:00:00.000Z\"", "fromDateTimeValid"),
              "fromDateTimeValid Format(2024-02-30T09:00:00+00:00)");
    // Every .000Z is replaced, even mid-text, and the message quotes the replaced text.
    EXPECT_EQ(failure("\"x.000Zy.000Z\"", "toDateTimeValid"), "toDateTimeValid Format(x+00:00y+00:00)");
}

TEST(CreateDateTime, NonTextValuesFailWithTheirJsonText) {
    // Non-text values are quoted as their JSON serialisation, null included.
    EXPECT_EQ(failure("null", "toDateTimeValid"), "toDateTimeValid Format(null)");
    EXPECT_EQ(failure("20240501", "toDateTimeValid"), "toDateTimeValid Format(20240501)");
    EXPECT_EQ(failure("[\"2024-05-01\"]", "fromDateTimeValid"), "fromDateTimeValid Format([\"2024-05-01\"])");
    EXPECT_EQ(failure("{\"d\": true}", "fromDateTimeValid"), "fromDateTimeValid Format({\"d\": true})");
}

TEST(CreateDateTime, BodyFormWritesZeroOffsetAsZ) {
    // Only an exact +00:00 offset becomes Z; other offsets and offset-free text are returned
    // unchanged.
    EXPECT_EQ(create_datetime_for_body("2024-05-01T09:00:00+00:00"), "2024-05-01T09:00:00Z");
    EXPECT_EQ(create_datetime_for_body("2024-05-01T09:00:00.123000+01:00"), "2024-05-01T09:00:00.123000+01:00");
    EXPECT_EQ(create_datetime_for_body("2024-05-01T09:30:00"), "2024-05-01T09:30:00");
}

}  // namespace
}  // namespace krl
