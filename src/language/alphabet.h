// The alphabet rule: a letter that a language's orthography lacks rules that language out.
//
// Each supported language is written in one family of scripts (Latin, Cyrillic, the East Asian
// scripts, Arabic) and has an alphabet within it. A letter of that family outside the alphabet
// ("ã" for Spanish, "і" for Russian, kana for Chinese) rules the language out; letters of other
// families do not, since texts quote foreign names and terms ("USB" in a Russian sentence).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace quorvanta::language {

// A set of the supported languages but "auto": bit i stands for AlphabetCodes()[i].
using LanguageMask = uint32_t;

// The codes that LanguageMask bits stand for, in the order of the supported table.
const std::vector<std::string_view>& AlphabetCodes();

// The bit of a code in a LanguageMask; 0 for a code without an alphabet.
LanguageMask AlphabetBit(std::string_view code);

// The languages that the letters of a UTF-8 text rule out.
LanguageMask RuledOutByAlphabet(std::string_view text);

// The same as codes, in table order.
std::vector<std::string> RuledOutCodes(std::string_view text);

}  // namespace quorvanta::language
