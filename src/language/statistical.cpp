#include "language/statistical.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "base/format.h"
#include "language/script.h"

namespace quorvanta::language {

namespace {

// The classifier reads this much of a text at most: a prefix this long decides the language as
// well as the whole, and long texts stay quick.
constexpr size_t kMaxIdentifiedBytes = size_t{16} << 10;

// The longest prefix of at most max bytes that ends on a character boundary.
std::string_view Prefix(std::string_view text, size_t max) {
  if (text.size() <= max) {
    return text;
  }
  size_t end = max;
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0U) == 0x80U) {
    --end;
  }
  return text.substr(0, end);
}

}  // namespace

double ConfidenceFromMargin(double margin) {
  if (!(margin > 0)) {
    return 0;
  }
  return margin / (margin + kReliableMargin / 4);
}

base::Result<StatisticalClassifier> NewStatisticalClassifier() {
  return NewStatisticalClassifierFrom(NgramDatabase::Embedded(), WordModel::Embedded());
}

base::Result<StatisticalClassifier> NewStatisticalClassifierFrom(std::string_view database,
                                                                 std::string_view words,
                                                                 double word_weight) {
  auto parsed = NgramDatabase::Parse(database);
  if (!parsed.ok()) {
    return parsed.error();
  }
  auto model = WordModel::Parse(words);
  if (!model.ok()) {
    return model.error();
  }
  StatisticalClassifier classifier;
  classifier.database_ = std::make_shared<const NgramDatabase>(std::move(parsed).value());
  classifier.words_ = std::make_shared<const WordModel>(std::move(model).value());
  classifier.word_weight_ = word_weight;
  for (const std::string& code : classifier.database_->Languages()) {
    const bool supported = code != "auto" && IsSupported(code);
    classifier.languages_.push_back(
        StatisticalClassifier::Entry{supported ? code : "", AlphabetBit(code)});
  }
  for (const Language& row : Supported()) {
    if (row.Code == "auto") {
      continue;
    }
    const auto& langs = classifier.languages_;
    const auto& word_langs = classifier.words_->Languages();
    if (std::none_of(langs.begin(), langs.end(),
                     [&](const auto& e) { return e.code == row.Code; }) ||
        std::find(word_langs.begin(), word_langs.end(), row.Code) == word_langs.end()) {
      return base::Error::Format("language {} has no counterpart in the language identifier",
                                 base::Quote(row.Code));
    }
  }
  // Languages of the word statistics that the classifier does not score add to no score.
  for (const std::string& code : classifier.words_->Languages()) {
    const auto& langs = classifier.languages_;
    const auto found = std::find_if(langs.begin(), langs.end(),
                                    [&](const auto& e) { return !code.empty() && e.code == code; });
    classifier.word_languages_.push_back(static_cast<size_t>(found - langs.begin()));
  }
  classifier.han_ambiguous_ = IsSupported("zh") && IsSupported("ja");
  return classifier;
}

Identification StatisticalClassifier::Identify(std::string_view text) const {
  Identification result;
  if (!database_) {
    return result;
  }
  const std::string_view input = Prefix(text, kMaxIdentifiedBytes);
  result.HanDominant = CountScripts(input).Dominant() == LetterScript::kHan;

  const std::vector<std::string> words = TextWords(input);
  std::vector<double> scores(languages_.size(), 0);
  for (const NgramKey key : database_->TextNgrams(words)) {
    for (const NgramWeight& w : database_->Find(key)) {
      scores[w.language] += w.weight;
    }
  }
  // Evidence for a language: n-grams that weigh for it, or words its texts showed.
  std::vector<bool> evidence(scores.size());
  for (size_t i = 0; i < scores.size(); ++i) {
    evidence[i] = scores[i] > 0;
  }
  std::vector<double> likelihoods(word_languages_.size(), 0);
  std::vector<int> shown(word_languages_.size(), 0);
  words_->Score(words, likelihoods, shown);
  for (size_t i = 0; i < likelihoods.size(); ++i) {
    if (const size_t at = word_languages_[i]; at < scores.size()) {
      scores[at] += word_weight_ * likelihoods[i];
      evidence[at] = evidence[at] || shown[i] > 0;
    }
  }

  // The answer is the best language that the alphabet allows; its margin is its lead over
  // every other language, the ruled-out ones included, so that an answer the alphabet forced
  // against the n-grams never counts as certain.
  const LanguageMask ruled_out = RuledOutByAlphabet(input);
  int best = -1;
  int candidates = 0;
  for (int i = 0; i < static_cast<int>(languages_.size()); ++i) {
    const Entry& entry = languages_[i];
    if (!entry.code.empty() && (ruled_out & entry.bit) == 0) {
      ++candidates;
      if (best < 0 || scores[i] > scores[best]) {
        best = i;
      }
    }
  }
  // Without evidence for it, only the alphabet can still name a language: when it leaves one.
  if (best < 0 || (!evidence[best] && candidates != 1)) {
    return result;
  }
  double rival = -std::numeric_limits<double>::infinity();
  for (int i = 0; i < static_cast<int>(languages_.size()); ++i) {
    if (i != best && !languages_[i].code.empty()) {
      rival = std::max(rival, scores[i]);
    }
  }
  result.Language = languages_[best].code;
  result.Margin = std::isinf(rival) ? 0 : scores[best] - rival;
  return result;
}

Detection StatisticalClassifier::Detect(std::string_view text) const {
  const std::string_view trimmed = base::TrimSpace(text);
  if (trimmed.empty()) {
    return Detection{"", 0, false, std::string(kReasonEmpty)};
  }
  if (!database_) {
    return Detection{"", 0, false, std::string(kReasonUnavailable)};
  }
  const Identification id = Identify(trimmed);
  if (id.Language.empty()) {
    return Detection{"", 0, false, std::string(kReasonUnsupported)};
  }
  Detection detection;
  detection.Language = id.Language;
  detection.Confidence = ConfidenceFromMargin(id.Margin);
  detection.Reliable = detection.Confidence > 0.8 && !(han_ambiguous_ && id.HanDominant);
  detection.Reason = detection.Reliable ? kReasonClassifier : kReasonClassifierUnreliable;
  return detection;
}

}  // namespace quorvanta::language
