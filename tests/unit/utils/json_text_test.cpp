/*
 * Unit tests that pin down the exact text written by to_json_text and to_json_log_text, and the
 * values and errors that parse_json produces. The writer is checked for spacing, member order,
 * string escaping and number formatting. The exact-number helpers are checked with integers too
 * large for 64 bits. The parser is checked for the position and reason carried in its
 * InvalidInputError messages. Several tests feed the writer's output back through a parser, so
 * writer and parser must agree on every value both accept.
 */
#include "utils/json_text.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>

#include <boost/json.hpp>

#include "errors/errors.hpp"

namespace krl {
namespace {

namespace json = boost::json;

TEST(JsonText, SpacingNestingAndOrder) {
    // Members are written in insertion order, not sorted. Items are separated by ", " and keys are
    // followed by ": ". Empty containers print as {} and [] with no inner space.
    const json::value v = {{"zeta", 1}, {"alpha", json::array{1, "two", nullptr, true, false}},
                           {"inner", {{"k", json::object{}}, {"e", json::array{}}}}};
    EXPECT_EQ(to_json_text(v), R"({"zeta": 1, "alpha": [1, "two", null, true, false], )"
                               R"("inner": {"k": {}, "e": []}})");
    EXPECT_EQ(to_json_text(json::array{}), "[]");
}

TEST(JsonText, StringEscapes) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"caf\xc3\xa9", R"("caf\u00e9")"},
        {"\xf0\x9f\x98\x80", R"("\ud83d\ude00")"},                 // above U+FFFF: surrogate pair
        {"q\"b\\s/", R"("q\"b\\s/")"},                             // "/" stays as is
        {"\n\r\t\b\f", R"("\n\r\t\b\f")"},
        {std::string("\x00\x01\x1f\x7f", 4), R"("\u0000\u0001\u001f\u007f")"},
        {"\xe2\x82\xac", R"("\u20ac")"},
        {"\xef\xbf\xbf", R"("\uffff")"},
        {"bad\xff" "x", R"("bad\ufffdx")"},                        // ill-formed UTF-8
    };
    for (const auto& [raw, expected] : cases) EXPECT_EQ(to_json_text(json::value(raw)), expected);
    // Keys go through the same escaping as string values.
    EXPECT_EQ(to_json_text(json::object{{"\xc3\xa9", 1}}), R"({"\u00e9": 1})");
}

TEST(JsonText, Numbers) {
    // Doubles always show a point or an exponent, so 12.0 and -0.0 keep their ".0". 1e15 prints in
    // full while 1e16 switches to exponent form, and small values use a two-digit exponent such as
    // 1.5e-05. Integers at both 64-bit limits print exactly.
    const std::vector<std::pair<json::value, std::string>> cases = {
        {0.1, "0.1"},
        {1e300, "1e+300"},
        {2.5, "2.5"},
        {12.0, "12.0"},
        {-0.0, "-0.0"},
        {1e16, "1e+16"},
        {1e15, "1000000000000000.0"},
        {1.5e-5, "1.5e-05"},
        {0.0001, "0.0001"},
        {123456789.125, "123456789.125"},
        {5e-324, "5e-324"},
        {std::numeric_limits<std::int64_t>::min(), "-9223372036854775808"},
        {std::numeric_limits<std::uint64_t>::max(), "18446744073709551615"},
        {0, "0"},
    };
    for (const auto& [value, expected] : cases) EXPECT_EQ(to_json_text(value), expected);
}

TEST(JsonText, WrittenTextReadsBackToSameValue) {
    const json::value v = {{"d", 0.30000000000000004}, {"s", "a\u00e9\xf0\x9f\x98\x80\n"}, {"n", -7}};
    const std::string text = to_json_text(v);
    // The written text must be pure ASCII even though the string holds multi-byte characters.
    // Parsing it must give back an equal value, including the double that needs 17 significant
    // digits.
    for (const char c : text) EXPECT_LT(static_cast<unsigned char>(c), 0x80) << "not ASCII";
    EXPECT_EQ(json::parse(text), v);
}

TEST(ExactNumbers, BigIntegersKeepTheirDigitsThroughParseAndWrite) {
    const std::string text = R"({"uid": 123456789012345678901, "neg": -99999999999999999999, "f": 1.5})";
    // parse_json keeps integers beyond 64 bits as exact numbers whose digits survive unchanged,
    // while 1.5 stays an ordinary double. Writing the parsed value back must reproduce the input
    // text byte for byte.
    const json::value v = parse_json(text);
    EXPECT_EQ(exact_number_digits(v.at("uid")), "123456789012345678901");
    EXPECT_TRUE(v.at("f").is_double());
    EXPECT_EQ(to_json_text(v), text);
    EXPECT_EQ(to_json_text(json::array{exact_number("18446744073709551616")}), "[18446744073709551616]");
    // exact_number accepts only plain digit strings, so a letter or a leading zero is refused.
    EXPECT_THROW(exact_number("12a"), InvalidInputError);
    EXPECT_THROW(exact_number("012"), InvalidInputError);
}

