/*
 * Runs the statistical classifier over the embedded data, and over incomplete or broken data, and
 * checks its languages, reasons, confidence and reliability. Most tests share the instance from
 * Classifier(); those about construction or the word weight build their own. One test measures the
 * share of right answers on the evaluation set, and the last goes through LanguageIdentifier to
 * see what becomes of an unreliable answer. The expected answers depend on the embedded data and
 * on kWordWeight and kReliableMargin, so a change to any of these can move them.
 */
#include "language/statistical.h"

#include <gtest/gtest.h>

#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "base/format.h"
#include "language/script.h"
#include "language/testing/database.h"

namespace quorvanta::language {
namespace {

// Built on first use and then kept, so the embedded data is parsed once for all the tests that
// share it.
const StatisticalClassifier& Classifier() {
  static const StatisticalClassifier classifier = [] {
    auto made = NewStatisticalClassifier();
    if (!made.ok()) {
      // ASSERT macros need a function returning void, so the failure is recorded by hand. The
      // unconfigured classifier returned instead answers "unavailable", which lets later tests
      // fail in their own checks.
      ADD_FAILURE() << made.error().Message();
      return StatisticalClassifier();
    }
    return std::move(made).value();
  }();
  return classifier;
}

// One line of the evaluation set without its source package; code is the language the text is
// known to be in.
struct Labelled {
  std::string half;
  std::string code;
  std::string text;
};

// The evaluation set: half, language, source package, text.
std::vector<Labelled> EvaluationSet() {
  std::ifstream in(std::string(QV_LANGUAGE_TESTDATA) + "/evaluation.tsv");
  // Reading goes on after a failure here and yields an empty list, which the minimum number of
  // texts in the calibration test then rejects.
  EXPECT_TRUE(in.good());
  std::vector<Labelled> texts;
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty() || line[0] == '#') {
      continue;
    }
    // The three tabs bound the fields. In "calibration", "de", "pkg", "Datei" they stand at 11, 14
    // and 18, so the code is two bytes from 12 and the text starts at 19. The third field is
    // skipped, and the text may itself contain tabs.
    const size_t a = line.find('\t');
    const size_t b = line.find('\t', a + 1);
    const size_t c = line.find('\t', b + 1);
    EXPECT_NE(c, std::string::npos) << line;
    texts.push_back({line.substr(0, a), line.substr(a + 1, b - a - 1), line.substr(c + 1)});
  }
  return texts;
}

TEST(StatisticalClassifier, NeedsDataCoveringEverySupportedLanguage) {
  ASSERT_TRUE(NewStatisticalClassifier().ok());

  // Leaves out exactly one required language, so the error can name no other. The same list serves
  // for an incomplete database and then for incomplete word statistics.
  std::vector<std::string> codes;
  for (const Language& row : Supported()) {
    if (row.Code != "auto" && row.Code != "ko") {
      codes.push_back(row.Code);
    }
  }
  auto made = NewStatisticalClassifierFrom(testing::DatabaseFile(codes, {{" the ", {{1, 90}}}}),
                                           WordModel::Embedded());
  ASSERT_FALSE(made.ok());
  EXPECT_EQ(made.error().Message(),
            R"(language "ko" has no counterpart in the language identifier)");

  // The embedded database covers "ko", so this error can come only from the check of the word
  // statistics.
  made = NewStatisticalClassifierFrom(NgramDatabase::Embedded(),
                                      testing::WordsFile(codes, {{"the", {{1, 90}}}}));
  ASSERT_FALSE(made.ok());
  EXPECT_EQ(made.error().Message(),
            R"(language "ko" has no counterpart in the language identifier)");

  // The database is parsed first, so its error is returned before the word statistics are looked
  // at.
  made = NewStatisticalClassifierFrom("not a database", WordModel::Embedded());
  ASSERT_FALSE(made.ok());
  EXPECT_EQ(made.error().Message(), "read the n-gram database: not an n-gram database");

  made = NewStatisticalClassifierFrom(NgramDatabase::Embedded(), "not word statistics");
  ASSERT_FALSE(made.ok());
  EXPECT_EQ(made.error().Message(), "read the word statistics: not a word statistics file");
}

