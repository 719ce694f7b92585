// The statistical classifier: CLD2 restricted to the supported languages, with a confidence
// calibrated on short texts.
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "language/language.h"

namespace quorvanta::language {

// A supported code and one of the identifier's languages that counts as it. ReferenceScore is
// the identifier's normalised score of typical short texts in that language (the median over
// the labelled short texts in testdata/), against which a text's score is measured.
struct IdentifierLanguage {
  std::string_view Code;
  std::string_view Name;  // the identifier's name or code of the language
  double ReferenceScore = 0;
};

// The mapping that NewStatisticalClassifier uses: one row per supported code, and Traditional
// Chinese counted as "zh".
std::span<const IdentifierLanguage> DefaultIdentifierLanguages();

// Confidence of an identification from the identifier's share of the text (percent, 0 to 100),
// its normalised score, the language's reference score and the number of letters: the share,
// scaled down while score and length together give little evidence.
double CalibratedConfidence(int percent, double score, double reference_score, int letters);

class StatisticalClassifier final : public Classifier {
 public:
  // An unconfigured classifier: every text gives "unavailable" (or "empty" when blank).
  StatisticalClassifier() = default;

  [[nodiscard]] Detection Detect(std::string_view text) const override;

 private:
  friend base::Result<StatisticalClassifier> NewStatisticalClassifierWith(
      std::span<const IdentifierLanguage> languages);

  struct Entry {
    int language = 0;  // the identifier's language
    std::string code;
    double reference_score = 0;
  };

  // The code of the first whitelist row whose language is the identifier's, or nullptr.
  [[nodiscard]] const Entry* classifierToAppCode(int language) const;
  [[nodiscard]] const Entry* FindCode(std::string_view code) const;

  std::vector<Entry> whitelist_;
  // Chinese and Japanese are both supported, so a text written mostly in Han is never certain.
  bool han_ambiguous_ = false;
};

// The classifier over DefaultIdentifierLanguages.
base::Result<StatisticalClassifier> NewStatisticalClassifier();

// The classifier over a mapping that must cover every supported code but "auto"; a code
// without a row, or whose language the identifier does not know, is an error naming it.
base::Result<StatisticalClassifier> NewStatisticalClassifierWith(
    std::span<const IdentifierLanguage> languages);

}  // namespace quorvanta::language
