#include "ocr/page.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "base/json.h"
#include "ocr/merge.h"
#include "ocr/paragraphs.h"
#include "ocr/region.h"
#include "ocr/structured.h"
#include "ocr/test_regions.h"

namespace quorvanta::ocr {
namespace {

std::filesystem::path TestData(const std::string& name) {
  return std::filesystem::path(__FILE__).parent_path() / "testdata" / name;
}

using fixtures::Region;
using fixtures::Word;

// A page assembled from fixed regions the way the recognition pipeline assembles it: merging,
// reading order, noise filter, words, paragraphs and the numbering copied back into the words.
OCRPage PageFromRegions(const std::vector<paddleRegion>& regions, int64_t width, int64_t height) {
  OCRPage page;
  page.SchemaVersion = 1;
  page.Image = {width, height, "image/png"};
  OCRDiagnostics& d = page.Diagnostics;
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

  auto merged = mergePaddleRegionsDetailed(regions);
  d.MergeDuplicates = merged.Dropped;
  for (const auto& s : merged.Suppressed) {
    OCRRegionDiagnostic diagnostic = paddleRegionDiagnostic(s.Region, s.Reason);
    diagnostic.FragmentOf = paddleRegionReference(s.Parent);
    d.Regions.push_back(diagnostic);
  }
  std::stable_sort(merged.Kept.begin(), merged.Kept.end(),
                   [](const paddleRegion& a, const paddleRegion& b) {
                     return a.Box.Y != b.Box.Y ? a.Box.Y < b.Box.Y : a.Box.X < b.Box.X;
                   });
  auto filtered = filterNonSemanticPaddleRegions(merged.Kept);
  d.NonSemanticOCRNoise = static_cast<int64_t>(filtered.Rejected.size());
  for (const auto& r : filtered.Rejected) {
    d.Regions.push_back(paddleRegionDiagnostic(r, kReasonNoise));
  }
  double sum = 0;
  double minimum = 1;
  for (const auto& r : filtered.Kept) {
    d.Regions.push_back(paddleRegionDiagnostic(r, kReasonSemanticSource));
    OCRWord w;
    w.Text = r.Text;
    w.Confidence = r.RecognizerConfidence * 100;
    w.Box = r.Box;
    w.Accepted = true;
    for (size_t k = 0; k < 4; ++k) {
      w.Polygon[k] = {r.Polygon[k].X, r.Polygon[k].Y};
    }
    w.DetectorConfidence = r.DetectorConfidence * 100;
    w.RecognizerConfidence = r.RecognizerConfidence * 100;
    w.Detected = w.Recognized = w.TextAccepted = true;
    w.CleanupSafe = r.RecognizerConfidence >= 0.5;
    w.Recognizer = r.Recognizer;
    w.GeometryLevel = r.Pass;
    w.SemanticStatus = "semantic_source";
    page.Words.push_back(w);
    ++d.RecognizedCandidates;
    ++d.AcceptedTextCandidates;
    d.CleanupSafeCandidates += w.CleanupSafe ? 1 : 0;
    sum += r.RecognizerConfidence;
    minimum = std::min(minimum, r.RecognizerConfidence);
  }
  if (d.RecognizedCandidates > 0) {
    d.AverageConfidence = sum * 100 / static_cast<double>(d.RecognizedCandidates);
    d.MinimumConfidence = minimum * 100;
  }
  page.Paragraphs = *buildPaddleParagraphsWithDiagnostics(base::Context::Background(), page.Words,
                                                          &d.ParagraphMerges);
  for (const auto& paragraph : page.Paragraphs) {
    for (const auto& line : paragraph.Lines) {
      for (const auto& word : line.Words) {
        auto it = std::find_if(page.Words.begin(), page.Words.end(), [&](const OCRWord& w) {
          return w.Box == word.Box && w.Text == word.Text;
        });
        *it = word;
      }
      ++d.FinalLines;
    }
  }
  d.FinalParagraphs = d.SemanticSourceBlocks = static_cast<int64_t>(page.Paragraphs.size());
  return page;
}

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

TEST(PageTest, JSONMatchesGoldenFile) {
  OCRPage page = PageFromRegions(GoldenRegions(), 800, 400);
  std::string json = MarshalOCRPage(page);
  std::filesystem::path golden = TestData("page_golden.json");
  if (std::getenv("QV_UPDATE_GOLDEN") != nullptr) {
    std::ofstream(golden, std::ios::binary) << json;
  }
  std::ifstream in(golden, std::ios::binary);
  ASSERT_TRUE(in) << golden;
  std::stringstream want;
  want << in.rdbuf();
  EXPECT_EQ(json, want.str());
}

TEST(PageTest, PageWithoutWordsKeepsListsAndDiagnostics) {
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
  EXPECT_EQ(word["polygon"][0], base::Json::parse(R"({"x":0,"y":0})"));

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
  EXPECT_EQ(unionBoxes({{10, 10, 5, 5}, {0, 20, 3, 3}, {12, 2, 0, 0}}), (OCRBox{0, 2, 15, 21}));
  EXPECT_EQ(unionBoxes({{10, 10, -4, 2}, {8, 8, 1, 1}}), (OCRBox{8, 8, 1, 4}));
}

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
