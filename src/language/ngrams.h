// The n-gram database of the statistical classifier and the n-grams of a text.
//
// The database is made at build time from eld's n-gram data (scripts/language/convert_ngrams.mjs
// writes the file format described there). Its n-grams are byte sequences of lower-cased words,
// at most 8 bytes long: the first four bytes of a word with a space before them, every third
// byte on the next four bytes, and the last four bytes with a space after them; a word of up to
// four bytes is one n-gram with a space on each side. Each n-gram weighs for some languages.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace quorvanta::language {

// One language's weight for an n-gram: the language's position in NgramDatabase::Languages.
struct NgramWeight {
  uint8_t language = 0;
  uint8_t weight = 0;
};

// An n-gram packed into an integer: its bytes from the lowest up, the rest zero. N-grams never
// hold a zero byte, so the packing is unique.
using NgramKey = uint64_t;

class NgramDatabase {
 public:
  // Reads a database file; a file that is truncated, has data after its end, or holds an
  // n-gram twice is an error.
  static base::Result<NgramDatabase> Parse(std::string_view bytes);

  // The database compiled into the program.
  static std::string_view Embedded();

  // The language codes, in the order that NgramWeight::language refers to.
  [[nodiscard]] const std::vector<std::string>& Languages() const { return languages_; }

  [[nodiscard]] size_t size() const { return count_; }

  // The weights of one n-gram; empty when the database does not hold it.
  [[nodiscard]] std::span<const NgramWeight> Find(NgramKey key) const;

  // The n-grams of a text's words (TextWords), each once, in no particular order. Letters
  // whose UTF-8 form starts with a byte the database holds as a space end a word as well.
  [[nodiscard]] std::vector<NgramKey> TextNgrams(std::string_view text) const;
  [[nodiscard]] std::vector<NgramKey> TextNgrams(const std::vector<std::string>& words) const;

 private:
  struct Slot {
    NgramKey key = 0;  // 0: empty
    uint32_t first = 0;
    uint32_t count = 0;
  };

  std::vector<std::string> languages_;
  std::vector<bool> blank_bytes_ = std::vector<bool>(256, false);
  std::vector<Slot> slots_;  // open addressing, a power of two long
  std::vector<NgramWeight> weights_;
  size_t count_ = 0;
};

// The words of a text, lower-cased, in UTF-8. Words are runs of letters (Unicode letter
// categories) of one script family; an apostrophe (' ` or U+2019) right before a letter stays
// part of the word. Acronyms and names written in mixed case ("DNS", "OpenOffice") are left
// out unless the text has no other words.
std::vector<std::string> TextWords(std::string_view text);

// Packs an n-gram of 1 to 8 bytes; 0 for anything else.
NgramKey PackNgram(std::string_view bytes);

// The n-grams of one lower-cased word (its UTF-8 bytes), in the order described above.
void WordNgrams(std::string_view word, std::vector<NgramKey>& out);

}  // namespace quorvanta::language
