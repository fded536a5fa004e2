/*
 * Tests the JSON helpers without needing node. It covers parsing that never throws and keeps key
 * order, the repair of invalid bytes, stringify of values built in code, the typed getters, fixed
 * number cases and deep nesting.
 */
#include "base/json.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace veltra::base {
namespace {

TEST(Json, ParseNeverThrowsAndKeepsKeyOrder) {
  EXPECT_FALSE(jsonParse("{\"a\":").has_value());
  // The lone byte is repaired before parsing, and a replacement character on its own is not a JSON
  // value, so parsing still fails.
  EXPECT_FALSE(jsonParse("\xFF").has_value());
  auto v = jsonParse("{\"z\":1,\"a\":2,\"m\":3}");
  ASSERT_TRUE(v);
  EXPECT_EQ(jsonStringify(*v), "{\"z\":1,\"a\":2,\"m\":3}");
  // Invalid bytes inside a string are read as U+FFFD, as text decoded by JavaScript would be.
  auto s = jsonParse("\"a\xFF\"");
  ASSERT_TRUE(s);
  EXPECT_EQ(s->get<std::string>(), "a\xEF\xBF\xBD");
}

TEST(Json, StringifyBuiltValues) {
  Json v = Json::object();
  v["n"] = 500.0;
  v["i"] = -3;
  v["nan"] = std::nan("");
  v["s"] = std::string("tab\there\x01");
  v["list"] = Json::array({true, nullptr});
  EXPECT_EQ(jsonStringify(v),
            "{\"n\":500,\"i\":-3,\"nan\":null,\"s\":\"tab\\there\\u0001\",\"list\":[true,null]}");
  // The inner empty array stays [] on one line, while the outer array puts each element on its own
  // line.
  EXPECT_EQ(jsonStringify(Json::array({1, Json::array()}), 2), "[\n  1,\n  []\n]");
}

TEST(Json, TypedReadersNeverThrow) {
  Json v = *jsonParse(R"({"s":"x","n":2.5,"i":3,"b":false,"null":null})");
  EXPECT_EQ(getString(v, "s"), std::optional<std::string>("x"));
  EXPECT_FALSE(getString(v, "n").has_value());
  EXPECT_EQ(getNumber(v, "n"), std::optional<double>(2.5));
  EXPECT_EQ(getNumber(v, "i"), std::optional<double>(3));
  EXPECT_FALSE(getNumber(v, "s").has_value());
  EXPECT_EQ(getBool(v, "b"), std::optional<bool>(false));
  EXPECT_FALSE(getBool(v, "null").has_value());
  EXPECT_FALSE(getString(v, "missing").has_value());
  EXPECT_FALSE(getString(Json::array({1}), "s").has_value());
  EXPECT_FALSE(getString(Json("text"), "s").has_value());
}

TEST(Json, NumberHelpersWithoutJavaScriptAtHand) {
  EXPECT_EQ(toFixed(1.25, 1), "1.3");
  // 1.005 is stored slightly below 1.005 and rounds down, while 1.25 is exact and rounds its tie
  // up.
  EXPECT_EQ(toFixed(1.005, 2), "1.00");
  EXPECT_EQ(mathRound(-2.5), -2.0);
  EXPECT_EQ(formatNumber(1e21), "1e+21");
  EXPECT_EQ(formatGrouped(12345), "12,345");
  EXPECT_EQ(formatGrouped(-1000), "-1,000");
  // INT64_MIN exercises the magnitude path that avoids negating the smallest value.
  EXPECT_EQ(formatGrouped(INT64_MIN), "-9,223,372,036,854,775,808");
}

TEST(Json, DeeplyNestedInputDoesNotExhaustTheStack) {
  const std::size_t depth = 200000;
  // 200000 levels of nesting; the iterative writer must print the value back byte for byte.
  std::string text = std::string(depth, '[') + std::string(depth, ']');
  auto v = jsonParse(text);
  ASSERT_TRUE(v);
  EXPECT_EQ(jsonStringify(*v), text);
}

}  // namespace
}  // namespace veltra::base
