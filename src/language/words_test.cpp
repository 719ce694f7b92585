/*
 * Checks the word model on small files built in memory and on the statistics compiled into the
 * program. The built files let the expected likelihoods be worked out by hand and let one defect
 * at a time be put into otherwise valid bytes. The embedded data is checked through its language
 * order, its size and the language that scores highest for some typical words.
 */
#include "language/words.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include "language/testing/database.h"

namespace quorvanta::language {
namespace {

// Score adds to what it is given and covers only as many languages as the shortest span, so both
// vectors start at zero with one element per language.
std::vector<double> Scores(const WordModel& model, const std::vector<std::string>& words,
                           std::vector<int>* shown = nullptr) {
  std::vector<double> scores(model.Languages().size(), 0);
  std::vector<int> counted(model.Languages().size(), 0);
  model.Score(words, scores, counted);
  if (shown != nullptr) {
    *shown = counted;
  }
  return scores;
}

// A known word adds log((count + smoothing) / (total + smoothing * words)) for each language,
// the count being 0 where the language's texts never showed it; unknown words add nothing.
TEST(WordModel, ScoresKnownWordsWithSmoothedLikelihoods) {
  // "haus" and "hause" share four bytes in the file.
  const auto model = WordModel::Parse(testing::WordsFile(
      {"en", "de"}, {{"haus", {{1, 3}}}, {"hause", {{1, 1}}, 4}, {"house", {{0, 4}, {1, 1}}}}));
  ASSERT_TRUE(model.ok()) << model.error().Message();
  EXPECT_EQ(model->size(), 3U);

  // The totals are sums of the counts above: 4 for "en" from "house", and 3 + 1 + 1 = 5 for "de".
  const double words = 3;
  const double en_total = 4;
  const double de_total = 5;
  const auto likelihood = [&](double count, double total) {
    return std::log((count + kWordSmoothing) / (total + kWordSmoothing * words));
  };
  std::vector<int> shown;
  const std::vector<double> scores = Scores(*model, {"haus", "garten", "hause", "haus"}, &shown);
  // "haus" counts twice because it occurs twice in the text, and "hause" once; "garten" is unknown
  // and no "en" text showed the others.
  EXPECT_EQ(shown, (std::vector<int>{0, 3}));
  ASSERT_EQ(scores.size(), 2U);
  // Each of the three known words costs "en" log(0.5 / 5.5). The tolerance is needed because the
  // model keeps its log ratios as float.
  EXPECT_NEAR(scores[0], 3 * likelihood(0, en_total), 1e-5);
  EXPECT_NEAR(scores[1], 2 * likelihood(3, de_total) + likelihood(1, de_total), 1e-5);

  const std::vector<double> house = Scores(*model, {"house"});
  EXPECT_NEAR(house[0], likelihood(4, en_total), 1e-5);
  EXPECT_NEAR(house[1], likelihood(1, de_total), 1e-5);

  // "hau" is only the beginning of known words and must not match. Unknown words add nothing at
  // all, so an exact comparison with 0 holds.
  EXPECT_EQ(Scores(*model, {"garten", "hau", ""}, &shown), (std::vector<double>{0, 0}));
  EXPECT_EQ(shown, (std::vector<int>{0, 0}));
}

TEST(WordModel, RefusesBrokenFiles) {
  const std::string good = testing::WordsFile({"en"}, {{"the", {{0, 9}}}});
  ASSERT_TRUE(WordModel::Parse(good).ok());

  std::string wrong_version = good;
  // Byte 4 follows the four magic bytes and is the low byte of the little-endian version.
  wrong_version[4] = 2;
  struct Case {
    const char* name;
    std::string bytes;
    std::string message;
  };
  // The truncated case loses the high byte of its last count. In the unknown language case index 1
  // is out of range because the file lists one language. In the last case "a" has one byte, but
  // the next word claims to share two.
  const Case cases[] = {
      {"empty", "", "read the word statistics: not a word statistics file"},
      {"other file", "QVNG\x01", "read the word statistics: not a word statistics file"},
      {"version", wrong_version, "read the word statistics: format version 2 is not 1"},
      {"truncated", good.substr(0, good.size() - 1),
       "read the word statistics: the file is truncated"},
      {"trailing data", good + "x", "read the word statistics: data after the last word"},
      {"twice", testing::WordsFile({"en"}, {{"the", {{0, 9}}}, {"the", {{0, 1}}}}),
       "read the word statistics: the words are out of order"},
      {"out of order", testing::WordsFile({"en"}, {{"the", {{0, 9}}}, {"and", {{0, 1}}}}),
       "read the word statistics: the words are out of order"},
      {"unknown language", testing::WordsFile({"en"}, {{"the", {{1, 9}}}}),
       "read the word statistics: a word counts for an unknown language"},
      {"zero count", testing::WordsFile({"en"}, {{"the", {{0, 0}}}}),
       "read the word statistics: a word counts for an unknown language"},
      {"no counts", testing::WordsFile({"en"}, {{"the", {}}}),
       "read the word statistics: a word is malformed"},
      {"shares more than the word before",
       testing::WordsFile({"en"}, {{"a", {{0, 1}}}, {"abc", {{0, 1}}, 2}}),
       "read the word statistics: a word is malformed"},
  };
  for (const Case& c : cases) {
    const auto model = WordModel::Parse(c.bytes);
    ASSERT_FALSE(model.ok()) << c.name;
    EXPECT_EQ(model.error().Message(), c.message) << c.name;
  }
}

// Common interface words are likeliest in their own language.
TEST(WordModel, EmbeddedStatisticsKnowTheInterfaceWordsOfEachLanguage) {
  const auto model = WordModel::Parse(WordModel::Embedded());
  ASSERT_TRUE(model.ok()) << model.error().Message();
  const std::vector<std::string>& codes = model->Languages();
  EXPECT_EQ(codes, (std::vector<std::string>{"ru", "en", "de", "fr", "es", "uk", "pl", "it", "pt",
                                             "tr", "zh", "ja", "ko", "ar"}));
  EXPECT_GT(model->size(), 100000U);
  struct Case {
    std::string word;
    std::string code;
  };
  const Case cases[] = {
      {"ошибка", "ru"},   {"the", "en"},     {"datei", "de"}, {"fichier", "fr"},
      {"archivo", "es"},  {"помилка", "uk"}, {"plik", "pl"},  {"impostazioni", "it"},
      {"ficheiro", "pt"}, {"dosya", "tr"},   {"ملف", "ar"},
  };
  for (const Case& c : cases) {
    const std::vector<double> scores = Scores(*model, {c.word});
    // A word the model lacks leaves all scores at 0, and max_element then gives the first index,
    // "ru", so a missing word fails the cases of the other languages.
    const auto best = std::max_element(scores.begin(), scores.end()) - scores.begin();
    EXPECT_EQ(codes[best], c.code) << c.word;
  }
}

}  // namespace
}  // namespace quorvanta::language
