#include "utils/query_string.hpp"

#include <gtest/gtest.h>

#include <boost/json.hpp>

namespace krl {
namespace {

TEST(QueryString, SplitsDecodesAndGroups) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"", "{}"},
        {"a=1", R"({"a":["1"]})"},
        {"a=1&b=2&a=3", R"({"a":["1","3"],"b":["2"]})"},
        {"q=a+b%20c", R"({"q":["a b c"]})"},
        {"x=a=b", R"({"x":["a=b"]})"},                       // split at the first "="
        {"flag&e=&=v&k=v", R"({"":["v"],"k":["v"]})"},     // no "=" or empty value: dropped
        {"a=+", R"({"a":[" "]})"},                           // a space is not empty
        {"n%61me=%C3%A9", R"({"name":["é"]})"},
        {"a=%E9t%C3", R"({"a":["\uFFFDt\uFFFD"]})"},         // ill-formed UTF-8 replaced
        {"a=%zz%4&b=%", R"({"a":["%zz%4"],"b":["%"]})"},     // broken escapes stay as written
        {"a=%26%3D&&b=2", R"({"a":["&="],"b":["2"]})"},
        {"m+n=1", R"({"m n":["1"]})"},
    };
    for (const auto& [query, expected] : cases)
        EXPECT_EQ(parse_query_string(query), boost::json::parse(expected).as_object()) << query;
}

TEST(QueryString, NamesKeepOrderOfFirstAppearance) {
    const auto result = parse_query_string("z=1&a=2&z=3");
    ASSERT_EQ(result.size(), 2u);
    EXPECT_EQ(result.begin()->key(), "z");
}

}  // namespace
}  // namespace krl
