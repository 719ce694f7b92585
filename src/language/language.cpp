/*
 * Works out which language a text is in and which languages a quick translation runs between.
 * Detect trims the text, tries the script rules, then the classifier, and turns the outcome into a
 * Detection with a reason. ResolveSource builds on it and keeps "auto" unless
 * usableSourceCandidate accepts the answer. FallbackSourceLanguage works without a classifier and
 * names a language for any text, even an empty one. The only shared data is the constant
 * kSupported table.
 */
#include "language/language.h"

#include <array>

#include "base/format.h"
#include "language/script.h"

namespace quorvanta::language {

namespace {

struct Row {
  std::string_view code;
  std::string_view name;
};

// The length must match the rows: if a row were removed and 15 kept, the array would end in a
// blank row and IsSupported("") would become true.
constexpr std::array<Row, 15> kSupported = {{
    {"auto", "Auto-detect"},
    {"ru", "Russian"},
    {"en", "English"},
    {"de", "German"},
    {"fr", "French"},
    {"es", "Spanish"},
    {"uk", "Ukrainian"},
    {"pl", "Polish"},
    {"it", "Italian"},
    {"pt", "Portuguese"},
    {"tr", "Turkish"},
    {"zh", "Chinese"},
    {"ja", "Japanese"},
    {"ko", "Korean"},
    {"ar", "Arabic"},
}};

Detection Reasoned(std::string_view reason) {
  Detection d;
  d.Reason = reason;
  return d;
}

// The language that a distinctive Latin letter (or an inverted question or exclamation mark)
// points to; empty for any other character.
std::string_view LatinHint(char32_t rune) {
  // Letters that several of the languages share give no hint: in "Łódź" the Ł and ź say "pl" while
  // the ó says nothing. Both cases are listed because runes arrive as they stand in the text.
  switch (rune) {
    case U'\u00C3':
    case U'\u00D5':
    case U'\u00E3':
    case U'\u00F5':
      return "pt";
    case U'\u00CB':
    case U'\u00CF':
    case U'\u00EB':
    case U'\u00EF':
    case U'\u00FF':
    case U'\u0152':
    case U'\u0153':
    case U'\u0178':
      return "fr";
    case U'\u00CC':
    case U'\u00D2':
    case U'\u00EC':
    case U'\u00F2':
      return "it";
    case U'\u00D1':
    case U'\u00F1':
    case U'\u00BF':
    case U'\u00A1':
      return "es";
    case U'\u00DF':
    case U'\u1E9E':
      return "de";
    case U'\u0104':
    case U'\u0105':
    case U'\u0106':
    case U'\u0107':
    case U'\u0118':
    case U'\u0119':
    case U'\u0141':
    case U'\u0142':
    case U'\u0143':
    case U'\u0144':
    case U'\u015A':
    case U'\u015B':
    case U'\u0179':
    case U'\u017A':
    case U'\u017B':
    case U'\u017C':
      return "pl";
    case U'\u011E':
    case U'\u011F':
    case U'\u0130':
    case U'\u0131':
    case U'\u015E':
    case U'\u015F':
      return "tr";
    default:
      return {};
  }
}

// One such letter is enough to turn "ru" into "uk" in FallbackSourceLanguage: "Київ" has the ї.
bool IsUkrainianLetter(char32_t rune) {
  switch (rune) {
    case U'\u0404':
    case U'\u0406':
    case U'\u0407':
    case U'\u0454':
    case U'\u0456':
    case U'\u0457':
    case U'\u0490':
    case U'\u0491':
      return true;
    default:
      return false;
  }
}

}  // namespace

base::Json ToJson(const Language& language) {
  return base::Json{{"code", language.Code}, {"name", language.Name}};
}

std::vector<Language> Supported() {
  std::vector<Language> rows;
  rows.reserve(kSupported.size());
  for (const Row& row : kSupported) {
    rows.push_back(Language{std::string(row.code), std::string(row.name)});
  }
  return rows;
}

bool IsSupported(std::string_view code) {
  for (const Row& row : kSupported) {
    if (row.code == code) {
      return true;
    }
  }
  return false;
}

base::Json ToJson(const Direction& direction) {
  base::Json json{{"source", direction.Source}, {"target", direction.Target}};
  if (!direction.Detected.empty()) {
    json["detectedLanguage"] = direction.Detected;
  }
  return json;
}

LanguageIdentifier::LanguageIdentifier(std::shared_ptr<const Classifier> classifier)
    : classifier_(std::move(classifier)) {}

LanguageIdentifier NewLanguageIdentifier(std::shared_ptr<const Classifier> classifier) {
  return LanguageIdentifier(std::move(classifier));
}

Detection LanguageIdentifier::Detect(std::string_view text) const {
  const std::string_view trimmed = base::TrimSpace(text);
  if (trimmed.empty()) {
    return Reasoned(kReasonEmpty);
  }
  // This comes before the classifier check, so a text that the script rules settle is identified
  // even when there is no classifier.
  if (const std::string_view code = deterministicScriptLanguage(trimmed); !code.empty()) {
    return Detection{std::string(code), 1, true, std::string(kReasonScript)};
  }
  if (!classifier_) {
    return Reasoned(kReasonUnavailable);
  }
  Detection detection;
  try {
    detection = classifier_->Detect(trimmed);
  } catch (...) {
    // A classifier that breaks down leaves the text unidentified rather than failing the caller.
    return Reasoned(kReasonUnavailable);
  }
  // Without a language there is nothing to rely on, so a true Reliable is overruled; the
  // classifier's confidence and any reason of its own stay.
  if (detection.Language.empty()) {
    detection.Reliable = false;
    if (detection.Reason.empty()) {
      detection.Reason = kReasonClassifierUnreliable;
    }
    return detection;
  }
  // "auto" is a row of the table, so IsSupported alone would let it through. Code and confidence
  // are kept but the reason is replaced: {"el", 0.95, true, "classifier"} becomes {"el", 0.95,
  // false, "unsupported"}.
  if (detection.Language == "auto" || !IsSupported(detection.Language)) {
    detection.Reliable = false;
    detection.Reason = kReasonUnsupported;
    return detection;
  }
  if (detection.Reason.empty()) {
    detection.Reason = detection.Reliable ? kReasonClassifier : kReasonClassifierUnreliable;
  }
  return detection;
}

bool usableSourceCandidate(std::string_view text, const Detection& detection) {
  // Detect leaves an unsupported code in Language, so a non-empty value is not yet a usable one.
  if (detection.Language.empty() || detection.Language == "auto" ||
      !IsSupported(detection.Language)) {
    return false;
  }
  // Letters are counted only for an unreliable answer: 19 of them give false, 20 give true.
  return detection.Reliable || CountScripts(text).letters >= minimumUnreliableCandidateLetters;
}

std::pair<std::string, Detection> LanguageIdentifier::ResolveSource(
    std::string_view text, std::string_view requested) const {
  if (requested != "auto") {
    return {std::string(requested), Detection{}};
  }
  Detection detection = Detect(text);
  // The code is copied out before detection is moved into the result; the other order would read a
  // moved-from string.
  std::string source = usableSourceCandidate(text, detection) ? detection.Language : "auto";
  return {std::move(source), std::move(detection)};
}

std::string FallbackSourceLanguage(std::string_view text) {
  bool kana = false;
  bool hangul = false;
  bool arabic = false;
  bool cyrillic = false;
  bool ukrainian = false;
  bool han = false;
  bool latin = false;
  std::string_view candidate;
  bool conflict = false;
  const auto hint = [&](std::string_view language) {
    if (candidate.empty()) {
      candidate = language;
    } else if (candidate != language) {
      // Once set, this stays set: "mañana não" hints at "es" and then "pt", and no later letter
      // can settle it again.
      conflict = true;
    }
  };

  size_t pos = 0;
  while (pos < text.size()) {
    size_t size = 0;
    const char32_t rune = base::DecodeRune(text, pos, &size);
    pos += size;
    // These marks are punctuation, so they are handled before the switch on letters. latin must be
    // set as well, because the final check asks for it: "¡" alone gives "es".
    if (rune == U'\u00BF' || rune == U'\u00A1') {
      latin = true;
      hint(LatinHint(rune));
      continue;
    }
    switch (ClassifyLetter(rune)) {
      case LetterScript::kKana:
        kana = true;
        break;
      case LetterScript::kHangul:
        hangul = true;
        break;
      case LetterScript::kArabic:
        arabic = true;
        break;
      case LetterScript::kCyrillic:
        cyrillic = true;
        ukrainian = ukrainian || IsUkrainianLetter(rune);
        break;
      case LetterScript::kHan:
        han = true;
        break;
      case LetterScript::kLatin:
        latin = true;
        if (const std::string_view language = LatinHint(rune); !language.empty()) {
          hint(language);
        }
        break;
      case LetterScript::kOther:
      case LetterScript::kNone:
        break;
    }
  }

  // Presence decides, not amount: one kana letter outweighs any number of Cyrillic ones. Kana must
  // be tested before Han, since Japanese mixes the two and would otherwise come out as "zh".
  if (kana) {
    return "ja";
  }
  if (hangul) {
    return "ko";
  }
  if (arabic) {
    return "ar";
  }
  if (cyrillic) {
    return ukrainian ? "uk" : "ru";
  }
  if (han) {
    return "zh";
  }
  if (latin && !candidate.empty() && !conflict) {
    return std::string(candidate);
  }
  return "en";
}

std::string NonCollidingTarget(std::string_view source, std::string_view target,
                               std::string_view first, std::string_view second) {
  // The pair matters only on a collision. With "ru" and "en" as the pair, "de" to "de" gets the
  // target "en", and "en" to "en" gets "ru". The two must differ, or the result can still equal
  // the source.
  if (target != source) {
    return std::string(target);
  }
  return std::string(source == second ? first : second);
}

Direction ChooseDirection(std::string_view identified, std::string_view first,
                          std::string_view second, std::string_view fallback) {
  // Mapping "auto" to empty gives both forms of "not identified" one path. The emptiness tests
  // below keep such a candidate from matching an empty pair member.
  const std::string_view candidate = identified == "auto" ? std::string_view() : identified;
  if (!candidate.empty() && candidate == first) {
    return Direction{std::string(first), std::string(second), std::string(candidate)};
  }
  if (!candidate.empty() && candidate == second) {
    return Direction{std::string(second), std::string(first), std::string(candidate)};
  }
  if (candidate.empty()) {
    return Direction{"auto", std::string(fallback), ""};
  }
  return Direction{std::string(candidate), std::string(fallback), std::string(candidate)};
}

}  // namespace quorvanta::language
