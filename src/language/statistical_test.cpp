#include "language/statistical.h"

#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "base/format.h"

namespace quorvanta::language {
namespace {

const StatisticalClassifier& Classifier() {
  static const StatisticalClassifier classifier = [] {
    auto made = NewStatisticalClassifier();
    if (!made.ok()) {
      ADD_FAILURE() << made.error().Message();
      return StatisticalClassifier();
    }
    return std::move(made).value();
  }();
  return classifier;
}

struct Labelled {
  std::string code;
  std::string text;
};

std::vector<Labelled> ShortTexts() {
  std::ifstream in(std::string(QV_LANGUAGE_TESTDATA) + "/short_texts.tsv");
  EXPECT_TRUE(in.good());
  std::vector<Labelled> texts;
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty() || line[0] == '#') {
      continue;
    }
    const size_t tab = line.find('\t');
    EXPECT_NE(tab, std::string::npos) << line;
    texts.push_back({line.substr(0, tab), line.substr(tab + 1)});
  }
  return texts;
}

TEST(StatisticalClassifier, CoversEverySupportedLanguage) {
  ASSERT_TRUE(NewStatisticalClassifier().ok());

  std::vector<IdentifierLanguage> missing_korean;
  for (const IdentifierLanguage& row : DefaultIdentifierLanguages()) {
    if (row.Code != "ko") {
      missing_korean.push_back(row);
    }
  }
  auto made = NewStatisticalClassifierWith(missing_korean);
  ASSERT_FALSE(made.ok());
  EXPECT_EQ(made.error().Message(),
            R"(language "ko" has no counterpart in the language identifier)");

  std::vector<IdentifierLanguage> unknown(DefaultIdentifierLanguages().begin(),
                                          DefaultIdentifierLanguages().end());
  unknown[1].Name = "no-such-language";
  made = NewStatisticalClassifierWith(unknown);
  ASSERT_FALSE(made.ok());
  EXPECT_EQ(made.error().Message(),
            base::Error::Format("language {} has no counterpart in the language identifier",
                                base::Quote(unknown[1].Code))
                .Message());
}

TEST(StatisticalClassifier, AnswersOnlyWithSupportedLanguages) {
  struct Case {
    const char* name;
    std::string text;
    std::string want;
    std::string reason;
  };
  const Case cases[] = {
      {"English", "The meeting was moved to Friday afternoon", "en", "classifier"},
      {"Russian", "Вчера вечером мы долго гуляли по набережной", "ru", "classifier"},
      {"Greek is not supported", "Καλημέρα, τι κάνεις σήμερα; Όλα καλά;", "", "unsupported"},
      {"Dutch is not supported", "Goedemorgen, hoe gaat het vandaag met je?", "", "unsupported"},
      {"Hebrew is not supported", "שלום עולם, מה שלומך היום?", "", "unsupported"},
      {"no letters", "12345 + 678 = ?", "", "unsupported"},
      // Traditional Chinese counts as Chinese, and Han text is never certain.
      {"Traditional Chinese", "請再按一次按鈕，然後等待系統完成設定", "zh",
       "classifier_unreliable"},
      {"Han without kana", "非常感谢", "zh", "classifier_unreliable"},
      {"blank", " \n\t ", "", "empty"},
  };
  for (const Case& c : cases) {
    const Detection d = Classifier().Detect(c.text);
    EXPECT_EQ(d.Language, c.want) << c.name;
    EXPECT_EQ(d.Reason, c.reason) << c.name;
    EXPECT_EQ(d.Reliable, c.reason == "classifier") << c.name;
    EXPECT_GE(d.Confidence, 0) << c.name;
    EXPECT_LE(d.Confidence, 1) << c.name;
  }
}

TEST(StatisticalClassifier, UnconfiguredIsUnavailable) {
  const StatisticalClassifier unconfigured;
  EXPECT_EQ(unconfigured.Detect("Hello world"), (Detection{"", 0, false, "unavailable"}));
  EXPECT_EQ(unconfigured.Detect("  "), (Detection{"", 0, false, "empty"}));
}

TEST(StatisticalClassifier, ToleratesInvalidUTF8) {
  const Detection d = Classifier().Detect("Where is the nearest \xff\xfe pharmacy?");
  EXPECT_EQ(d.Language, "en");
}

// Answers above 0.8 are the ones called reliable, so they must almost never be wrong on the
// kind of short text users select; and most texts should still get such an answer. A text
// taken for a language outside the table names none and is no answer here.
TEST(StatisticalClassifier, ConfidenceAboveReliabilityThresholdIsRightOnShortTexts) {
  const std::vector<Labelled> texts = ShortTexts();
  ASSERT_GE(texts.size(), 14U * 30U);
  std::map<std::string, int> per_language;
  int confident = 0;
  int right = 0;
  std::string wrong;
  for (const Labelled& t : texts) {
    ++per_language[t.code];
    const Detection d = Classifier().Detect(t.text);
    if (d.Language.empty() || d.Confidence <= 0.8) {
      continue;
    }
    ++confident;
    if (d.Language == t.code) {
      ++right;
    } else {
      wrong += fmt::format("\n  {} {} -> {} ({})", t.code, t.text, d.Language, d.Confidence);
    }
  }
  EXPECT_EQ(per_language.size(), 14U);
  for (const auto& [code, count] : per_language) {
    EXPECT_GE(count, 30) << code;
  }
  ASSERT_GT(confident, 0);
  EXPECT_GE(right, 0.98 * confident) << right << " of " << confident << " right:" << wrong;
  EXPECT_GE(confident, 0.6 * static_cast<double>(texts.size()));
}

TEST(CalibratedConfidence, GrowsWithScoreAndLengthUpToTheShare) {
  EXPECT_DOUBLE_EQ(CalibratedConfidence(95, 1000, 1000, 40), 0.95);
  EXPECT_DOUBLE_EQ(CalibratedConfidence(95, 500, 1000, 10), 0.475);
  EXPECT_LT(CalibratedConfidence(90, 1000, 1000, 3), CalibratedConfidence(90, 1000, 1000, 6));
  EXPECT_EQ(CalibratedConfidence(0, 1000, 1000, 10), 0);
  EXPECT_EQ(CalibratedConfidence(90, 1000, 1000, 0), 0);
  EXPECT_EQ(CalibratedConfidence(90, 0, 1000, 10), 0);
}

TEST(StatisticalClassifier, ChineseIsUsedAsSourceOnlyFromTwentyLetters) {
  const LanguageIdentifier identifier(std::make_shared<StatisticalClassifier>(Classifier()));
  const std::string short_text = "我们在车站见面吧";
  const std::string long_text = "我们明天早上八点在火车站门口见面，然后一起坐车去看望老朋友";

  const auto [short_source, short_detection] = identifier.ResolveSource(short_text, "auto");
  EXPECT_EQ(short_detection.Language, "zh");
  EXPECT_FALSE(short_detection.Reliable);
  EXPECT_EQ(short_source, "auto");

  const auto [long_source, long_detection] = identifier.ResolveSource(long_text, "auto");
  EXPECT_EQ(long_detection.Language, "zh");
  EXPECT_FALSE(long_detection.Reliable);
  EXPECT_EQ(long_source, "zh");
}

}  // namespace
}  // namespace quorvanta::language
