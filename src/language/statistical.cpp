#include "language/statistical.h"

// clang-format off
#include <cstdio>  // compact_lang_det.h uses FILE without including it
#include <cld2/public/compact_lang_det.h>
#include <cld2/public/encodings.h>
// clang-format on

#include <algorithm>
#include <array>
#include <cmath>

#include "base/format.h"
#include "language/script.h"

namespace quorvanta::language {

namespace {

// Medians of the identifier's normalised score over the correctly identified short texts of
// testdata/short_texts.tsv; the scale differs a lot between languages and scripts.
constexpr std::array<IdentifierLanguage, 15> kIdentifierLanguages = {{
    {"ru", "ru", 943},
    {"en", "en", 1611},
    {"de", "de", 1306},
    {"fr", "fr", 1126},
    {"es", "es", 1110},
    {"uk", "uk", 844},
    {"pl", "pl", 1284},
    {"it", "it", 978},
    {"pt", "pt", 1228},
    {"tr", "tr", 1310},
    {"zh", "zh", 1922},
    {"zh", "zh-Hant", 1922},
    {"ja", "ja", 3506},
    {"ko", "ko", 3686},
    {"ar", "ar", 809},
}};

// Letters at which the length alone no longer lowers the confidence of a text that scores
// like a typical one.
constexpr double kEvidenceLetters = 10;

// The identifier looks at this much of a text at most; a prefix this long decides the
// language as well as the whole.
constexpr size_t kMaxIdentifiedBytes = size_t{1} << 20;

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

std::span<const IdentifierLanguage> DefaultIdentifierLanguages() { return kIdentifierLanguages; }

double CalibratedConfidence(int percent, double score, double reference_score, int letters) {
  if (percent <= 0 || score <= 0 || reference_score <= 0 || letters <= 0) {
    return 0;
  }
  const double evidence = (score / reference_score) * std::sqrt(letters / kEvidenceLetters);
  return std::clamp(percent / 100.0, 0.0, 1.0) * std::min(1.0, evidence);
}

base::Result<StatisticalClassifier> NewStatisticalClassifier() {
  return NewStatisticalClassifierWith(DefaultIdentifierLanguages());
}

base::Result<StatisticalClassifier> NewStatisticalClassifierWith(
    std::span<const IdentifierLanguage> languages) {
  StatisticalClassifier classifier;
  for (const Language& supported : Supported()) {
    if (supported.Code == "auto") {
      continue;
    }
    bool found = false;
    for (const IdentifierLanguage& row : languages) {
      if (row.Code != supported.Code) {
        continue;
      }
      const std::string name(row.Name);
      const CLD2::Language language = CLD2::GetLanguageFromName(name.c_str());
      if (language == CLD2::UNKNOWN_LANGUAGE) {
        return base::Error::Format("language {} has no counterpart in the language identifier",
                                   base::Quote(supported.Code));
      }
      classifier.whitelist_.push_back(StatisticalClassifier::Entry{
          static_cast<int>(language), supported.Code, row.ReferenceScore});
      found = true;
    }
    if (!found) {
      return base::Error::Format("language {} has no counterpart in the language identifier",
                                 base::Quote(supported.Code));
    }
  }
  classifier.han_ambiguous_ =
      classifier.FindCode("zh") != nullptr && classifier.FindCode("ja") != nullptr;
  return classifier;
}

const StatisticalClassifier::Entry* StatisticalClassifier::classifierToAppCode(int language) const {
  for (const Entry& entry : whitelist_) {
    if (entry.language == language) {
      return &entry;
    }
  }
  return nullptr;
}

const StatisticalClassifier::Entry* StatisticalClassifier::FindCode(std::string_view code) const {
  for (const Entry& entry : whitelist_) {
    if (entry.code == code) {
      return &entry;
    }
  }
  return nullptr;
}

Detection StatisticalClassifier::Detect(std::string_view text) const {
  const std::string_view trimmed = base::TrimSpace(text);
  if (trimmed.empty()) {
    return Detection{"", 0, false, std::string(kReasonEmpty)};
  }
  if (whitelist_.empty()) {
    return Detection{"", 0, false, std::string(kReasonUnavailable)};
  }

  // The identifier expects valid UTF-8.
  std::string repaired;
  std::string_view input = Prefix(trimmed, kMaxIdentifiedBytes);
  if (!base::IsValidUTF8(input)) {
    repaired = base::ToValidUTF8(input);
    input = repaired;
  }
  const ScriptCounts counts = CountScripts(input);

  // Best effort: on short texts the identifier answers far more often correctly than without
  // it; its own reliability flag then says little, so the confidence is derived here.
  const CLD2::CLDHints hints = {nullptr, nullptr, CLD2::UNKNOWN_ENCODING, CLD2::UNKNOWN_LANGUAGE};
  std::array<CLD2::Language, 3> language3{};
  std::array<int, 3> percent3{};
  std::array<double, 3> score3{};
  int text_bytes = 0;
  bool identifier_reliable = false;
  CLD2::ExtDetectLanguageSummary(input.data(), static_cast<int>(input.size()), true, &hints,
                                 CLD2::kCLDFlagBestEffort, language3.data(), percent3.data(),
                                 score3.data(), nullptr, &text_bytes, &identifier_reliable);

  // The best-ranked answer that is a supported language.
  const Entry* chosen = nullptr;
  size_t rank = 0;
  for (; rank < language3.size(); ++rank) {
    chosen = classifierToAppCode(static_cast<int>(language3[rank]));
    if (chosen != nullptr) {
      break;
    }
  }
  if (chosen == nullptr) {
    const double share = language3[0] == CLD2::UNKNOWN_LANGUAGE ? 0 : percent3[0] / 100.0;
    return Detection{"", share, false, std::string(kReasonUnsupported)};
  }

  // Japanese is written with kana; Han letters without any kana are taken as Chinese.
  if (chosen->code == "ja" && counts.kana == 0) {
    if (const Entry* chinese = FindCode("zh"); chinese != nullptr) {
      chosen = chinese;
    }
  }

  Detection detection;
  detection.Language = chosen->code;
  detection.Confidence =
      CalibratedConfidence(percent3[rank], score3[rank], chosen->reference_score, counts.letters);
  detection.Reliable =
      detection.Confidence > 0.8 && !(han_ambiguous_ && counts.Dominant() == LetterScript::kHan);
  detection.Reason = detection.Reliable ? kReasonClassifier : kReasonClassifierUnreliable;
  return detection;
}

}  // namespace quorvanta::language