TEST(ExactNumbers, TypeChecksSeeThemAsNumbers) {
    const json::value big = parse_json("100000000000000000000");
    // An exact number must count as a number, and not as an object, for both type checks.
    EXPECT_TRUE(is_json_number(big));
    EXPECT_FALSE(is_json_object(big));
    for (const char* other : {"5", "-2", "1.5", "18446744073709551615"}) EXPECT_TRUE(is_json_number(parse_json(other)));
    for (const char* other : {"{}", "{\"a\": 1}", "\"1\"", "[1]", "null"}) {
        EXPECT_FALSE(is_json_number(parse_json(other))) << other;
        EXPECT_EQ(is_json_object(parse_json(other)), other[0] == '{') << other;
    }
}

TEST(JsonLogText, MasksSecretsAndCutsWithAMarker) {
    const std::string_view secrets[] = {"password", "token"};
    const json::value body = {{"operation", "getToken"}, {"password", "hunter2"},
                              {"inner", {{"token", json::array{"abc"}}, {"photo", std::string(5000, 'A')}}}};
    // Masking works by key name at any depth and replaces the whole value, so the array under
    // "token" also becomes a masked string.
    const std::string full = to_json_log_text(body, 100000, secrets);
    EXPECT_EQ(full.find("hunter2"), std::string::npos);
    EXPECT_EQ(full.find("abc"), std::string::npos);
    EXPECT_NE(full.find(R"("password": "********")"), std::string::npos);
    EXPECT_NE(full.find(R"("token": "********")"), std::string::npos);

    const std::string cut = to_json_log_text(body, 40, secrets);
    // With a limit of 40, the text keeps its first 40 bytes and the marker reports how many bytes
    // were dropped. At a limit equal to the length, such as 6 for "[1, 2]", nothing is cut.
    EXPECT_EQ(cut, full.substr(0, 40) + "...[cut " + std::to_string(full.size() - 40) + " bytes]");
    EXPECT_EQ(to_json_log_text(json::array{1, 2}, 6), "[1, 2]");
}

TEST(ExactNumbers, LookalikeObjectWithNonDigitsIsWrittenAsAnObject) {
    const std::string key("\0krl-exact-number", 17);
    const json::value v = json::object{{key, "1, \"x\": 2"}};
    // An object with the exact-number key but a non-digit value is not an exact number. It is
    // written as an ordinary object with its leading NUL escaped, so the value's text is never
    // emitted unquoted.
    EXPECT_FALSE(exact_number_digits(v));
    EXPECT_EQ(to_json_text(v), R"({"\u0000krl-exact-number": "1, \"x\": 2"})");
}

TEST(ParseJson, AcceptsAnyJsonValue) {
    EXPECT_EQ(parse_json(R"( {"a": [1, 2.5, "x"], "b": null} )"),
              (json::value{{"a", json::array{1, 2.5, "x"}}, {"b", nullptr}}));
    EXPECT_EQ(parse_json("\"\\u00e9\""), json::value("\xc3\xa9"));
    EXPECT_EQ(parse_json("18446744073709551615"), json::value(std::numeric_limits<std::uint64_t>::max()));
    EXPECT_EQ(parse_json("-9223372036854775808"), json::value(std::numeric_limits<std::int64_t>::min()));
}

TEST(ParseJson, BadTextIsInvalidInputWithPosition) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"", "line 1 column 1"},
        {"   ", "line 1"},
        {"{\"a\": 1,}", "line 1 column 9"},
        {"{\"a\": 1}\n x", "line 2 column 2"},
        {"[1, 2", "Invalid JSON"},
        {"{'a': 1}", "Invalid JSON"},
        {"NaN", "Invalid JSON"},
        {"[1e400]", "exponent overflow"},
        {"\"caf\xe9\"", "UTF-8"},
        {"\"\xed\xa0\x80\"", "UTF-8"},                 // encoded surrogate
        {std::string(300, '[') + std::string(300, ']'), "Invalid JSON"},
    };
    // Each bad text must throw InvalidInputError with a message containing the fragment. Located
    // errors give a line and column; the others say "Invalid JSON", "exponent overflow" or
    // "UTF-8". Nesting 300 levels deep is refused.
    for (const auto& [text, fragment] : cases) {
        try {
            parse_json(text);
            ADD_FAILURE() << "accepted: " << text;
        } catch (const InvalidInputError& e) {
            EXPECT_NE(std::string(e.what()).find(fragment), std::string::npos) << e.what();
        }
    }
}

}  // namespace
}  // namespace krl
