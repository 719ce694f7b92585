/*
 * Checks the language table, the identifier and the direction helpers, mostly through tables of
 * cases that print their name or input on failure. FakeClassifier stands behind
 * LanguageIdentifier: it returns a set answer or throws, and counts its calls, so a test can tell
 * whether the script rules or the classifier decided. Reasons and JSON are compared as exact text,
 * so changing those strings in the code means changing them here.
 */
#include "language/language.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <stdexcept>
#include <string>

namespace quorvanta::language {
namespace {

// A classifier that answers with a fixed detection and records what it was asked.
class FakeClassifier final : public Classifier {
 public:
  explicit FakeClassifier(Detection answer, bool fail = false)
      : answer_(std::move(answer)), fail_(fail) {}

  Detection Detect(std::string_view text) const override {
    // The call is recorded before the throw, so a failing classifier still counts as asked. The
    // text is copied because the view need not outlive the call.
    ++calls_;
    last_text_ = std::string(text);
    if (fail_) {
      throw std::runtime_error("identifier broke down");
    }
    return answer_;
  }

  int calls() const { return calls_; }
  const std::string& last_text() const { return last_text_; }

 private:
  Detection answer_;
  bool fail_;
  // Detect is const, so what it records has to be mutable.
  mutable std::atomic<int> calls_{0};
  mutable std::string last_text_;
};

TEST(Supported, HoldsTheFifteenRowsInOrder) {
  const std::vector<Language> want = {
      {"auto", "Auto-detect"}, {"ru", "Russian"},    {"en", "English"},   {"de", "German"},
      {"fr", "French"},        {"es", "Spanish"},    {"uk", "Ukrainian"}, {"pl", "Polish"},
      {"it", "Italian"},       {"pt", "Portuguese"}, {"tr", "Turkish"},   {"zh", "Chinese"},
      {"ja", "Japanese"},      {"ko", "Korean"},     {"ar", "Arabic"},
  };
  std::vector<Language> rows = Supported();
  EXPECT_EQ(rows, want);
  // Changing and then clearing the returned rows must leave the table as it was, which the second
  // call to Supported checks.
  rows[1].Name = "changed";
  rows.clear();
  EXPECT_EQ(Supported(), want);

  for (const Language& row : want) {
    EXPECT_TRUE(IsSupported(row.Code)) << row.Code;
  }
  // Codes match byte for byte, so another case, a longer tag, a trailing space and the empty
  // string are all refused. "el" is well formed but has no row.
  for (const char* code : {"", "AUTO", "EN", "el", "zh-Hant", "en "}) {
    EXPECT_FALSE(IsSupported(code)) << code;
  }
  // Counting from "auto" at 0, index 12 is "ja". Comparing the written text also fixes the order
  // of the keys.
  EXPECT_EQ(base::Write(ToJson(want[12])), R"({"code":"ja","name":"Japanese"})");
}

// Pairs what the classifier says with what Detect makes of it. In the first two rows the fake
// holds a reliable "en", so an unwanted call would show in the count, and using its answer would
// show in the result.
TEST(LanguageIdentifier, TurnsEveryOutcomeIntoADetectionWithAReason) {
  struct Case {
    const char* name;
    std::string text;
    Detection answer;  // what the classifier says
    Detection want;
    bool asks_classifier;
  };
  const Case cases[] = {
      {"blank text", " \t\n ", {"en", 0.9, true, ""}, {"", 0, false, "empty"}, false},
      {"script rules decide",
       "  こんにちは  ",
       {"en", 0.9, true, ""},
       {"ja", 1, true, "script"},
       false},
      {"reliable answer",
       "Hello there",
       {"en", 0.93, true, ""},
       {"en", 0.93, true, "classifier"},
       true},
      {"unreliable answer",
       "Hello",
       {"en", 0.4, false, ""},
       {"en", 0.4, false, "classifier_unreliable"},
       true},
      {"own reason is kept",
       "Hello",
       {"en", 0.4, false, "custom"},
       {"en", 0.4, false, "custom"},
       true},
      {"no language without a reason",
       "Hmm",
       {"", 0.3, true, ""},
       {"", 0.3, false, "classifier_unreliable"},
       true},
      {"no language with a reason",
       "Hmm",
       {"", 0.3, false, "unsupported"},
       {"", 0.3, false, "unsupported"},
       true},
      {"language outside the table",
       "Καλημέρα",
       {"el", 0.95, true, "classifier"},
       {"el", 0.95, false, "unsupported"},
       true},
      {"auto is no answer",
       "Hello",
       {"auto", 0.95, true, ""},
       {"auto", 0.95, false, "unsupported"},
       true},
  };
  for (const Case& c : cases) {
    // A new fake for each case starts the count at 0. The test keeps its own shared pointer so
    // that it can read the count after Detect.
    auto classifier = std::make_shared<FakeClassifier>(c.answer);
    const LanguageIdentifier identifier = NewLanguageIdentifier(classifier);
    // Exact comparison of the confidences works because Detect passes the classifier's number on
    // without arithmetic.
    EXPECT_EQ(identifier.Detect(c.text), c.want) << c.name;
    EXPECT_EQ(classifier->calls(), c.asks_classifier ? 1 : 0) << c.name;
  }
}

TEST(LanguageIdentifier, AsksTheClassifierWithTheTrimmedText) {
  auto classifier = std::make_shared<FakeClassifier>(Detection{"en", 0.9, true, ""});
  (void)LanguageIdentifier(classifier).Detect("\n  Hello world \t");
  // Only the ends are trimmed; the space between the words stays.
  EXPECT_EQ(classifier->last_text(), "Hello world");
}

TEST(LanguageIdentifier, IsUnavailableWithoutAClassifierOrWhenItFails) {
  const Detection unavailable{"", 0, false, "unavailable"};
  EXPECT_EQ(LanguageIdentifier(nullptr).Detect("Hello world"), unavailable);

  // The fake holds a reliable "en" that must not come through when it throws. The count of 1 shows
  // that Detect asks once and does not retry.
  auto failing = std::make_shared<FakeClassifier>(Detection{"en", 1, true, ""}, true);
  EXPECT_EQ(LanguageIdentifier(failing).Detect("Hello world"), unavailable);
  EXPECT_EQ(failing->calls(), 1);

  // The script rules need no classifier.
  EXPECT_EQ(LanguageIdentifier(nullptr).Detect("안녕하세요"), (Detection{"ko", 1, true, "script"}));
}

TEST(ResolveSource, ReturnsAnExplicitSourceUnchangedWithoutIdentifying) {
  auto classifier = std::make_shared<FakeClassifier>(Detection{"de", 0.99, true, ""});
  const LanguageIdentifier identifier(classifier);
  // Only the exact text "auto" asks for identification, so "AUTO", "Auto" and even "" pass through
  // as explicit sources without a check against the table.
  for (const char* requested : {"en", "AUTO", "Auto", ""}) {
    const auto [source, detection] = identifier.ResolveSource("Guten Morgen", requested);
    EXPECT_EQ(source, requested);
    EXPECT_EQ(detection, Detection{});
  }
  EXPECT_EQ(classifier->calls(), 0);
}

// The letter limit applies to unreliable answers only: the six letters of "Привет" are enough for
// a reliable one, while a reliable "el" is turned down at any length because it has no row in the
// table.
TEST(ResolveSource, UsesAnUnreliableAnswerOnlyOnTextsOfTwentyLetters) {
  struct Case {
    const char* name;
    std::string text;
    Detection answer;
    std::string want;
  };
  const Case cases[] = {
      // 19 and 20 letters; digits, spaces and punctuation do not count.
      {"19 letters", "Мы живём в городе у моря", {"ru", 0.6, false, ""}, "auto"},
      {"20 letters", "Мы живём в городах у моря", {"ru", 0.6, false, ""}, "ru"},
      {"19 letters and digits", "Мы живём в 1000 городе у моря!", {"ru", 0.6, false, ""}, "auto"},
      {"reliable and short", "Привет", {"ru", 0.9, true, ""}, "ru"},
      {"unsupported and long", "Καλημέρα σας, τι κάνετε σήμερα;", {"el", 0.99, true, ""}, "auto"},
      {"no language", "Hmmmmmmmmmmmmmmmmmmmmmmmm", {"", 0, false, ""}, "auto"},
      {"script rules", "ありがとう", {"en", 0.9, true, ""}, "ja"},
      {"blank", "   ", {"en", 0.9, true, ""}, "auto"},
  };
  for (const Case& c : cases) {
    const LanguageIdentifier identifier(std::make_shared<FakeClassifier>(c.answer));
    const auto [source, detection] = identifier.ResolveSource(c.text, "auto");
    EXPECT_EQ(source, c.want) << c.name;
    // The Detection comes back even when the source stays "auto". The fake repeats its answer, so
    // a second Detect gives a fair value to compare with.
    EXPECT_EQ(detection, identifier.Detect(c.text)) << c.name;
  }
}

TEST(FallbackSourceLanguage, NamesALanguageFromTheLettersAlone) {
  struct Case {
    const char* name;
    std::string text;
    std::string want;
  };
  // Several hints are fine while they agree: ë and œ in "Noël cœur" both say "fr". In "Ağaç" the ğ
  // decides alone, since ç gives no hint. Greek letters set none of the script flags, so they end
  // at "en" just as digits do.
  const Case cases[] = {
      {"Spanish letter", "mañana", "es"},
      {"Spanish and Portuguese letters conflict", "mañana não", "en"},
      {"inverted question mark", "¿Donde esta?", "es"},
      {"inverted exclamation mark alone", "¡", "es"},
      {"inverted mark and a Spanish letter agree", "¡Año nuevo!", "es"},
      {"Portuguese", "São Paulo", "pt"},
      {"French", "Noël cœur", "fr"},
      {"Italian", "città però", "it"},
      {"German", "Straße", "de"},
      {"Polish", "Łódź", "pl"},
      {"Turkish", "Ağaç", "tr"},
      {"plain Latin", "Hello world", "en"},
      {"Ukrainian letter", "Київ", "uk"},
      {"Ukrainian capital letter", "Ґанок", "uk"},
      {"Russian", "Москва", "ru"},
      {"Cyrillic beats Latin hints", "Москва ñ", "ru"},
      {"kana beats Cyrillic", "Москва ありがとう", "ja"},
      {"Hangul", "서울", "ko"},
      {"Arabic", "مرحبا", "ar"},
      {"Han", "北京", "zh"},
      {"digits only", "12345", "en"},
      {"Greek", "Καλημέρα", "en"},
      {"empty", "", "en"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(FallbackSourceLanguage(c.text), c.want) << c.name;
  }
}

TEST(NonCollidingTarget, PicksTheOtherPairLanguageOnlyWhenTargetEqualsSource) {
  struct Case {
    const char* source;
    const char* target;
    const char* want;
  };
  // The pair is "ru" first and "en" second. The source "auto" differs from every real code, so the
  // target "en" is kept there.
  const Case cases[] = {
      {"en", "en", "ru"}, {"de", "de", "en"},   {"ru", "ru", "en"},
      {"en", "de", "de"}, {"auto", "en", "en"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(NonCollidingTarget(c.source, c.target, "ru", "en"), c.want)
        << c.source << " -> " << c.target;
  }
}

TEST(ChooseDirection, TranslatesWithinThePairOrTowardsTheFallback) {
  struct Case {
    const char* identified;
    Direction want;
  };
  // The pair is "ru" and "en" with "de" as the fallback. The empty code and "auto" must give the
  // same direction, with nothing in Detected.
  const Case cases[] = {
      {"ru", {"ru", "en", "ru"}},
      {"en", {"en", "ru", "en"}},
      {"", {"auto", "de", ""}},
      {"auto", {"auto", "de", ""}},
      {"fr", {"fr", "de", "fr"}},
      // Outside the pair and equal to the fallback: source and target are the same code.
      {"de", {"de", "de", "de"}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ChooseDirection(c.identified, "ru", "en", "de"), c.want) << c.identified;
  }
}

TEST(Direction, LeavesAnEmptyDetectedLanguageOutOfItsJson) {
  // Comparing the written text checks the key order too, and that an empty Detected leaves no key
  // behind rather than an empty value.
  EXPECT_EQ(base::Write(ToJson(Direction{"ru", "en", "ru"})),
            R"({"source":"ru","target":"en","detectedLanguage":"ru"})");
  EXPECT_EQ(base::Write(ToJson(Direction{"auto", "en", ""})), R"({"source":"auto","target":"en"})");
}

}  // namespace
}  // namespace quorvanta::language
