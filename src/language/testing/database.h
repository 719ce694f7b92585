// Small n-gram database and word statistics files for tests, in the formats that
// NgramDatabase::Parse and WordModel::Parse read.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace quorvanta::language::testing {

struct TestNgram {
  std::string ngram;
  std::vector<std::pair<uint8_t, uint8_t>> weights;  // language index, weight
};

inline std::string DatabaseFile(const std::vector<std::string>& languages,
                                const std::vector<TestNgram>& ngrams) {
  std::string out = "QVNG";
  const auto u32 = [&](uint32_t v) {
    for (int i = 0; i < 4; ++i) {
      out += static_cast<char>((v >> (8 * i)) & 0xFFU);
    }
  };
  u32(1);
  out += static_cast<char>(languages.size());
  for (const std::string& code : languages) {
    out += code;
  }
  out += '\x01';
  out += '\xC0';  // one byte that the n-grams hold as a space
  u32(static_cast<uint32_t>(ngrams.size()));
  for (const TestNgram& n : ngrams) {
    out += static_cast<char>(n.ngram.size());
    out += n.ngram;
    out += static_cast<char>(n.weights.size());
    for (const auto& [language, weight] : n.weights) {
      out += static_cast<char>(language);
      out += static_cast<char>(weight);
    }
  }
  return out;
}

struct TestWord {
  std::string word;
  std::vector<std::pair<uint8_t, uint16_t>> counts;  // language index, count
  uint8_t shared = 0;  // bytes shared with the word before, left out of the file
};

inline std::string WordsFile(const std::vector<std::string>& languages,
                             const std::vector<TestWord>& words) {
  std::string out = "QVWM";
  const auto uint = [&](uint32_t v, int bytes) {
    for (int i = 0; i < bytes; ++i) {
      out += static_cast<char>((v >> (8 * i)) & 0xFFU);
    }
  };
  uint(1, 4);
  out += static_cast<char>(languages.size());
  for (const std::string& code : languages) {
    out += code;
  }
  uint(static_cast<uint32_t>(words.size()), 4);
  for (const TestWord& w : words) {
    out += static_cast<char>(w.shared);
    out += static_cast<char>(w.word.size() - w.shared);
    out += w.word.substr(w.shared);
    out += static_cast<char>(w.counts.size());
    for (const auto& [language, count] : w.counts) {
      out += static_cast<char>(language);
      uint(count, 2);
    }
  }
  return out;
}

}  // namespace quorvanta::language::testing