TEST(StatisticalClassifier, AnswersWithASupportedLanguageOrAReason) {
  struct Case {
    const char* name;
    std::string text;
    std::string want;  // empty: any supported language
    std::string reason;
  };
  // An empty reason accepts either of the two classifier reasons, for texts where the language is
  // certain to be found but its margin is not fixed.
  const Case cases[] = {
      {"English", "The meeting was moved to Friday afternoon", "en", "classifier"},
      {"Russian", "Вчера вечером мы долго гуляли по набережной", "ru", "classifier"},
      {"Turkish", "Dosya bulunamadı, lütfen tekrar deneyin", "tr", "classifier"},
      {"Ukrainian by its letters", "Київ", "uk", ""},
      {"Portuguese by its letters", "Não", "pt", ""},
      // Every supported language is scored, so a text of another language still gets the
      // nearest of them.
      {"Dutch", "Goedemorgen, hoe gaat het vandaag met je?", "", ""},
      // Scripts the supported languages are not written in give nothing to score.
      {"Greek", "Καλημέρα, τι κάνεις σήμερα; Όλα καλά;", "", "unsupported"},
      {"Hebrew", "שלום עולם, מה שלומך היום?", "", "unsupported"},
      {"no letters", "12345 + 678 = ?", "", "unsupported"},
      // Letters that no supported alphabet has rule every language out.
      {"Danish", "Smørrebrød og rødgrød med fløde", "", "unsupported"},
      // Traditional Chinese counts as Chinese, and Han text is never certain.
      {"Traditional Chinese", "請再按一次按鈕，然後等待系統完成設定", "zh",
       "classifier_unreliable"},
      {"Han without kana", "非常感谢", "zh", "classifier_unreliable"},
      {"blank", " \n\t ", "", "empty"},
  };
  for (const Case& c : cases) {
    const Detection d = Classifier().Detect(c.text);
    // Without an answer the whole Detection is fixed: no language, confidence 0, not reliable. The
    // checks below need a language, so they are skipped.
    if (c.reason == "unsupported" || c.reason == "empty") {
      EXPECT_EQ(d, (Detection{"", 0, false, c.reason})) << c.name;
      continue;
    }
    EXPECT_TRUE(IsSupported(d.Language) && d.Language != "auto") << c.name << ": " << d.Language;
    if (!c.want.empty()) {
      EXPECT_EQ(d.Language, c.want) << c.name;
    }
    if (!c.reason.empty()) {
      EXPECT_EQ(d.Reason, c.reason) << c.name;
    } else {
      EXPECT_TRUE(d.Reason == "classifier" || d.Reason == "classifier_unreliable") << c.name;
    }
    // Detect derives the reason from the flag, so the two must agree even where the case leaves
    // the reason open.
    EXPECT_EQ(d.Reliable, d.Reason == "classifier") << c.name;
    EXPECT_GE(d.Confidence, 0) << c.name;
    EXPECT_LE(d.Confidence, 1) << c.name;
  }
}

// Where the n-grams would pick a language whose alphabet lacks one of the text's letters, the
// alphabet wins.
TEST(StatisticalClassifier, NeverAnswersALanguageTheAlphabetRulesOut) {
  struct Case {
    std::string text;
    std::string not_this;
  };
  // The second value is a language whose alphabet lacks a letter of the text, such as the "ñ" of
  // "año" for Portuguese or the "ы" of "Выход" for Ukrainian.
  const Case cases[] = {
      {"Instalação concluída", "es"},  {"Configuración del año", "pt"},
      {"Perfil do usuário não", "es"}, {"Ініціалізація", "ru"},
      {"Выход из системы", "uk"},      {"Bağlantı kuruldu", "es"},
  };
  for (const Case& c : cases) {
    const Detection d = Classifier().Detect(c.text);
    EXPECT_NE(d.Language, c.not_this) << c.text;
    // Goes beyond the language named in the case: whatever the answer is, the alphabet must allow
    // it.
    EXPECT_EQ(RuledOutByAlphabet(c.text) & AlphabetBit(d.Language), 0U) << c.text;
  }
}

