// $select, $expand, $orderby, $top, $skip and $count, including the exact query texts the server's
// Castwell client sends.
#include <gtest/gtest.h>

#include <boost/json/serialize.hpp>

#include "odata_error.hpp"
#include "sim_fixture.hpp"

namespace castwell_sim {
namespace {

namespace json = boost::json;

// The false flag parses the text as a collection query, which accepts $filter, paging and $count.
// "ctx" is passed to the store as the context.
json::object run(SimStore& store, const std::string& raw_query) {
  return store.query_cardholders(parse_query(raw_query, false), "ctx");
}

// Keys come out in the object's own order, and several tests compare that order exactly.
std::vector<std::string> keys(const json::value& v) {
  std::vector<std::string> out;
  for (const auto& m : v.get_object()) out.emplace_back(m.key());
  return out;
}

std::vector<std::string> names(const json::object& reply) {
  std::vector<std::string> out;
  for (const auto& v : reply.at("value").get_array()) out.emplace_back(v.at("firstName").get_string());
  return out;
}

// The text is split at raw "&" before percent-decoding, so %26 inside the literal stays part of
// the value. An option with no "=" ("plain") is still kept as a name.
TEST(QueryOptions, SplitsAtRawAmpersandsBeforeDecoding) {
  const auto options = split_query("$filter=contains(a,%20'x%26y%3D')&$top=1&plain&$select=a,%20b");
  ASSERT_EQ(options.size(), 4u);
  EXPECT_EQ(options[0].second, "contains(a, 'x&y=')");
  EXPECT_EQ(options[2].first, "plain");
  EXPECT_EQ(options[3].second, "a, b");
}

// visitor_signature is not a property of the record, so it is dropped without error rather than
// refused.
TEST(QueryOptions, SelectKeepsOnlyNamedPropertiesAndIgnoresUnknownNames) {
  SimStore store = test::fixture_store();
  const auto reply = run(store, "$select=uid,%20visitor_signature,%20lastName&$top=1");
  EXPECT_EQ(keys(reply.at("value").at(0)), (std::vector<std::string>{"uid", "lastName"}));
}

// The keys follow the record's own member order, not the order written in $expand or the nested
// $select. Expanded navigation members appear even though $select names only uid and cards.
TEST(QueryOptions, NavigationPropertiesAppearOnlyWhenExpanded) {
  SimStore store = test::fixture_store();
  const auto plain = run(store, "$top=1");
  for (const char* nav : {"cardholderType", "cards", "insideArea", "cardholderCustomizedField"})
    EXPECT_FALSE(plain.at("value").at(0).get_object().contains(nav)) << nav;

  const auto expanded =
      run(store, "$top=1&$select=uid,cards&$expand=cards($select=cardCode),%20insideArea,"
                 "cardholderCustomizedField($select=nda_agreed,visitor_sig)");
  const auto& first = expanded.at("value").at(0);
  EXPECT_EQ(keys(first), (std::vector<std::string>{"uid", "insideArea", "cards", "cardholderCustomizedField"}));
  EXPECT_EQ(json::serialize(first.at("cards")), R"([{"cardCode":"1A2B3C4D"}])");
  EXPECT_EQ(json::serialize(first.at("insideArea")), R"({"uid":"00000000-0000-0000-0000-100000000002","name":"Reception"})");
  EXPECT_EQ(json::serialize(first.at("cardholderCustomizedField")), R"({"visitor_sig":"QUJD","nda_agreed":true})");
}

// Dan sorts first ascending and last descending, which matches a null fromDateValid placed first.
TEST(QueryOptions, OrderByComparesInstantsAndPutsNullsFirst) {
  SimStore store = test::fixture_store();
  // Bob's 10:30+02:00 is earlier than Ann's 09:00Z although its text sorts later.
  EXPECT_EQ(names(run(store, "$orderby=fromDateValid%20desc")), (std::vector<std::string>{"Ann", "Bob", "Cleo", "Dan"}));
  EXPECT_EQ(names(run(store, "$orderby=fromDateValid")), (std::vector<std::string>{"Dan", "Cleo", "Bob", "Ann"}));
  // Sorting is by typeName descending, then lastName ascending. The visitors Bob (Lee) and Ann
  // (O'Brien) come before Dan and Cleo.
  EXPECT_EQ(names(run(store, "$orderby=cardholderType/typeName%20desc,lastName%20asc")),
            (std::vector<std::string>{"Bob", "Ann", "Dan", "Cleo"}));
}

// A skip past the end, or $top=0, gives an empty list rather than an error.
TEST(QueryOptions, PagingAndCount) {
  SimStore store = test::fixture_store();
  struct Case {
    const char* query;
    std::vector<std::string> expected;
  };
  const Case cases[] = {
      {"$top=2", {"Ann", "Bob"}},
      {"$skip=3", {"Dan"}},
      {"$skip=1&$top=2", {"Bob", "Cleo"}},
      {"$skip=10", {}},
      {"$top=0", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(names(run(store, c.query)), c.expected) << c.query;

  // The count of 2 is taken after the filter but before $top=1 trims the page. The reply keys come
  // in the order context, count, value.
  const auto counted = run(store, "$count=true&$top=1&$filter=isFromDateActive");
  EXPECT_EQ(counted.at("@odata.count").as_int64(), 2);  // before paging
  EXPECT_EQ(keys(counted), (std::vector<std::string>{"@odata.context", "@odata.count", "value"}));
  EXPECT_FALSE(run(store, "$count=false").contains("@odata.count"));
}

// Every one of these must be refused with status 400. They include a repeated option differing
// only in case, an expansion of a plain property, nested options other than $select, and the
// unsupported $search and $format options.
TEST(QueryOptions, RefusedOptions) {
  SimStore store = test::fixture_store();
  const char* const refused[] = {
      "$top=-1",        "$top=abc",          "$skip=1.5",           "$count=maybe",
      "$top=1&$TOP=2",  "$expand=nosuch",    "$expand=firstName",   "$expand=cards($top=1)",
      "$orderby=firstName%20sideways",       "$orderby=nosuch",     "$orderby=cards",
      "$select=a(b",    "$search=ann",       "$expand=cards(",      "$format=xml",
  };
  for (const char* query : refused) {
    try {
      run(store, query);
      ADD_FAILURE() << "accepted: " << query;
    } catch (const ODataError& e) {
      EXPECT_EQ(e.status(), 400) << query;
    }
  }
}

// With true, the text is parsed as a single-record query, which accepts only $select and $expand.
TEST(QueryOptions, SingleEntityTakesOnlySelectAndExpand) {
  EXPECT_NO_THROW(parse_query("$select=photo&$expand=cards", true));
  EXPECT_THROW(parse_query("$filter=true", true), ODataError);
}

}  // namespace
}  // namespace castwell_sim
