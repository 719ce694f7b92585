// Small n-gram database files for tests, in the format that NgramDatabase::Parse reads.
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

}  // namespace quorvanta::language::testing
