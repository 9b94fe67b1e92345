// The $filter language run against the fixture data set through the store, as a request would.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "odata_error.hpp"
#include "odata_filter.hpp"
#include "sim_fixture.hpp"
#include "text_util.hpp"

namespace castwell_sim {
namespace {

std::vector<std::string> first_names(SimStore& store, const std::string& raw_query) {
  const auto reply = store.query_cardholders(parse_query(raw_query, false), "ctx");
  std::vector<std::string> names;
  for (const auto& v : reply.at("value").get_array()) names.emplace_back(v.at("firstName").get_string());
  return names;
}

struct FilterCase {
  const char* filter;  // as it would stand in the URL, percent-encoded
  std::vector<std::string> expected;
};

void PrintTo(const FilterCase& c, std::ostream* os) { *os << c.filter; }

class FilterTest : public ::testing::TestWithParam<FilterCase> {};

TEST_P(FilterTest, SelectsTheExpectedCardholders) {
  SimStore store = test::fixture_store();
  EXPECT_EQ(first_names(store, std::string("$filter=") + GetParam().filter), GetParam().expected)
      << GetParam().filter;
}

INSTANTIATE_TEST_SUITE_P(
    Operators, FilterTest,
    ::testing::Values(
        FilterCase{"firstName%20eq%20'Ann'", {"Ann"}},
        FilterCase{"firstName%20eq%20'ann'", {"Ann"}},  // texts compare without regard to case
        FilterCase{"firstName%20ne%20'Ann'", {"Bob", "Cleo", "Dan"}},
        FilterCase{"lastName%20lt%20'Lee'", {"Dan"}},
        FilterCase{"lastName%20le%20'Lee'", {"Bob", "Dan"}},
        FilterCase{"lastName%20gt%20'Lee'", {"Ann", "Cleo"}},
        FilterCase{"lastName%20ge%20'Ng'", {"Ann", "Cleo"}},
        FilterCase{"isFromDateActive%20eq%20true", {"Ann", "Bob"}},
        FilterCase{"isFromDateActive", {"Ann", "Bob"}},
        FilterCase{"not%20isFromDateActive", {"Cleo", "Dan"}},
        FilterCase{"not%20firstName%20eq%20'Ann'", {"Bob", "Cleo", "Dan"}},
        FilterCase{"length(lastName)%20eq%202", {"Cleo"}}));

INSTANTIATE_TEST_SUITE_P(
    Literals, FilterTest,
    ::testing::Values(
        // Doubled quote inside a percent-encoded literal.
        FilterCase{"lastName%20eq%20'O%27%27Brien'", {"Ann"}},
        FilterCase{"contains(lastName,%20'%27%27B')", {"Ann"}},
        // %26 is an ampersand inside the literal, not an option separator.
        FilterCase{"contains(CardholderPersonalDetail/company,%20'Acme%20%26%20S')", {"Ann"}},
        FilterCase{"uid%20eq%20A0000000-0000-4000-8000-000000000002", {"Bob"}},
        FilterCase{"uid%20eq%20'a0000000-0000-4000-8000-000000000002'", {"Bob"}},
        FilterCase{"cardholderIdNumber%20eq%20null", {"Ann", "Bob", "Dan"}},
        FilterCase{"cardholderIdNumber%20ne%20null", {"Cleo"}},
        FilterCase{"insideArea%20eq%20null", {"Dan"}}));

INSTANTIATE_TEST_SUITE_P(
    DateTimes, FilterTest,
    ::testing::Values(
        // Bob's 10:30+02:00 is 08:30Z, before Ann's 09:00Z: instants, not texts, are compared.
        FilterCase{"fromDateValid%20lt%202024-05-01T09:00:00Z", {"Bob", "Cleo"}},
        FilterCase{"fromDateValid%20eq%202024-05-01T08:30:00Z", {"Bob"}},
        FilterCase{"fromDateValid%20ge%202024-05-01T11:00:00%2B02:00", {"Ann"}},
        FilterCase{"fromDateValid%20le%202024-05-01", {"Cleo"}},
        // Null is neither before nor after anything.
        FilterCase{"toDateValid%20ge%202000-01-01T00:00:00Z", {"Ann", "Bob"}},
        FilterCase{"fromDateValid%20le%202024-05-20T00:00:00Z%20and%20toDateValid%20ge%202024-05-20T00:00:00Z",
                   {"Ann", "Bob"}}));

INSTANTIATE_TEST_SUITE_P(
    PathsAndPrecedence, FilterTest,
    ::testing::Values(
        FilterCase{"insidearea/uid%20eq%2000000000-0000-0000-0000-100000000001%20or%20insidearea/uid%20eq%20"
                   "00000000-0000-0000-0000-100000000003",
                   {"Bob", "Cleo"}},
        // A cardholder in no area counts as not in either off-site area.
        FilterCase{"insidearea/uid%20ne%2000000000-0000-0000-0000-100000000001%20and%20insidearea/uid%20ne%20"
                   "00000000-0000-0000-0000-100000000003",
                   {"Ann", "Dan"}},
        FilterCase{"CARDHOLDERTYPE/TYPENAME%20eq%20'Visitor'", {"Ann", "Bob"}},
        // and binds tighter than or.
        FilterCase{"firstName%20eq%20'Ann'%20or%20firstName%20eq%20'Bob'%20and%20lastName%20eq%20'Nobody'", {"Ann"}},
        FilterCase{"(firstName%20eq%20'Ann'%20or%20firstName%20eq%20'Bob')%20and%20lastName%20eq%20'Lee'", {"Bob"}},
        FilterCase{"(cardholderType/typeName%20eq%20'Visitor')%20and%20(contains(firstName,%20'an')%20or%20"
                   "contains(lastName,%20'an')%20or%20contains(CardholderPersonalDetail/company,%20'an'))",
                   {"Ann"}},
        FilterCase{"contains(CardholderPersonalDetail/email,%20'example')", {"Ann", "Cleo", "Dan"}}));

TEST(FilterErrors, RefusedWithBadRequestNotAnswered) {
  SimStore store = test::fixture_store();
  const char* const refused[] = {
      "firstName%20eq",                         // missing operand
      "firstName%20eq%20'Ann",                  // unterminated literal
      "(firstName%20eq%20'Ann'",                // unbalanced parenthesis
      "firstName%20eq%20'Ann')",                // trailing token
      "firstName%20equals%20'Ann'",             // unknown operator
      "nosuch%20eq%201",                        // unknown property
      "insideArea/nosuch%20eq%201",             // unknown nested property
      "cards/cardCode%20eq%20'1A2B3C4D'",       // path through a collection
      "firstName%20eq%201",                     // text against number
      "fromDateValid%20eq%20'soon'",            // date-time against a non-date text
      "insideArea%20eq%20'Outside'",            // object against text
      "firstName",                              // not boolean
      "firstName%20eq%20'a'%20and%202",         // and with a number
      "contains(firstName)",                    // wrong arity
      "matches(firstName,%20'a')",              // unknown function
      "contains(isFromDateActive,%20'a')",      // function on a non-text
      "fromDateValid%20lt%202024-13-01T00:00:00Z",  // impossible date
      "firstName%20eq%20'a'%20%23",             // stray character
      "",                                       // empty
      "firstName%20eq%20'%ZZ'",                 // bad percent-encoding
  };
  for (const char* filter : refused) {
    try {
      first_names(store, std::string("$filter=") + filter);
      ADD_FAILURE() << "accepted: " << filter;
    } catch (const ODataError& e) {
      EXPECT_EQ(e.status(), 400) << filter;
    }
  }
}

TEST(FilterErrors, DeepNestingIsRefusedNotOverflowed) {
  const std::string deep = std::string(5000, '(') + "true" + std::string(5000, ')');
  EXPECT_THROW(FilterExpression::parse(deep), ODataError);
}

}  // namespace
}  // namespace castwell_sim
