// The statistical classifier: every supported language scored by the weights of the text's
// n-grams (eld's n-gram data) plus the weighted log-likelihood of its words (word statistics of
// real interface texts), languages ruled out by the alphabet rule left aside, and a confidence
// from the margin between the best language and the next.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "language/alphabet.h"
#include "language/language.h"
#include "language/ngrams.h"
#include "language/words.h"

namespace quorvanta::language {

// How much one unit of word log-likelihood counts against one unit of n-gram weight: the
// weight that names the right language most often on the calibration half of the evaluation
// set. The benchmark BM_WordWeight derives it.
inline constexpr double kWordWeight = 50;

// The margin (in n-gram weight) above which an answer counts as reliable: on the calibration
// half of the evaluation set (src/language/testdata/evaluation.tsv), the answers above it are
// right at least 99 % of the time with 95 % certainty. The benchmark BM_Calibration derives it.
inline constexpr double kReliableMargin = 67;

// Confidence from an answer's margin over the next language (Identification::Margin): 0 for
// no margin, exactly 0.8 at kReliableMargin, approaching 1 as the margin grows.
double ConfidenceFromMargin(double margin);

// What the classifier makes of a text before it becomes a Detection.
struct Identification {
  std::string Language;  // empty: no supported language fits the text
  // The language's score less the highest score of any other language, the ones the
  // alphabet rules out included.
  double Margin = 0;
  bool HanDominant = false;
};

class StatisticalClassifier final : public Classifier {
 public:
  // An unconfigured classifier: every text gives "unavailable" (or "empty" when blank).
  StatisticalClassifier() = default;

  [[nodiscard]] Detection Detect(std::string_view text) const override;

  [[nodiscard]] Identification Identify(std::string_view text) const;

 private:
  friend base::Result<StatisticalClassifier> NewStatisticalClassifierFrom(std::string_view database,
                                                                          std::string_view words,
                                                                          double word_weight);

  struct Entry {
    std::string code;
    LanguageMask bit = 0;
  };

  std::shared_ptr<const NgramDatabase> database_;
  std::shared_ptr<const WordModel> words_;
  double word_weight_ = 0;
  // Per language of the database: its code and alphabet bit, or an empty code when the
  // language is not supported.
  std::vector<Entry> languages_;
  // Per language of the word statistics: its position in languages_.
  std::vector<size_t> word_languages_;
  // Chinese and Japanese are both supported, so a text written mostly in Han is never certain.
  bool han_ambiguous_ = false;
};

// The classifier over the n-gram database and word statistics compiled into the program.
base::Result<StatisticalClassifier> NewStatisticalClassifier();

// The classifier over the bytes of an n-gram database and of word statistics, which must both
// cover every supported code but "auto"; a code either lacks is an error naming that code.
base::Result<StatisticalClassifier> NewStatisticalClassifierFrom(std::string_view database,
                                                                 std::string_view words,
                                                                 double word_weight = kWordWeight);

}  // namespace quorvanta::language
