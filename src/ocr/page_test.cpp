/*
 * Runs a fixed set of regions through the pipeline and checks the resulting page from two sides:
 * its in-memory nesting and order, and its exact JSON text. PageFromRegions is the shared entry
 * for the page-level tests, so a failure there shows up in each of them. The remaining tests call
 * the joining, box and punctuation helpers directly with small literal inputs, where the expected
 * values spell out the edge cases.
 */
#include "ocr/page.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "base/json.h"
#include "ocr/merge.h"
#include "ocr/paragraphs.h"
#include "ocr/pipeline.h"
#include "ocr/region.h"
#include "ocr/structured.h"
#include "ocr/test_regions.h"

namespace quorvanta::ocr {
namespace {

// Builds the path from the location of this source, so the golden file is found whatever the
// working directory is; the source tree must therefore be reachable when the test runs.
std::filesystem::path TestData(const std::string& name) {
  return std::filesystem::path(__FILE__).parent_path() / "testdata" / name;
}

using fixtures::Region;
using fixtures::Word;

// A page assembled from fixed regions by the recognition pipeline's own steps after
// recognition: merging, reading order, noise filter, words, paragraphs and numbering.
OCRPage PageFromRegions(const std::vector<paddleRegion>& regions, int64_t width, int64_t height) {
  OCRDiagnostics d;
  d.Backend = kPaddleBackendName;
  d.Profile = "document";
  d.RequestedSource = "en";
  d.ResolvedOCRLanguage = "en";
  d.DetectorModel = "det.onnx";
  d.RecognizerModel = "latin_rec.onnx";
  d.RecognizerModels = {"latin_rec.onnx"};
  d.Dictionary = "latin_rec.yml";
  d.Dictionaries = {"latin_rec.yml"};
  d.InputWidth = width;
  d.InputHeight = height;
  d.Preprocess = {{960, 480, 2.4, 2.4, 0, 0}, {640, 480, 1.6, 2.4, 0, 0}};
  d.Tiles = 1;
  d.DetectorCandidates = static_cast<int64_t>(regions.size());
  // This call takes the diagnostics before they are moved into paddlePage below. Folding both
  // calls into one expression would leave their order unspecified.
  std::vector<OCRWord> words = paddleWords(regions, d);
  base::Result<OCRPage> page = paddlePage(base::Context::Background(), std::move(words),
                                          std::move(d), {width, height, "image/png"});
  EXPECT_TRUE(page.ok());
  // ASSERT cannot be used in a function that returns a value, so a failure is recorded above and
  // an empty page lets the calling test run on without reading a missing value.
  return page.ok() ? std::move(page).value() : OCRPage{};
}

// Edges may coincide: a line with a single word has the same box as that word and still counts as
// containing it.
bool Inside(const OCRBox& inner, const OCRBox& outer) {
  return inner.X >= outer.X && inner.Y >= outer.Y &&
         inner.X + inner.Width <= outer.X + outer.Width &&
         inner.Y + inner.Height <= outer.Y + outer.Height;
}

// Eight regions of which five become words. The two "tile-01" entries repeat a "full" region, one
// slightly shifted and one with its text cut short, and "--" is noise. "Opening hours" comes late
// in the list but is read second, so the input order alone cannot give the expected result.
std::vector<paddleRegion> GoldenRegions() {
  return {
      Region("full", "Weekly <menu> & prices", {40, 20, 300, 30}, 0.97, 0.93),
      Region("full", "Soup of the day with fresh bread", {40, 62, 320, 24}, 0.91, 0.88),
      Region("full", "served until noon", {40, 90, 180, 24}, 0.42, 0.81),
      Region("full", "• Coffee", {40, 118, 110, 24}, 0.89, 0.9),
      Region("full", "--", {500, 20, 12, 12}, 0.3, 0.6),
      Region("tile-01", "Weekly <menu> & prices", {41, 21, 298, 29}, 0.95, 0.9),
      Region("full", "Opening hours", {620, 20, 160, 28}, 0.93, 0.92),
      Region("tile-01", "Opening hou", {620, 20, 130, 28}, 0.8, 0.85),
  };
}

TEST(PageTest, GoldenPageIsOrderedAndNested) {
  const OCRPage page = PageFromRegions(GoldenRegions(), 800, 400);
  // The words in reading order: the title and the hours share a line, the menu lines follow.
  std::vector<std::string> texts;
  for (const OCRWord& word : page.Words) {
    texts.push_back(word.Text);
  }
  EXPECT_EQ(texts, (std::vector<std::string>{"Weekly <menu> & prices", "Opening hours",
                                             "Soup of the day with fresh bread",
                                             "served until noon", "• Coffee"}));
  for (size_t i = 1; i < page.Words.size(); ++i) {
    paddleRegion previous;
    paddleRegion current;
    previous.Box = page.Words[i - 1].Box;
    current.Box = page.Words[i].Box;
    // Asks that no word sorts before its predecessor, rather than that each sorts after it, so two
    // words that tie in reading order are accepted.
    EXPECT_FALSE(readingOrderLess(current, previous)) << texts[i];
  }
  // Every word stands once in a line inside its paragraph, with the same identifiers.
  std::set<std::string> ids;
  size_t placed = 0;
  for (const OCRParagraph& paragraph : page.Paragraphs) {
    // One set serves paragraphs, lines and words, so an identifier may not recur across levels
    // either.
    EXPECT_TRUE(ids.insert(paragraph.ID).second) << paragraph.ID;
    for (const OCRLine& line : paragraph.Lines) {
      EXPECT_TRUE(ids.insert(line.ID).second) << line.ID;
      EXPECT_TRUE(Inside(line.Box, paragraph.Box)) << line.ID;
      // With position 0, rfind can match only at the start, which makes this a prefix test:
      // "p1-b1-par1-l2" must begin with "p1-b1-par1-l".
      EXPECT_EQ(line.ID.rfind(paragraph.ID + "-l", 0), 0u) << line.ID;
      for (const OCRWord& word : line.Words) {
        EXPECT_TRUE(ids.insert(word.ID).second) << word.ID;
        EXPECT_TRUE(Inside(word.Box, line.Box)) << word.ID;
        EXPECT_EQ(word.ID.rfind(line.ID + "-w", 0), 0u) << word.ID;
        const auto same =
            std::count_if(page.Words.begin(), page.Words.end(), [&](const OCRWord& w) {
              return w.ID == word.ID && w.Box == word.Box && w.Text == word.Text;
            });
        EXPECT_EQ(same, 1) << word.ID;
        ++placed;
      }
    }
  }
  // Nested identifiers are unique and each matched exactly one page word, so equal counts prove
  // that no page word was left out of the paragraphs.
  EXPECT_EQ(placed, page.Words.size());
}

// A change detector: any change of the page's JSON form shows here.
TEST(PageTest, JSONMatchesGoldenFile) {
  OCRPage page = PageFromRegions(GoldenRegions(), 800, 400);
  std::string json = MarshalOCRPage(page);
  std::filesystem::path golden = TestData("page_golden.json");
  if (std::getenv("QV_UPDATE_GOLDEN") != nullptr) {
    // The temporary stream is closed at the end of this statement, so the read below sees the
    // complete new content. With the variable set, the comparison then checks the file against the
    // output just written.
    std::ofstream(golden, std::ios::binary) << json;
  }
  std::ifstream in(golden, std::ios::binary);
  ASSERT_TRUE(in) << golden;
  std::stringstream want;
  want << in.rdbuf();
  EXPECT_EQ(json, want.str());
}

TEST(PageTest, PageWithoutWordsKeepsListsAndDiagnostics) {
  // A region with no text yields no word, but it must still leave a trace in the diagnostics. The
  // word and paragraph lists have to appear as empty arrays, not be dropped.
  OCRPage page = PageFromRegions({Region("full", "", {10, 10, 50, 20}, 0, 0.7)}, 100, 50);
  auto parsed = base::Parse(MarshalOCRPage(page));
  ASSERT_TRUE(parsed.ok());
  const base::Json& j = *parsed;
  EXPECT_EQ(j["words"], base::Json::array());
  EXPECT_EQ(j["paragraphs"], base::Json::array());
  const base::Json& d = j["ocrDiagnostics"];
  EXPECT_EQ(d["averageConfidence"], 0);
  EXPECT_EQ(d["minimumConfidence"], 0);
  EXPECT_EQ(d["mergeDuplicates"], 0);
  EXPECT_EQ(d["finalParagraphs"], 0);
  // This must stop the test on failure, because the checks below index the first region.
  ASSERT_EQ(d["regions"].size(), 1u);
  EXPECT_EQ(d["regions"][0]["semanticReason"], "non_semantic_ocr_noise");
  EXPECT_EQ(d["regions"][0]["recognized"], false);
  EXPECT_FALSE(d["regions"][0].contains("text"));
  EXPECT_FALSE(d.contains("paragraphMerges"));
  EXPECT_FALSE(d.contains("durations"));
}

TEST(PageTest, OmissibleKeysAreLeftOutWhenEmpty) {
  OCRWord weak = Word("faint", {1, 2, 3, 4});
  weak.Confidence = 40;
  weak.RecognizerConfidence = 40;
  base::Json word = ToJson(weak);
  EXPECT_FALSE(word.contains("cleanupSafe"));
  EXPECT_FALSE(word.contains("detectorConfidence"));
  EXPECT_FALSE(word.contains("semanticReason"));
  EXPECT_EQ(word["accepted"], false);
  EXPECT_EQ(word["polygon"].size(), 4u);
  // The polygon keeps its four points even when unset: the first is 0,0 although the word's box
  // starts at 1,2, so it is not filled in from the box.
  EXPECT_EQ(word["polygon"][0], base::Json::parse(R"({"x":0,"y":0})"));

  // The second box starts at 10, exactly where the first ends, and both start at x 0. The gap and
  // the left edge difference are thus 0 and left out, while the unset boxes are written with zeros
  // and the height ratio 10/10 stays. Comparing text also fixes the key order.
  base::Json merge = ToJson(mergeDiagnostic({0, 0, 10, 10}, {0, 10, 10, 10}, "semantic_boundary"));
  EXPECT_EQ(base::Write(merge), R"({"previousBox":{"x":0,"y":0,"width":10,"height":10},)"
                                R"("currentBox":{"x":0,"y":10,"width":10,"height":10},)"
                                R"("tentativeBox":{"x":0,"y":0,"width":0,"height":0},)"
                                R"("foreignBox":{"x":0,"y":0,"width":0,"height":0},)"
                                R"("reason":"semantic_boundary","lineHeightRatio":1})");
}

TEST(PageTest, JoinWords) {
  struct Case {
    std::vector<std::string> words;
    std::string want;
  };
  // Closing marks attach to the word before them and opening marks to the word after. "»" counts
  // as closing, so it joins "a" but keeps a space before "quoted". Words of only white space
  // vanish without leaving a double space.
  const Case cases[] = {
      {{"Hello", ",", "world", "!"}, "Hello, world!"},
      {{"(", "note", ")"}, "(note)"},
      {{"»", "quoted"}, "» quoted"},
      {{"“", "x"}, "“x"},
      {{"a", "»"}, "a»"},
      {{"[", "{", "deep", "}", "]", "%"}, "[{deep}]%"},
      {{"one", "  ", "two"}, "one two"},
      {{"  padded  ", "\ttext\n"}, "padded text"},
      {{" ", ""}, ""},
  };
  for (const Case& c : cases) {
    std::vector<OCRWord> words;
    for (const std::string& text : c.words) {
      words.push_back(Word(text));
    }
    EXPECT_EQ(joinWords(words), c.want) << c.want;
  }
}

TEST(PageTest, JoinLinesAndPlainText) {
  std::vector<OCRLine> lines(3);
  lines[0].Text = "  first  ";
  lines[1].Text = " \t ";
  lines[2].Text = "third";
  // The blank line is dropped, yet the spaces around "first" stay: joining lines does not trim
  // them. plainText below does trim each paragraph, and puts an empty line between those that
  // remain.
  EXPECT_EQ(joinLines(lines), "  first  \nthird");

  OCRPage page;
  EXPECT_EQ(plainText(page), "");
  page.Paragraphs.resize(3);
  page.Paragraphs[0].Text = "  One\ntwo ";
  page.Paragraphs[1].Text = "\n \n";
  page.Paragraphs[2].Text = "Three";
  EXPECT_EQ(plainText(page), "One\ntwo\n\nThree");
}

TEST(PageTest, UnionBoxes) {
  EXPECT_EQ(unionBoxes({}), OCRBox{});
  EXPECT_EQ(unionBoxes({{5, 6, 7, 8}}), (OCRBox{5, 6, 7, 8}));
  // The right edge is 10 + 5 = 15 and the bottom 20 + 3 = 23. The box without size still counts
  // and pulls the top up to 2, which gives the height 23 - 2 = 21.
  EXPECT_EQ(unionBoxes({{10, 10, 5, 5}, {0, 20, 3, 3}, {12, 2, 0, 0}}), (OCRBox{0, 2, 15, 21}));
  // A negative width puts the right edge at 10 - 4 = 6, so the second box sets it at 9 and the
  // width is 9 - 8 = 1. The first box still sets the bottom at 12, hence height 4.
  EXPECT_EQ(unionBoxes({{10, 10, -4, 2}, {8, 8, 1, 1}}), (OCRBox{8, 8, 1, 4}));
}

// Quotation marks are told apart by direction, and empty text has neither kind at its edges.
TEST(PageTest, PunctuationAtTextEdges) {
  EXPECT_TRUE(startsWithClosingPunctuation("”tail"));
  EXPECT_FALSE(startsWithClosingPunctuation("“head"));
  EXPECT_FALSE(startsWithClosingPunctuation(""));
  EXPECT_TRUE(endsWithOpeningPunctuation("see «"));
  EXPECT_FALSE(endsWithOpeningPunctuation("done»"));
  EXPECT_FALSE(endsWithOpeningPunctuation(""));
}

}  // namespace
}  // namespace quorvanta::ocr
