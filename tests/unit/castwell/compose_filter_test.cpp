/*
 * Checks how CardHoldersAPI::_compose_filter turns a JSON search phrase into an OData query
 * fragment. Every result starts with the visitor-type filter and ends with &; a non-empty phrase
 * adds a parenthesised or-chain of contains terms, one per word for each of three fields, each
 * word percent-encoded after its single quotes are doubled.
 */
#include <gtest/gtest.h>

#include "Castwell/api_cardholders.hpp"
#include "errors/errors.hpp"
#include "utils/json_text.hpp"

namespace krl {
namespace {

const std::string kVisitors = "$filter=(cardholderType/typeName eq 'Visitor')";

// Parses the argument as JSON so tests can pass any JSON type, not only text.
std::string filter_of(const char* json) { return CardHoldersAPI::_compose_filter(parse_json(json)); }

TEST(ComposeFilter, EmptyPhrasesFilterVisitorsOnly) {
    // Falsy values and text of spaces only add no terms.
    for (const char* json : {"null", "\"\"", "false", "0", "0.0", "[]", "{}", "\" \"", "\"     \""})
        EXPECT_EQ(filter_of(json), kVisitors + "&") << json;
}

TEST(ComposeFilter, WordsSplitAtSpacesOnlyFieldsOuterWordsInner) {
    EXPECT_EQ(filter_of("\"  Ann   Lee \""),
              kVisitors +
                  " and (contains(firstName, 'Ann') or contains(firstName, 'Lee') or "
                  "contains(lastName, 'Ann') or contains(lastName, 'Lee') or "
                  "contains(CardholderPersonalDetail/company, 'Ann') or "
                  "contains(CardholderPersonalDetail/company, 'Lee'))&");
    // A tab and a no-break space stay inside their word.
    EXPECT_EQ(filter_of("\"Ann\\tLee\""),
              kVisitors +
                  " and (contains(firstName, 'Ann%09Lee') or contains(lastName, 'Ann%09Lee') or "
                  "contains(CardholderPersonalDetail/company, 'Ann%09Lee'))&");
    // Only the substring is checked: the no-break space goes out as its two UTF-8 bytes,
    // percent-encoded.
    EXPECT_NE(filter_of("\"Ann\\u00a0Lee\"").find("'Ann%C2%A0Lee'"), std::string::npos);
}

// Seven words are cut to five, and five words times three fields gives 15 terms, with w5 in the
// company field closing the chain.
TEST(ComposeFilter, OnlyTheFirstFiveWordsAreUsed) {
    const auto filter = filter_of("\"w1 w2 w3 w4 w5 w6 w7\"");
    std::size_t terms = 0;
    for (auto at = filter.find("contains("); at != std::string::npos; at = filter.find("contains(", at + 1)) ++terms;
    EXPECT_EQ(terms, 15u);
    EXPECT_NE(filter.find("'w5'"), std::string::npos);
    EXPECT_EQ(filter.find("'w6'"), std::string::npos);
    EXPECT_NE(filter.find("contains(CardholderPersonalDetail/company, 'w5'))&"), std::string::npos);
}

TEST(ComposeFilter, CallerTextStaysInsideItsLiteral) {
    // A quote is doubled before encoding, giving %27%27; % and & are encoded too, and the accented
    // letter goes out as its UTF-8 bytes.
    EXPECT_EQ(filter_of("\"O'Neil 50% R&D Zo\\u00eb\""),
              kVisitors +
                  " and (contains(firstName, 'O%27%27Neil') or contains(firstName, '50%25') or "
                  "contains(firstName, 'R%26D') or contains(firstName, 'Zo%C3%AB') or "
                  "contains(lastName, 'O%27%27Neil') or contains(lastName, '50%25') or "
                  "contains(lastName, 'R%26D') or contains(lastName, 'Zo%C3%AB') or "
                  "contains(CardholderPersonalDetail/company, 'O%27%27Neil') or "
                  "contains(CardholderPersonalDetail/company, '50%25') or "
                  "contains(CardholderPersonalDetail/company, 'R%26D') or "
                  "contains(CardholderPersonalDetail/company, 'Zo%C3%AB'))&");
}

TEST(ComposeFilter, NonEmptyNonTextIsWrongType) {
    // Only falsy non-text values count as empty; these truthy ones are a type error.
    for (const char* json : {"5", "true", "-1.5", "[\"Ann\"]", "{\"a\": 1}"})
        EXPECT_THROW(filter_of(json), WrongTypeError) << json;
}

}  // namespace
}  // namespace krl
