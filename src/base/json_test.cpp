/*
 * Runs small texts and values through Parse, Write and DecodeObject and compares the exact
 * results. Error messages are compared word for word, so rewording one in the library breaks these
 * tests.
 */
#include "base/json.h"

#include <gtest/gtest.h>

namespace quorvanta::base {
namespace {

TEST(JSONParseTest, OneValueWithTrailingSpaceOnly) {
  EXPECT_TRUE(Parse("{\"a\": 1}  \n\t").ok());
  // The last text closes one bracket too many: [1] is already complete, so the stray ] counts as
  // extra data and not as a syntax error.
  for (const char* text : {"{} {}", "{}x", "{\"a\":1} 2", "[1] ]"}) {
    Result<Json> r = Parse(text);
    ASSERT_FALSE(r.ok()) << text;
    EXPECT_TRUE(r.error().Is(kJSONExtraData)) << text;
    EXPECT_EQ(r.error().Message(), "extra data follows the root object");
  }
}

TEST(JSONParseTest, ErrorsOfTheFirstValueComeFirst) {
  Result<Json> empty = Parse("   ");
  ASSERT_FALSE(empty.ok());
  EXPECT_EQ(empty.error().Message(), "unexpected end of JSON input");
  Result<Json> cut = Parse("{\"a\": ");
  ASSERT_FALSE(cut.ok());
  EXPECT_FALSE(cut.error().Is(kJSONExtraData));
  // The parser of nlohmann-json skips a leading byte order mark, so refusing it is a rule that
  // Parse has to keep itself.
  Result<Json> bom = Parse("\xEF\xBB\xBF{}");
  EXPECT_FALSE(bom.ok());
  // Brackets inside strings must not count when the end of the first value is sought.
  Result<Json> braces_in_strings = Parse(R"({"a": "}{", "b": ["]"]})");
  ASSERT_TRUE(braces_in_strings.ok());
  EXPECT_EQ((*braces_in_strings)["b"][0], "]");
}

TEST(JSONParseTest, InvalidUTF8IsReplacedNotThrown) {
  Result<Json> r = Parse("{\"t\": \"a\xff\"}");
  ASSERT_TRUE(r.ok());
  EXPECT_EQ((*r)["t"], "a\uFFFD");
}

TEST(JSONWriteTest, NumbersEscapesAndIndentation) {
  Json doc = Json::object();
  doc["int"] = 7;
  doc["float"] = 7.0;
  doc["spacing"] = 1.15;
  doc["zero"] = 0.0;
  doc["html"] = "<a href=\"x\">&</a>";
  doc["ctl"] = std::string("\n\x01", 2);
  doc["bad"] = std::string("\xff");
  doc["list"] = Json::array({"x"});
  doc["empty"] = Json::array();
  doc["obj"] = Json::object();
  EXPECT_EQ(Write(doc),
            R"({"int":7,"float":7,"spacing":1.15,"zero":0,)"
            R"("html":"\u003ca href=\"x\"\u003e\u0026\u003c/a\u003e","ctl":"\n\u0001",)"
            R"("bad":"\ufffd","list":["x"],"empty":[],"obj":{}})");
  Json small = {{"a", 1}, {"b", Json::array({1, 2})}};
  EXPECT_EQ(Write(small, {.indent = 2}), "{\n  \"a\": 1,\n  \"b\": [\n    1,\n    2\n  ]\n}");
  EXPECT_EQ(Write(Json("<"), {.indent = 0, .escape_html = false}), "\"<\"");
}

TEST(JSONDecodeTest, StrictObjectsMatchKeysRegardlessOfCase) {
  std::string name = "old";
  int64_t count = 5;
  std::vector<std::string> list = {"keep"};
  // The targets are captured by reference, so what one call decodes is still there for the next.
  auto decode = [&](const char* text) {
    Result<Json> doc = Parse(text);
    EXPECT_TRUE(doc.ok()) << text;
    return DecodeObject(*doc, "section",
                        {{"name", [&](const Json& v) { return DecodeString(v, "section.name", &name); }},
                         {"count", [&](const Json& v) { return DecodeInt(v, "section.count", &count); }},
                         {"list", [&](const Json& v) { return DecodeStringList(v, "section.list", &list); }}});
  };
  // NAME matches despite its capitals, null leaves count at 5, and list has no key here, so it
  // keeps its entry.
  ASSERT_TRUE(decode(R"({"NAME": "new", "Count": null})").ok());
  EXPECT_EQ(name, "new");
  EXPECT_EQ(count, 5);
  EXPECT_EQ(list, std::vector<std::string>{"keep"});
  ASSERT_TRUE(decode(R"({"list": null})").ok());
  EXPECT_TRUE(list.empty());

  Status unknown = decode(R"({"name": "x", "extra": 1})");
  ASSERT_FALSE(unknown.ok());
  EXPECT_EQ(unknown.error().Message(), "json: unknown field \"extra\"");
  Status wrong = decode(R"({"count": "many"})");
  ASSERT_FALSE(wrong.ok());
  EXPECT_EQ(wrong.error().Message(),
            "json: cannot decode string into section.count of type integer");
  EXPECT_FALSE(decode(R"({"count": 2048.5})").ok());
  // 1e3 is whole in value, but its exponent makes nlohmann-json read it as floating-point, and
  // DecodeInt refuses that form.
  EXPECT_FALSE(decode(R"({"count": 1e3})").ok());
}

}  // namespace
}  // namespace quorvanta::base
