/*
 * Checks the OData text helpers. String literals have each single quote doubled and their content
 * percent-encoded inside raw outer quotes. Whole numbers, given as JSON numbers or digit strings,
 * come back as plain decimal text. Any instant maps to that UTC day's midnight, and wire URLs get
 * only their spaces encoded.
 */
#include <chrono>

#include <gtest/gtest.h>

#include "Castwell/odata_text.hpp"
#include "errors/errors.hpp"
#include "utils/json_text.hpp"

namespace krl {
namespace {

// For "O'Brien", doubling gives O''Brien, and each of the two quotes then encodes as %27, giving
// 'O%27%27Brien'. Letters, digits and -._~ pass through unchanged, and every other byte, including
// %, &, $ and /, is encoded.
TEST(ODataLiteral, QuotesDoubledThenContentPercentEncoded) {
    const std::pair<std::string, std::string> cases[] = {
        {"Ann", "'Ann'"},
        {"", "''"},
        {"O'Brien", "'O%27%27Brien'"},
        {"'", "'%27%27'"},
        {"50%", "'50%25'"},
        {"R&D", "'R%26D'"},
        {"a b", "'a%20b'"},
        {"a\tb", "'a%09b'"},
        {"Zo\xC3\xAB", "'Zo%C3%AB'"},
        {"-._~09AZaz", "'-._~09AZaz'"},
        {"x') or (1 eq 1", "'x%27%27%29%20or%20%281%20eq%201'"},
        {"$top=1&$skip=2/,", "'%24top%3D1%26%24skip%3D2%2F%2C'"},
    };
    for (const auto& [text, literal] : cases) EXPECT_EQ(odata_string_literal(text), literal) << text;
}

// Numbers with a zero fraction or an exponent are accepted, and values past 64 bits keep their
// exact digits. Strings are accepted as an optional minus and digits: leading zeros are dropped,
// and "-0" becomes 0.
TEST(WholeNumber, AcceptedValuesAreWrittenInPlainDecimal) {
    const std::pair<const char*, const char*> cases[] = {
        {"5", "5"},
        {"-3", "-3"},
        {"0", "0"},
        {"18446744073709551615", "18446744073709551615"},
        {"20.0", "20"},
        {"1e2", "100"},
        {"-4.0", "-4"},
        {"1e20", "100000000000000000000"},
        {"100000000000000000000", "100000000000000000000"},  // beyond 64 bits: exact digits
        {"-123456789012345678901", "-123456789012345678901"},
        {"\"5\"", "5"},
        {"\"007\"", "7"},
        {"\"-12\"", "-12"},
        {"\"-0\"", "0"},
        {"\"123456789012345678901234567890\"", "123456789012345678901234567890"},
    };
    for (const auto& [json, text] : cases) EXPECT_EQ(whole_number_text(parse_json(json), "count"), text) << json;
}

// Booleans, null, fractions, arrays, objects, and strings with a plus sign, blanks, an exponent, a
// hex prefix or a decimal point all fail. The message uses the field name passed in.
TEST(WholeNumber, OtherValuesAreBadInput) {
    const char* cases[] = {"null",     "true",      "false",   "2.5",   "-0.5",  "\"ten\"", "\"\"",
                           "\"-\"",    "\"+5\"",    "\" 5\"",  "\"5 \"", "\"1e3\"", "\"0x10\"", "\"2.0\"",
                           "\"1_000\"", "\"\xEF\xBC\x95\"", "[]",  "[1]",   "{}"};
    for (const char* json : cases) {
        try {
            whole_number_text(parse_json(json), "offset");
            ADD_FAILURE() << json << " accepted";
        } catch (const InvalidInputError& e) {
            EXPECT_STREQ(e.what(), "offset must be a whole number") << json;
        }
    }
}

TEST(UtcMidnight, IsTheStartOfTheUtcDay) {
    using namespace std::chrono;
    const auto day = sys_days{year{2024} / February / 29};
    EXPECT_EQ(odata_utc_midnight(day), "2024-02-29T00:00:00Z");
    // A time late in the day still truncates to 00:00:00Z of the same date.
    EXPECT_EQ(odata_utc_midnight(day + hours{23} + minutes{59} + seconds{59}), "2024-02-29T00:00:00Z");
    EXPECT_EQ(odata_utc_midnight(sys_days{year{1999} / December / 31} + hours{12}), "1999-12-31T00:00:00Z");
}

// Existing escapes such as %27 and the commas are left as they are; only the spaces become %20.
TEST(WireUrl, OnlySpacesAreEncoded) {
    EXPECT_EQ(odata_wire_url("http://h/x?$filter=a eq 'b%27'&$select=c, d"),
              "http://h/x?$filter=a%20eq%20'b%27'&$select=c,%20d");
}

}  // namespace
}  // namespace krl
