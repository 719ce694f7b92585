#include "language/alphabet.h"

#include <unicode/uchar.h>

#include <array>

#include "base/format.h"
#include "language/script.h"

namespace quorvanta::language {

namespace {

enum class Family { kNone, kLatin, kCyrillic, kEastAsian, kArabic };

// The letters of each alphabet in lower case. Latin alphabets hold a to z, which every
// language here writes in loanwords and names, and the letters listed.
struct Alphabet {
  std::string_view code;
  Family family;
  std::u32string_view letters;
};

// English writes the accents of its French, Spanish and German loanwords (café, naïve,
// jalapeño, über), German those of its French loanwords (Café, Crème, à la, Crêpe, Garçon);
// Spanish, Italian and Portuguese write the ordinal indicators (nº, 1ª).
// The Cyrillic alphabets are listed whole; the East Asian and Arabic ones are ranges (below).
constexpr std::array<Alphabet, 14> kAlphabets = {{
    {"ru", Family::kCyrillic, U"абвгдеёжзийклмнопрстуфхцчшщъыьэюя"},
    {"en", Family::kLatin, U"àáâäçèéêëíîïñóôöúûüæœ"},
    {"de", Family::kLatin, U"äöüßàçéèê"},
    {"fr", Family::kLatin, U"àâæçéèêëîïôœùûüÿ"},
    {"es", Family::kLatin, U"áéíñóúüªº"},
    {"uk", Family::kCyrillic, U"абвгґдеєжзиіїйклмнопрстуфхцчшщьюя"},
    {"pl", Family::kLatin, U"ąćęłńóśźż"},
    {"it", Family::kLatin, U"àèéìíîòóùúªº"},
    {"pt", Family::kLatin, U"áâãàçéêíóôõúüªº"},
    {"tr", Family::kLatin, U"çğıİöşüâîû"},
    {"zh", Family::kEastAsian, U""},
    {"ja", Family::kEastAsian, U""},
    {"ko", Family::kEastAsian, U""},
    {"ar", Family::kArabic, U""},
}};

// The prolonged sound mark belongs to no script of its own but only to Japanese kana writing.
bool IsKanaMark(char32_t rune) { return rune == U'\u30FC' || rune == U'\uFF70'; }

Family FamilyOf(char32_t rune, LetterScript script) {
  switch (script) {
    case LetterScript::kLatin:
      return Family::kLatin;
    case LetterScript::kCyrillic:
      return Family::kCyrillic;
    case LetterScript::kKana:
    case LetterScript::kHangul:
    case LetterScript::kHan:
      return Family::kEastAsian;
    case LetterScript::kArabic:
      return Family::kArabic;
    case LetterScript::kOther:
    case LetterScript::kNone:
      break;
  }
  return IsKanaMark(rune) ? Family::kEastAsian : Family::kNone;
}

// The letters of the Arabic alphabet (hamza, the 28 letters with their hamza and madda forms,
// tāʾ marbūṭa, alif maqṣūra, alif waṣla) and their presentation forms; the letters that
// Persian, Urdu and other languages add are not among them.
bool IsArabicAlphabet(char32_t rune) {
  return (rune >= U'\u0621' && rune <= U'\u063A') || (rune >= U'\u0641' && rune <= U'\u064A') ||
         rune == U'\u0671' || (rune >= U'\uFE70' && rune <= U'\uFEFC');
}

bool Allows(const Alphabet& alphabet, char32_t lower, LetterScript script) {
  switch (alphabet.family) {
    case Family::kLatin:
      return (lower >= U'a' && lower <= U'z') ||
             alphabet.letters.find(lower) != std::u32string_view::npos;
    case Family::kCyrillic:
      return alphabet.letters.find(lower) != std::u32string_view::npos;
    case Family::kEastAsian:
      if (alphabet.code == "zh") {
        return script == LetterScript::kHan;
      }
      if (alphabet.code == "ja") {
        return script == LetterScript::kHan || script == LetterScript::kKana || IsKanaMark(lower);
      }
      return script == LetterScript::kHan || script == LetterScript::kHangul;
    case Family::kArabic:
      return IsArabicAlphabet(lower);
    case Family::kNone:
      break;
  }
  return false;
}

}  // namespace

const std::vector<std::string_view>& AlphabetCodes() {
  static const std::vector<std::string_view> codes = [] {
    std::vector<std::string_view> out;
    out.reserve(kAlphabets.size());
    for (const Alphabet& alphabet : kAlphabets) {
      out.push_back(alphabet.code);
    }
    return out;
  }();
  return codes;
}

LanguageMask AlphabetBit(std::string_view code) {
  for (size_t i = 0; i < kAlphabets.size(); ++i) {
    if (kAlphabets[i].code == code) {
      return LanguageMask{1} << i;
    }
  }
  return 0;
}

LanguageMask RuledOutByAlphabet(std::string_view text) {
  LanguageMask out = 0;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t size = 0;
    const char32_t rune = base::DecodeRune(text, pos, &size);
    pos += size;
    if (rune < 0x80) {
      continue;  // a to z are in every Latin alphabet, and ASCII holds no other letters
    }
    const LetterScript script = ClassifyLetter(rune);
    if (script == LetterScript::kNone) {
      continue;
    }
    const Family family = FamilyOf(rune, script);
    // The capital dotted I is a letter of its own, not a capital i.
    const char32_t lower =
        rune == U'\u0130' ? rune : static_cast<char32_t>(u_tolower(static_cast<UChar32>(rune)));
    for (size_t i = 0; i < kAlphabets.size(); ++i) {
      if (kAlphabets[i].family == family && !Allows(kAlphabets[i], lower, script)) {
        out |= LanguageMask{1} << i;
      }
    }
  }
  return out;
}

std::vector<std::string> RuledOutCodes(std::string_view text) {
  const LanguageMask mask = RuledOutByAlphabet(text);
  std::vector<std::string> codes;
  for (size_t i = 0; i < kAlphabets.size(); ++i) {
    if ((mask & (LanguageMask{1} << i)) != 0) {
      codes.emplace_back(kAlphabets[i].code);
    }
  }
  return codes;
}

}  // namespace quorvanta::language