// German writes the accents of its French loanwords.
TEST(StatisticalClassifier, LoanwordAccentsKeepTheirLanguage) {
  EXPECT_EQ(Classifier().Detect("Das Café ist heute leider geschlossen").Language, "de");
  // English is given the same latitude for "é".
  EXPECT_EQ(Classifier().Detect("The café was closed for the holidays").Language, "en");
}

// A language the alphabet rules out still counts as a rival: an answer forced against the
// n-grams is never reliable.
TEST(StatisticalClassifier, AnAnswerForcedByTheAlphabetIsUnreliable) {
  const std::string text = "Der Señor wartet vor der Tür auf seinen Freund";
  // The premise of the test: "ñ" must rule German out, or the answer below would not be a forced
  // one.
  ASSERT_NE(RuledOutByAlphabet(text) & AlphabetBit("de"), 0U);
  const Detection d = Classifier().Detect(text);
  EXPECT_NE(d.Language, "de");
  EXPECT_FALSE(d.Reliable);
  // With confidence margin / (margin + 16.75), staying under 0.1 means a margin below about 1.86.
  // When German scores higher than the answer, the margin is negative and the confidence 0.
  EXPECT_LT(d.Confidence, 0.1);
}

// Single interface words that the n-grams alone misread: the word statistics know them.
TEST(StatisticalClassifier, KnownWordsDecideWhereTheNgramsAloneMisread) {
  // A word weight of 0 removes the word likelihoods from the scores. Known words still count as
  // evidence, so an answer is still possible.
  auto made = NewStatisticalClassifierFrom(NgramDatabase::Embedded(), WordModel::Embedded(), 0);
  ASSERT_TRUE(made.ok()) << made.error().Message();
  const StatisticalClassifier ngrams_alone = std::move(made).value();
  struct Case {
    std::string text;
    std::string code;
  };
  const Case cases[] = {
      {"Помилка", "uk"}, {"Гаразд", "uk"},   {"Вставити", "uk"},
      {"Справка", "ru"}, {"Загрузка", "ru"}, {"Pegar", "es"},
  };
  for (const Case& c : cases) {
    // Each word must be misread without the word statistics, or it would not show that they make
    // the difference.
    EXPECT_NE(ngrams_alone.Detect(c.text).Language, c.code) << c.text;
    EXPECT_EQ(Classifier().Detect(c.text).Language, c.code) << c.text;
  }
}

TEST(StatisticalClassifier, ToleratesInvalidUTF8) {
  // The space after the second escape matters: a hexadecimal escape runs on through any hex digits
  // that follow it.
  const Detection d = Classifier().Detect("Where is the nearest \xff\xfe pharmacy?");
  EXPECT_EQ(d.Language, "en");
}

TEST(StatisticalClassifier, LongTextsAreReliable) {
  const std::string sentence =
      "Вчера вечером мы долго гуляли по набережной, разговаривали о работе и планах. ";
  std::string text;
  // Grows the text to at least 131072 characters, far beyond the 16 KiB that Identify reads, so
  // the answer comes from a prefix cut at a character boundary.
  for (size_t runes = 0; runes < 131072; runes += base::RuneCount(sentence)) {
    text += sentence;
  }
  const Detection d = Classifier().Detect(text);
  // Putting the detection's own confidence into the expected value leaves it open while the other
  // fields are compared exactly.
  EXPECT_EQ(d, (Detection{"ru", d.Confidence, true, "classifier"}));
}

