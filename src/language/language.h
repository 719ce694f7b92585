// The supported languages and source-language identification: fixed script rules first, then a
// statistical classifier restricted to the supported languages, and a letter-based fallback for
// providers that cannot take "auto".
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/json.h"

namespace quorvanta::language {

// One row of the supported table; JSON keys "code" and "name".
struct Language {
  std::string Code;
  std::string Name;

  bool operator==(const Language&) const = default;
};

base::Json ToJson(const Language& language);

// The supported table in its fixed order, "auto" first. A copy: callers may change it freely.
std::vector<Language> Supported();

// Whether the code is a row of the supported table ("auto" included).
bool IsSupported(std::string_view code);

// Why a detection came out as it did.
using DetectionReason = std::string;
inline constexpr std::string_view kReasonScript = "script";
inline constexpr std::string_view kReasonClassifier = "classifier";
inline constexpr std::string_view kReasonClassifierUnreliable = "classifier_unreliable";
inline constexpr std::string_view kReasonUnsupported = "unsupported";
inline constexpr std::string_view kReasonEmpty = "empty";
inline constexpr std::string_view kReasonUnavailable = "unavailable";

// The result of language identification.
struct Detection {
  std::string Language;   // a code, or empty
  double Confidence = 0;  // 0 to 1
  bool Reliable = false;
  DetectionReason Reason;

  bool operator==(const Detection&) const = default;
};

// The direction of a quick translation; JSON keys "source", "target" and "detectedLanguage"
// (left out when empty).
struct Direction {
  std::string Source;
  std::string Target;
  std::string Detected;

  bool operator==(const Direction&) const = default;
};

base::Json ToJson(const Direction& direction);

// A language classifier. Detect must be safe to call from several threads at once.
class Classifier {
 public:
  virtual ~Classifier() = default;
  [[nodiscard]] virtual Detection Detect(std::string_view text) const = 0;
};

// An unreliable identification is still used as the source when the text has this many letters.
inline constexpr int minimumUnreliableCandidateLetters = 20;

// Identifies the language of texts with the script rules and, behind them, a classifier (which
// may be absent). Never fails: every problem becomes a Detection with a reason. Holds no mutable
// state, so one instance may be shared by every thread.
class LanguageIdentifier {
 public:
  explicit LanguageIdentifier(std::shared_ptr<const Classifier> classifier);

  [[nodiscard]] Detection Detect(std::string_view text) const;

  // A requested source other than exactly "auto" comes back unchanged with an empty Detection;
  // for "auto" the identified code when it is usable, else "auto", with the Detection.
  [[nodiscard]] std::pair<std::string, Detection> ResolveSource(std::string_view text,
                                                                std::string_view requested) const;

 private:
  std::shared_ptr<const Classifier> classifier_;
};

LanguageIdentifier NewLanguageIdentifier(std::shared_ptr<const Classifier> classifier);

// Whether a detection names a supported language that may serve as the source of this text:
// reliable, or unreliable on a text of at least minimumUnreliableCandidateLetters letters.
bool usableSourceCandidate(std::string_view text, const Detection& detection);

// A language for providers that need an explicit source, chosen from the letters alone; always
// one of "ja", "ko", "ar", "uk", "ru", "zh", "pt", "fr", "it", "es", "de", "pl", "tr", "en".
std::string FallbackSourceLanguage(std::string_view text);

// The target, unless it equals the source: then the other language of the pair (first when the
// source is second, else second).
std::string NonCollidingTarget(std::string_view source, std::string_view target,
                               std::string_view first, std::string_view second);

// The quick-translation direction for an identified code (empty or "auto" when none): within
// the pair towards its other language, otherwise towards the fallback target.
Direction ChooseDirection(std::string_view identified, std::string_view first,
                          std::string_view second, std::string_view fallback);

}  // namespace quorvanta::language
