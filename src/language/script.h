// Letters and the scripts they belong to, as language identification sees them.
#pragma once

#include <string_view>

namespace quorvanta::language {

// The script of one character, for letters only; kNone for anything that is not a letter.
// Kana is Hiragana or Katakana; kOther is a letter of any script not named here.
enum class LetterScript { kNone, kKana, kHangul, kArabic, kCyrillic, kHan, kLatin, kOther };

// A character is a letter when its general category is a letter category (Lu, Ll, Lt, Lm, Lo).
LetterScript ClassifyLetter(char32_t rune);

// The letters of a text counted by script.
struct ScriptCounts {
  int letters = 0;
  int kana = 0;
  int hangul = 0;
  int arabic = 0;
  int cyrillic = 0;
  int han = 0;
  int latin = 0;
  int other = 0;

  // The script with the most letters (the earlier one in declaration order on a tie); kNone
  // for a text without letters.
  [[nodiscard]] LetterScript Dominant() const;
};

// Counts the letters of a UTF-8 text; invalid bytes count as non-letters.
ScriptCounts CountScripts(std::string_view text);

// The fixed script rules: "ja" for kana (with or without Han) and no other letters, "ko" for
// Hangul (with or without Han) and no other letters, "ar" for Arabic letters only; empty when
// the rules do not decide.
std::string_view deterministicScriptLanguage(const ScriptCounts& counts);
std::string_view deterministicScriptLanguage(std::string_view text);

}  // namespace quorvanta::language
