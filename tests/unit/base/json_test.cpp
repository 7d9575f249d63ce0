// The JSON the lists and the API write and the filter object they read.
#include <gtest/gtest.h>

#include "base/json.h"

namespace ls {
namespace {

struct Quoted {
  const char* text;
  const char* json;
};

class JsonStringTest : public ::testing::TestWithParam<Quoted> {};

TEST_P(JsonStringTest, QuotesSafelyForAPage) {
  EXPECT_EQ(JsonString(GetParam().text), GetParam().json);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, JsonStringTest,
    ::testing::Values(Quoted{"", "\"\""}, Quoted{"plain", "\"plain\""},
                      Quoted{"a\"b\\c", "\"a\\\"b\\\\c\""},
                      Quoted{"</script><b>&'", "\"\\u003c/script\\u003e\\u003cb\\u003e\\u0026\\u0027\""},
                      Quoted{"line\nbreak\ttab\r\x01\x7f", "\"line\\nbreak\\ttab\\r\\u0001\\u007f\""},
                      Quoted{"Z\xc3\xbcrich \xe6\x97\xa5", "\"Z\xc3\xbcrich \xe6\x97\xa5\""},
                      Quoted{"a\xe2\x80\xa8" "b\xe2\x80\xa9", "\"a\\u2028b\\u2029\""}));

TEST(FlatJsonObjectTest, ReadsTheMembersOfAFlatObject) {
  using Members = std::vector<std::pair<std::string, std::string>>;
  EXPECT_EQ(ParseFlatJsonObject("{}"), Members{});
  EXPECT_EQ(ParseFlatJsonObject(R"( {"A": "x", "B":"y \"q\" \u00fc \ud83d\ude00", "C": 12, "D": true, "E": null} )"),
            (Members{{"A", "x"}, {"B", "y \"q\" \xc3\xbc \xf0\x9f\x98\x80"}, {"C", "12"}, {"D", "true"}, {"E", ""}}));
}

TEST(FlatJsonObjectTest, RefusesAnythingElse) {
  // Each is refused: no object, a nested array or object, trailing text, a lone surrogate, a raw
  // control byte, single quotes and a trailing comma.
  for (const char* text : {"", "[]", "{", "{\"a\"}", "{\"a\": [1]}", "{\"a\": {\"b\": 1}}",
                           "{\"a\": \"x\"} x", "{\"a\": \"\\ud800\"}", "{\"a\": \"\x01\"}",
                           "{'a': 'x'}", "{\"a\": \"x\",}"}) {
    EXPECT_FALSE(ParseFlatJsonObject(text)) << text;
  }
}

TEST(FlatJsonObjectTest, TextsOnlyRefusesOtherValuesAndRepeatedNames) {
  using Members = std::vector<std::pair<std::string, std::string>>;
  // With the second argument true, only string values are accepted and each name may appear once.
  // An empty string still counts as a text value.
  EXPECT_EQ(ParseFlatJsonObject(R"( {"A": "x", "B" : "" } )", true), (Members{{"A", "x"}, {"B", ""}}));
  for (const char* text : {R"({"a": 12})", R"({"a": true})", R"({"a": null})", R"({"a": "x", "a": "y"})",
                           R"({"a": "x", "b": "y", "a": "x"})", R"({"a": ["x"]})"}) {
    EXPECT_FALSE(ParseFlatJsonObject(text, true)) << text;
  }
  // Without textsOnly these are taken as before.
  EXPECT_EQ(ParseFlatJsonObject(R"({"a": "x", "a": 2})"), (Members{{"a", "x"}, {"a", "2"}}));
}

}  // namespace
}  // namespace ls
