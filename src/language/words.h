// The word statistics of the statistical classifier: for each supported language, in how many
// interface texts each word occurs, counted over the translation catalogues of Debian packages
// (scripts/language/make_word_model.py makes the file and describes its format). They give
// the log-likelihood of a text's known words under each language, with additive smoothing.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace quorvanta::language {

// Added to every count: a word a language's texts never showed keeps a small likelihood.
inline constexpr double kWordSmoothing = 0.5;

class WordModel {
 public:
  // Reads a word statistics file; a file that is truncated, has data after its end, holds a
  // word twice or out of order is an error.
  static base::Result<WordModel> Parse(std::string_view bytes);

  // The statistics compiled into the program.
  static std::string_view Embedded();

  // The language codes, in the order that Score's scores follow.
  [[nodiscard]] const std::vector<std::string>& Languages() const { return languages_; }

  [[nodiscard]] size_t size() const { return entries_.size(); }

  // Adds the log-likelihood of each known word (lower-cased UTF-8, as TextWords gives them) to
  // scores, one per language, and counts in shown, one per language, the words that the
  // language's texts showed. Words no language's texts showed are left out, so they weigh for
  // no language.
  void Score(std::span<const std::string> words, std::span<double> scores,
             std::span<int> shown) const;

 private:
  struct Gain {
    uint8_t language = 0;
    float log_ratio = 0;  // log((count + smoothing) / smoothing)
  };
  struct Entry {
    uint32_t word = 0;  // offset into words_
    uint32_t size = 0;
    uint32_t first = 0;  // into gains_
    uint32_t count = 0;
  };

  [[nodiscard]] const Entry* Find(std::string_view word) const;

  std::vector<std::string> languages_;
  // Per language: the log-likelihood of a word its texts never showed.
  std::vector<double> unseen_;
  std::string words_;
  std::vector<Entry> entries_;
  std::vector<Gain> gains_;
  std::vector<uint32_t> slots_;  // entry index + 1, 0 for empty; a power of two long
};

}  // namespace quorvanta::language
