/*
 * Checks the fixed script rules through the overload that takes a text, then the counting and the
 * choice of the dominant script. Many rule cases differ from an accepted text by one foreign
 * letter, because a single one must be enough to leave the question open.
 */
#include "language/script.h"

#include <gtest/gtest.h>

#include <string>

namespace quorvanta::language {
namespace {

TEST(ScriptRules, DecideOnlyForJapaneseKoreanAndArabicLetters) {
  struct Case {
    const char* name;
    std::string text;
    std::string_view want;
  };
  // An empty expected value means that the rules do not decide.
  const Case cases[] = {
      {"hiragana with kanji", "今日はいい天気ですね", "ja"},
      {"katakana only", "キャンセル", "ja"},
      {"kana with one Latin letter", "今日はいい天気ですねA", ""},
      // U+30FC is a letter of the Common script, so it counts as another script.
      {"katakana with prolonged sound mark", "コーヒー", ""},
      {"kana and Hangul", "ありがとう 감사합니다", ""},
      {"Hangul only", "잠시만 기다려 주세요", "ko"},
      {"Hangul with Han", "大韓民國 만세", "ko"},
      {"Hangul with Cyrillic", "안녕 привет", ""},
      {"Arabic only", "مرحبا، كيف حالك؟", "ar"},
      {"Arabic with one Han letter", "مرحبا 中", ""},
      {"Arabic with Latin", "مرحبا hello", ""},
      {"Han only", "非常感谢", ""},
      {"Cyrillic", "Привет", ""},
      {"Latin", "Hello", ""},
      {"digits and punctuation are ignored", "123 — «ありがとう»!!! 456", "ja"},
      {"no letters", "12345 ?!", ""},
      {"empty", "", ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(deterministicScriptLanguage(c.text), c.want) << c.name;
  }
}

TEST(ScriptCounts, CountLettersByScriptAndFindTheDominantOne) {
  // The script counts add up to the total: 2 + 2 + 3 + 2 + 1 + 1 + 3 = 14, with the digits left
  // out. Han and the other scripts tie at three, so this also checks that the earlier script wins.
  const ScriptCounts counts = CountScripts("Ab Жж 中文字 かな 한 ع Ωλ 42 ー");
  EXPECT_EQ(counts.latin, 2);
  EXPECT_EQ(counts.cyrillic, 2);
  EXPECT_EQ(counts.han, 3);
  EXPECT_EQ(counts.kana, 2);
  EXPECT_EQ(counts.hangul, 1);
  EXPECT_EQ(counts.arabic, 1);
  EXPECT_EQ(counts.other, 3);  // two Greek letters and U+30FC
  EXPECT_EQ(counts.letters, 14);
  EXPECT_EQ(counts.Dominant(), LetterScript::kHan);

  EXPECT_EQ(CountScripts("").Dominant(), LetterScript::kNone);
  EXPECT_EQ(CountScripts("1, 2, 3").letters, 0);
  // Invalid UTF-8 bytes are not letters.
  EXPECT_EQ(CountScripts("a\xff\xfe"
                         "b")
                .letters,
            2);
}

}  // namespace
}  // namespace quorvanta::language
