/*
 * Runs both Decode overloads on parsed JSON literals and compares either the filled members or the
 * exact error text.
 */
#include "translation/json.h"

#include <gtest/gtest.h>

namespace quorvanta::translation {
namespace {

TEST(RequestJsonTest, DecodesTheKeysOfEachRecordStrictly) {
  TranslateRequest text;
  // SOURCE in capitals must still reach Source.
  ASSERT_TRUE(
      Decode(base::Json::parse(R"({"text":"hi","SOURCE":"auto","target":"de"})"), &text).ok());
  EXPECT_EQ(text.Text, "hi");
  EXPECT_EQ(text.Source, "auto");
  EXPECT_EQ(text.Target, "de");

  ImageTranslateRequest image;
  ASSERT_TRUE(Decode(base::Json::parse(R"({"dataBase64":"iVBO","mediaType":"image/png",
                                          "source":"en","target":null})"),
                     &image)
                  .ok());
  EXPECT_EQ(image.DataBase64, "iVBO");
  EXPECT_EQ(image.MediaType, "image/png");
  EXPECT_EQ(image.Source, "en");
  EXPECT_EQ(image.Target, "");

  struct Case {
    const char* json;
    const char* message;
  };
  // One stray key fails the decode although "text" itself is valid. The other two cases differ in
  // what they name: a wrong member value reports TranslateRequest.text, a wrong top-level value
  // only TranslateRequest.
  for (const Case& c : {
           Case{R"({"text":"hi","extra":1})", "json: unknown field \"extra\""},
           Case{R"({"text":5})",
                "json: cannot decode number 5 into TranslateRequest.text of type string"},
           Case{R"("hi")", "json: cannot decode string into TranslateRequest of type object"},
       }) {
    TranslateRequest r;
    base::Status st = Decode(base::Json::parse(c.json), &r);
    ASSERT_FALSE(st.ok()) << c.json;
    EXPECT_EQ(st.error().Message(), c.message);
  }
  // `image` still holds the values decoded above; only the returned status matters here.
  base::Status st = Decode(base::Json::parse(R"({"defaultLanguageFirst":"en"})"), &image);
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().Message(), "json: unknown field \"defaultLanguageFirst\"");
}

}  // namespace
}  // namespace quorvanta::translation
