/*
 * Assigns the letters of a UTF-8 text to scripts with the help of ICU, counts them, and names a
 * language where the scripts alone settle it. Both functions that walk a text decode one character
 * at a time and pass it through ClassifyLetter. The text overload of the script rules keeps its
 * own counts so that it can stop early, then leaves the decision to the overload that takes
 * counts. Its early exits must therefore match the mixtures which those rules refuse.
 */
#include "language/script.h"

#include <unicode/uchar.h>
#include <unicode/uscript.h>

#include <array>
#include <utility>

#include "base/format.h"

namespace quorvanta::language {

LetterScript ClassifyLetter(char32_t rune) {
  if (rune < 0x80) {
    // Setting bit 0x20 folds capitals onto small letters, so one range check serves both: 'A'
    // (0x41) becomes 'a' (0x61), while '[' (0x5B) becomes 0x7B, just past 'z'. ASCII never reaches
    // ICU.
    const char32_t lower = rune | 0x20U;
    return lower >= U'a' && lower <= U'z' ? LetterScript::kLatin : LetterScript::kNone;
  }
  const auto c = static_cast<UChar32>(rune);
  // Has to precede the script lookup, because scripts also own characters that are not letters.
  if (!u_isalpha(c)) {
    return LetterScript::kNone;
  }
  UErrorCode status = U_ZERO_ERROR;
  const UScriptCode script = uscript_getScript(c, &status);
  if (U_FAILURE(status)) {
    // Still a letter, so it must count: as kOther it keeps the script rules from deciding.
    return LetterScript::kOther;
  }
  switch (script) {
    case USCRIPT_HIRAGANA:
    case USCRIPT_KATAKANA:
      return LetterScript::kKana;
    case USCRIPT_HANGUL:
      return LetterScript::kHangul;
    case USCRIPT_ARABIC:
      return LetterScript::kArabic;
    case USCRIPT_CYRILLIC:
      return LetterScript::kCyrillic;
    case USCRIPT_HAN:
      return LetterScript::kHan;
    case USCRIPT_LATIN:
      return LetterScript::kLatin;
    // Takes letters of the Common script too, such as U+30FC, which is why it does not count as
    // kana.
    default:
      return LetterScript::kOther;
  }
}

LetterScript ScriptCounts::Dominant() const {
  // The order settles ties and has to follow the declaration order of LetterScript.
  const std::array<std::pair<LetterScript, int>, 7> scripts = {{
      {LetterScript::kKana, kana},
      {LetterScript::kHangul, hangul},
      {LetterScript::kArabic, arabic},
      {LetterScript::kCyrillic, cyrillic},
      {LetterScript::kHan, han},
      {LetterScript::kLatin, latin},
      {LetterScript::kOther, other},
  }};
  LetterScript best = LetterScript::kNone;
  int most = 0;
  for (const auto& [script, count] : scripts) {
    // Strictly greater keeps the earlier script on a tie: two Cyrillic and two Latin letters give
    // kCyrillic. Starting from 0 leaves kNone when there are no letters.
    if (count > most) {
      best = script;
      most = count;
    }
  }
  return best;
}

ScriptCounts CountScripts(std::string_view text) {
  ScriptCounts counts;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t size = 0;
    const char32_t rune = base::DecodeRune(text, pos, &size);
    // The loop ends only because DecodeRune reports a size above zero, for invalid bytes too.
    pos += size;
    const LetterScript script = ClassifyLetter(rune);
    if (script == LetterScript::kNone) {
      continue;
    }
    // Counted after the kNone check, so letters equals the sum of the seven script counters.
    ++counts.letters;
    switch (script) {
      case LetterScript::kKana:
        ++counts.kana;
        break;
      case LetterScript::kHangul:
        ++counts.hangul;
        break;
      case LetterScript::kArabic:
        ++counts.arabic;
        break;
      case LetterScript::kCyrillic:
        ++counts.cyrillic;
        break;
      case LetterScript::kHan:
        ++counts.han;
        break;
      case LetterScript::kLatin:
        ++counts.latin;
        break;
      case LetterScript::kOther:
      case LetterScript::kNone:
        ++counts.other;
        break;
    }
  }
  return counts;
}

std::string_view deterministicScriptLanguage(const ScriptCounts& counts) {
  // Letters of every script the rules do not name.
  const int other = counts.cyrillic + counts.latin + counts.other;
  // Han is left unchecked here and for Hangul, as both may be mixed with it: eight kana and three
  // Han letters give "ja".
  if (counts.kana > 0 && counts.hangul == 0 && counts.arabic == 0 && other == 0) {
    return "ja";
  }
  if (counts.hangul > 0 && counts.kana == 0 && counts.arabic == 0 && other == 0) {
    return "ko";
  }
  if (counts.arabic > 0 && counts.kana == 0 && counts.hangul == 0 && counts.han == 0 &&
      other == 0) {
    return "ar";
  }
  // Reached by Han alone, by mixtures and by texts without letters.
  return {};
}

std::string_view deterministicScriptLanguage(std::string_view text) {
  // Stops at the first letter after which no rule can decide any more, so long texts in other
  // scripts cost next to nothing.
  ScriptCounts counts;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t size = 0;
    const char32_t rune = base::DecodeRune(text, pos, &size);
    pos += size;
    switch (ClassifyLetter(rune)) {
      case LetterScript::kNone:
        // Continues the while loop, not the switch, so the check below runs only after a letter.
        continue;
      case LetterScript::kKana:
        ++counts.kana;
        break;
      case LetterScript::kHangul:
        ++counts.hangul;
        break;
      case LetterScript::kArabic:
        ++counts.arabic;
        break;
      case LetterScript::kHan:
        ++counts.han;
        break;
      // One such letter makes the sum of other scripts nonzero, which all three rules refuse.
      case LetterScript::kCyrillic:
      case LetterScript::kLatin:
      case LetterScript::kOther:
        return {};
    }
    const int scripts =
        (counts.kana > 0 ? 1 : 0) + (counts.hangul > 0 ? 1 : 0) + (counts.arabic > 0 ? 1 : 0);
    // Counts only grow, so no later letter can undo either condition. In Arabic text followed by
    // one Han letter, the scan ends at that letter.
    if (scripts > 1 || (counts.arabic > 0 && counts.han > 0)) {
      return {};
    }
  }
  return deterministicScriptLanguage(counts);
}

}  // namespace quorvanta::language
