/*
 * Checks which languages the letters of a text rule out, and how mask bits map to codes.
 * Expectations for Latin text name the languages that remain; LatinBut turns them into those ruled
 * out, and Ordered sorts them as RuledOutCodes returns them.
 */
#include "language/alphabet.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace quorvanta::language {
namespace {

using Codes = std::vector<std::string>;

// Has to list the same codes as the Latin rows of the alphabet table, or the expectations built by
// LatinBut go wrong.
const Codes kLatinLanguages = {"en", "de", "fr", "es", "pl", "it", "pt", "tr"};

// The Latin languages but the ones given.
Codes LatinBut(const Codes& kept) {
  Codes out;
  for (const std::string& code : kLatinLanguages) {
    if (std::find(kept.begin(), kept.end(), code) == kept.end()) {
      out.push_back(code);
    }
  }
  return out;
}

// Codes in table order.
Codes Ordered(Codes codes) {
  Codes out;
  // Walking the table rather than the argument gives the table's order; a code the table lacks is
  // dropped.
  for (const std::string_view code : AlphabetCodes()) {
    if (std::find(codes.begin(), codes.end(), code) != codes.end()) {
      out.emplace_back(code);
    }
  }
  return out;
}

TEST(Alphabet, ALetterOutsideALanguagesAlphabetRulesItOut) {
  struct Case {
    const char* text;
    Codes ruled_out;
  };
  // In "garçon" only the ç matters, as ASCII is skipped. English, German, French, Portuguese and
  // Turkish have it, which leaves Spanish, Polish and Italian ruled out.
  const Case cases[] = {
      {"plain ascii text", {}},
      {"ação", LatinBut({"pt"})},
      {"mañana", LatinBut({"en", "es"})},
      {"Straße", LatinBut({"de"})},
      {"źdźbło", LatinBut({"pl"})},
      {"ağaç", LatinBut({"tr"})},
      {"İzmir", LatinBut({"tr"})},
      {"città", LatinBut({"en", "de", "fr", "it", "pt"})},
      {"garçon", LatinBut({"en", "de", "fr", "pt", "tr"})},
      {"café", LatinBut({"en", "de", "fr", "es", "it", "pt"})},
      {"nº", LatinBut({"es", "it", "pt"})},
      {"smørrebrød", kLatinLanguages},
      {"ÀÉÎ capitals count as their small letters", LatinBut({"en", "fr", "it"})},
      {"fête", LatinBut({"en", "de", "fr", "pt"})},
      {"Київ", {"ru"}},
      {"объём", {"uk"}},
      {"привет", {}},
      {"Ўзбекистон", {"ru", "uk"}},
      {"ひらがな", {"zh", "ko"}},
      {"ラーメン", {"zh", "ko"}},
      {"한국어", {"zh", "ja"}},
      {"漢字", {}},
      {"پرسش", {"ar"}},
      {"سلام", {}},
      // Letters of another family rule out nothing: names and terms are quoted in any language.
      {"Подключите USB-накопитель", {}},
      {"Ein Wort auf Griechisch: λόγος", {}},
      {"12345 !?", {}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(RuledOutCodes(c.text), Ordered(c.ruled_out)) << c.text;
  }
}

TEST(Alphabet, MaskBitsFollowTheTable) {
  // The count and the bits are pinned because a mask depends on table positions: "ru" at index 0
  // is 1, "en" at index 1 is 2. "auto" has no row and gives 0.
  ASSERT_EQ(AlphabetCodes().size(), 14U);
  EXPECT_EQ(AlphabetCodes().front(), "ru");
  EXPECT_EQ(AlphabetCodes().back(), "ar");
  EXPECT_EQ(AlphabetBit("ru"), 1U);
  EXPECT_EQ(AlphabetBit("en"), 2U);
  EXPECT_EQ(AlphabetBit("auto"), 0U);
  EXPECT_EQ(RuledOutByAlphabet("Київ"), AlphabetBit("ru"));
}

}  // namespace
}  // namespace quorvanta::language