TEST(ConfidenceFromMargin, IsPointEightAtTheCalibratedMargin) {
  EXPECT_EQ(ConfidenceFromMargin(0), 0);
  EXPECT_EQ(ConfidenceFromMargin(-5), 0);
  // At the margin of 67 the formula gives 67 / (67 + 16.75) = 0.8. One unit more gives about 0.802
  // and one less about 0.798, on either side of the limit that Detect applies.
  EXPECT_DOUBLE_EQ(ConfidenceFromMargin(kReliableMargin), 0.8);
  EXPECT_GT(ConfidenceFromMargin(kReliableMargin + 1), 0.8);
  EXPECT_LT(ConfidenceFromMargin(kReliableMargin - 1), 0.8);
  double previous = 0;
  // Doubles the margin from 1 to 524288 to check that confidence keeps rising and stays below 1.
  for (double margin = 1; margin < 1e6; margin *= 2) {
    const double confidence = ConfidenceFromMargin(margin);
    EXPECT_GT(confidence, previous) << margin;
    EXPECT_LT(confidence, 1) << margin;
    previous = confidence;
  }
}

// The promise of the calibration: on the half it was calibrated on, at least 99 % of the
// classifier's reliable answers are right, and most answers are reliable.
TEST(StatisticalClassifier, ReliableAnswersAreRightOnTheCalibrationHalf) {
  int answered = 0;
  int reliable = 0;
  int right = 0;
  std::string wrong;
  for (const Labelled& t : EvaluationSet()) {
    // Texts that the script rules already decide are skipped, so the rates describe only those
    // where the script leaves the language open.
    if (t.half != "calibration" || !deterministicScriptLanguage(t.text).empty()) {
      continue;
    }
    // Counts each text put to the classifier, including those that get no language.
    ++answered;
    const Detection d = Classifier().Detect(t.text);
    if (!d.Reliable) {
      continue;
    }
    ++reliable;
    if (d.Language == t.code) {
      ++right;
    } else {
      // Collects the wrong reliable answers so that a failure lists them with their confidence.
      wrong += fmt::format("\n  {} {} -> {} ({:.3f})", t.code, t.text, d.Language, d.Confidence);
    }
  }
  // Guards the two rates below, which would hold trivially with no texts: 0 >= 0.
  ASSERT_GT(answered, 2000);
  // Of 2000 reliable answers, at most 20 may be wrong.
  EXPECT_GE(right, 0.99 * reliable) << right << " of " << reliable << " right:" << wrong;
  // Without this lower bound, a classifier that calls almost nothing reliable would pass the check
  // above.
  EXPECT_GE(reliable, 0.7 * answered) << reliable << " of " << answered;
}

TEST(StatisticalClassifier, ChineseIsUsedAsSourceOnlyFromTwentyLetters) {
  // The identifier gets a copy of the shared classifier, which is cheap because copies share the
  // parsed data through shared pointers.
  const LanguageIdentifier identifier(std::make_shared<StatisticalClassifier>(Classifier()));
  // Eight letters here and 28 in the next text, on either side of the limit.
  const std::string short_text = "我们在车站见面吧";
  const std::string long_text = "我们明天早上八点在火车站门口见面，然后一起坐车去看望老朋友";

  const auto [short_source, short_detection] = identifier.ResolveSource(short_text, "auto");
  EXPECT_EQ(short_detection.Language, "zh");
  // Mostly Han text is unreliable at any length, so length alone makes the difference between the
  // two sources.
  EXPECT_FALSE(short_detection.Reliable);
  EXPECT_EQ(short_source, "auto");

  const auto [long_source, long_detection] = identifier.ResolveSource(long_text, "auto");
  EXPECT_EQ(long_detection.Language, "zh");
  EXPECT_FALSE(long_detection.Reliable);
  // The long text becomes the source although its detection is still marked unreliable.
  EXPECT_EQ(long_source, "zh");
}

}  // namespace
}  // namespace quorvanta::language
