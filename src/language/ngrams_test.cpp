/*
 * Checks how words are cut into n-grams and packed into keys, how texts are split into words, and
 * how a database is parsed and searched. Expected keys go through PackNgram as well, so the word
 * tests rest on the packing that has its own test. Small database files are built in memory with
 * testing::DatabaseFile, and a database is searched only after ok() was asserted. The last test
 * parses the embedded data instead.
 */
#include "language/ngrams.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "language/testing/database.h"

namespace quorvanta::language {
namespace {

// Sorted so that a comparison ignores the order in which n-grams are produced. Duplicates stay, so
// a word that yields a key twice does not match a list naming it once.
std::vector<NgramKey> Keys(std::initializer_list<std::string_view> ngrams) {
  std::vector<NgramKey> keys;
  for (const std::string_view ngram : ngrams) {
    keys.push_back(PackNgram(ngram));
  }
  std::sort(keys.begin(), keys.end());
  return keys;
}

// WordNgrams appends to the vector it is given, so each word starts here with an empty one.
std::vector<NgramKey> WordKeys(std::string_view word) {
  std::vector<NgramKey> keys;
  WordNgrams(word, keys);
  std::sort(keys.begin(), keys.end());
  return keys;
}

TEST(WordNgrams, FollowsTheLayoutOfTheDatabase) {
  struct Case {
    std::string_view word;
    std::vector<NgramKey> want;
  };
  // The pieces are four bytes long and start three bytes apart, and the last one is moved back to
  // end with the word. "wonderful" gives "wond" at 0 and "derf" at 3; a piece at 6 would be too
  // short, so "rful" at 5 closes it. A space marks the start and the end of the word.
  const Case cases[] = {
      {"a", Keys({" a "})},
      {"de", Keys({" de "})},
      {"abc", Keys({" abc "})},
      {"abcd", Keys({" abcd "})},
      {"hello", Keys({" hell", "ello "})},
      {"wonderful", Keys({" wond", "derf", "rful "})},
      // Bytes, not characters: "дом" is six bytes.
      {"дом", Keys({" \xD0\xB4\xD0\xBE", "\xD0\xBE\xD0\xBC "})},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(WordKeys(c.word), c.want) << c.word;
  }
}

TEST(PackNgram, RefusesWhatNoNgramCanBe) {
  // Key 0 stands for "not an n-gram": empty input, more than eight bytes (nine here) and an
  // embedded zero byte all give it.
  EXPECT_EQ(PackNgram(""), 0U);
  EXPECT_EQ(PackNgram("123456789"), 0U);
  // The length is passed because a string_view made from the bare literal would end at the zero
  // byte and hold just "a".
  EXPECT_EQ(PackNgram(std::string_view("a\0b", 3)), 0U);
  EXPECT_NE(PackNgram("abc"), PackNgram("abd"));
  // The trailing space counts, since it tells a piece that ends a word from the same letters
  // inside one.
  EXPECT_NE(PackNgram("ab"), PackNgram("ab "));
}

TEST(NgramDatabase, SplitsTextsIntoWordsAsTheDatabaseWasMade) {
  // The content hardly matters: TextNgrams returns the keys of the text whether or not the
  // database holds them.
  const auto db = NgramDatabase::Parse(testing::DatabaseFile({"ru", "en"}, {{"the", {{1, 90}}}}));
  ASSERT_TRUE(db.ok()) << db.error().Message();
  // The keys of several words as one ascending list without repeats, the form in which TextNgrams
  // must return them, since its result is compared unsorted.
  const auto union_of = [](std::initializer_list<std::string_view> words) {
    std::vector<NgramKey> keys;
    for (const std::string_view word : words) {
      WordNgrams(word, keys);
    }
    std::sort(keys.begin(), keys.end());
    // std::unique drops only neighbouring duplicates, so the sort has to come first.
    keys.erase(std::unique(keys.begin(), keys.end()), keys.end());
    return keys;
  };
  struct Case {
    const char* text;
    std::vector<NgramKey> want;
  };
  const Case cases[] = {
      {"Hello, World! hello", union_of({"hello", "world"})},
      // An apostrophe before a letter stays in the word, one after the word ends it.
      {"Don't 'quote' dogs' l\u2019homme", union_of({"don't", "'quote", "dogs", "l\u2019homme"})},
      // Digits, marks and symbols separate words.
      {"abc123def_ghi", union_of({"abc", "def", "ghi"})},
      // A change of script family starts a new word.
      {"usbメモリ", union_of({"usb", "メモリ"})},
      // Acronyms and mixed-case names are left out while other words remain.
      {"DNS-Fehler: REFUSED", union_of({"fehler"})},
      {"Dokument OpenOffice", union_of({"dokument"})},
      {"DNS TLS", union_of({"dns", "tls"})},
      // The capital dotted I lower-cases to i.
      {"İstanbul", union_of({"istanbul"})},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(db->TextNgrams(c.text), c.want) << c.text;
  }
}

TEST(TextWords, LowerCasesTheWordsLeavingNamesOut) {
  struct Case {
    const char* text;
    std::vector<std::string> want;
  };
  // Words come back in text order. "Save" and "As" stay because a capital at the start alone does
  // not make a name, and a text without letters gives an empty list.
  const Case cases[] = {
      {"Save As… the file", {"save", "as", "the", "file"}},
      {"DNS-Fehler: REFUSED", {"fehler"}},
      {"DNS TLS", {"dns", "tls"}},
      {"İstanbul'da", {"istanbul'da"}},
      {"usbメモリ", {"usb", "メモリ"}},
      {"12 + 3", {}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(TextWords(c.text), c.want) << c.text;
  }
}

TEST(NgramDatabase, FindsTheWeightsOfItsNgrams) {
  // Each weight is a pair of language index and weight, the index counting into the list of codes:
  // {1, 180} is 180 for "de".
  const auto db = NgramDatabase::Parse(
      testing::DatabaseFile({"en", "de"}, {{" the ", {{0, 200}}}, {"ung ", {{0, 60}, {1, 180}}}}));
  ASSERT_TRUE(db.ok()) << db.error().Message();
  EXPECT_EQ(db->size(), 2U);
  EXPECT_EQ(db->Languages(), (std::vector<std::string>{"en", "de"}));
  const auto weights = db->Find(PackNgram("ung "));
  // Asserted, not expected, because the next lines index the second weight.
  ASSERT_EQ(weights.size(), 2U);
  EXPECT_EQ(weights[1].language, 1);
  EXPECT_EQ(weights[1].weight, 180);
  // An n-gram the database lacks gives an empty range, and so does key 0, so a key can be looked
  // up without a check beforehand.
  EXPECT_TRUE(db->Find(PackNgram(" der ")).empty());
  EXPECT_TRUE(db->Find(0).empty());
}

TEST(NgramDatabase, RefusesBrokenFiles) {
  const std::string good = testing::DatabaseFile({"en"}, {{" the ", {{0, 200}}}});
  // Shows that the unaltered file parses, so the cases derived from it fail for their one change.
  ASSERT_TRUE(NgramDatabase::Parse(good).ok());

  std::string wrong_version = good;
  // The byte at offset 4 carries the format version.
  wrong_version[4] = 2;
  struct Case {
    const char* name;
    std::string bytes;
    std::string message;
  };
  // One byte less and one byte more are both refused, so the length has to match exactly. The
  // unknown language is index 3 in a file whose single language has index 0.
  const Case cases[] = {
      {"empty", "", "read the n-gram database: not an n-gram database"},
      {"other file", "PK\x03\x04 not ours", "read the n-gram database: not an n-gram database"},
      {"version", wrong_version, "read the n-gram database: format version 2 is not 1"},
      {"truncated", good.substr(0, good.size() - 1),
       "read the n-gram database: the file is truncated"},
      {"trailing data", good + "x", "read the n-gram database: data after the last n-gram"},
      {"twice", testing::DatabaseFile({"en"}, {{" the ", {{0, 200}}}, {" the ", {{0, 100}}}}),
       "read the n-gram database: an n-gram appears twice"},
      {"unknown language", testing::DatabaseFile({"en"}, {{" the ", {{3, 200}}}}),
       "read the n-gram database: an n-gram weighs for an unknown language"},
      {"no weights", testing::DatabaseFile({"en"}, {{" the ", {}}}),
       "read the n-gram database: an n-gram is malformed"},
  };
  for (const Case& c : cases) {
    const auto db = NgramDatabase::Parse(c.bytes);
    ASSERT_FALSE(db.ok()) << c.name;
    EXPECT_EQ(db.error().Message(), c.message) << c.name;
  }
}

TEST(NgramDatabase, EmbeddedDatabaseHoldsTheSupportedLanguages) {
  const auto db = NgramDatabase::Parse(NgramDatabase::Embedded());
  ASSERT_TRUE(db.ok()) << db.error().Message();
  // The order matters as well as the set: weights refer to languages by position, and "en" at
  // position 1 is what the search below relies on.
  EXPECT_EQ(db->Languages(), (std::vector<std::string>{"ru", "en", "de", "fr", "es", "uk", "pl",
                                                       "it", "pt", "tr", "zh", "ja", "ko", "ar"}));
  EXPECT_GT(db->size(), 100000U);
  // " the " is an English word above all.
  const auto weights = db->Find(PackNgram(" the "));
  ASSERT_FALSE(weights.empty());
  const auto english = std::find_if(weights.begin(), weights.end(),
                                    [](const NgramWeight& w) { return w.language == 1; });
  ASSERT_NE(english, weights.end());
  // English is compared with itself too, and a tie is allowed.
  for (const NgramWeight& w : weights) {
    EXPECT_LE(w.weight, english->weight);
  }
}

}  // namespace
}  // namespace quorvanta::language
