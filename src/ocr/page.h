// The structured OCR page: the recognised words of one picture with their boxes and polygons,
// grouped into lines and paragraphs, and the diagnostics of the run. Its JSON form is the
// ".ocr.json" side file of the batch jobs, so key names, key order and left-out keys are fixed.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"

namespace quorvanta::ocr {

// An integer pixel rectangle; it covers X to X + Width and Y to Y + Height (exclusive).
struct OCRBox {
  int64_t X = 0;
  int64_t Y = 0;
  int64_t Width = 0;
  int64_t Height = 0;

  friend bool operator==(const OCRBox&, const OCRBox&) = default;
};

struct OCRPoint {
  double X = 0;
  double Y = 0;

  friend bool operator==(const OCRPoint&, const OCRPoint&) = default;
};

// The four corners of a detected region in the detector's corner order, page coordinates.
using OCRPolygon = std::array<OCRPoint, 4>;

struct OCRImageInfo {
  int64_t Width = 0;
  int64_t Height = 0;
  std::string MediaType;  // "image/png" or "image/jpeg"
};

// One accepted text region. Confidences are percentages from 0 to 100.
struct OCRWord {
  std::string ID;  // "<line id>-w<n>"
  std::string Text;
  double Confidence = 0;
  OCRBox Box;
  bool Accepted = false;
  OCRPolygon Polygon{};
  double DetectorConfidence = 0;
  double RecognizerConfidence = 0;
  bool Detected = false;
  bool Recognized = false;
  bool TextAccepted = false;
  bool CleanupSafe = false;    // recognizer confidence of at least 50
  std::string Recognizer;      // recognizer family
  std::string GeometryLevel;   // detector pass: "full" or "tile-NN"
  std::string SemanticStatus;  // "semantic_source"
  std::string SemanticReason;
  std::string FragmentOf;
  int64_t Page = 0;
  int64_t Block = 0;
  int64_t Paragraph = 0;
  int64_t Line = 0;
  int64_t Word = 0;
};

struct OCRLine {
  std::string ID;  // "p<page>-b<block>-par<paragraph>-l<line>"
  std::string Text;
  double Confidence = 0;
  OCRBox Box;
  std::vector<OCRWord> Words;
  int64_t Page = 0;
  int64_t Block = 0;
  int64_t Paragraph = 0;
  int64_t Line = 0;
};

struct OCRParagraph {
  std::string ID;  // "p<page>-b<block>-par<paragraph>"
  std::string Text;
  double Confidence = 0;
  OCRBox Box;
  std::vector<OCRLine> Lines;
  int64_t Page = 0;
  int64_t Block = 0;
  int64_t Paragraph = 0;
};

// One detector pass: its input size, resize factors and padding.
struct OCRPreprocessDiagnostics {
  int64_t Width = 0;
  int64_t Height = 0;
  double ScaleX = 0;
  double ScaleY = 0;
  int64_t PaddingLeft = 0;
  int64_t PaddingTop = 0;
};

struct OCRStageDuration {
  std::string Stage;
  int64_t DurationMillis = 0;
};

// One detected region, whatever became of it.
struct OCRRegionDiagnostic {
  std::string Pass;
  std::string Text;
  std::string Recognizer;
  double DetectorConfidence = 0;
  double RecognizerConfidence = 0;
  OCRBox Box;
  OCRPolygon Polygon{};
  bool Recognized = false;
  bool TextAccepted = false;
  bool CleanupSafe = false;
  std::string SemanticStatus;  // "semantic_source" or "suppressed"
  std::string SemanticReason;  // "semantic_source", "non_semantic_ocr_noise",
                               // "duplicate_detector_region" or "fragment_of"
  std::string FragmentOf;      // reference of the region kept instead
};

// One refused merge of a line into a paragraph.
struct OCRParagraphMergeDiagnostic {
  std::string PreviousText;
  std::string CurrentText;
  OCRBox PreviousBox;
  OCRBox CurrentBox;
  OCRBox TentativeBox;
  std::string ForeignText;
  OCRBox ForeignBox;
  std::string Reason;  // "semantic_boundary", "layout_neighbor_conflict" or
                       // "foreign_region_intrusion"
  double IntersectionRatio = 0;
  int64_t LeftEdgeDelta = 0;
  int64_t VerticalGap = 0;
  double LineHeightRatio = 0;
};

struct OCRDiagnostics {
  std::string Backend;
  std::string Profile;
  std::string RequestedSource;
  std::string ResolvedOCRLanguage;
  std::string DetectorModel;
  std::string RecognizerModel;
  std::vector<std::string> RecognizerModels;
  std::string Dictionary;
  std::vector<std::string> Dictionaries;
  int64_t InputWidth = 0;
  int64_t InputHeight = 0;
  std::vector<OCRPreprocessDiagnostics> Preprocess;
  int64_t Tiles = 0;
  int64_t DetectorCandidates = 0;
  int64_t RecognizedCandidates = 0;
  int64_t AcceptedTextCandidates = 0;
  int64_t CleanupSafeCandidates = 0;
  int64_t MergeDuplicates = 0;
  int64_t FinalLines = 0;
  int64_t FinalParagraphs = 0;
  int64_t NonSemanticOCRNoise = 0;
  int64_t SemanticSourceBlocks = 0;
  double AverageConfidence = 0;
  double MinimumConfidence = 0;
  std::vector<OCRStageDuration> Durations;
  std::vector<OCRRegionDiagnostic> Regions;
  std::vector<OCRParagraphMergeDiagnostic> ParagraphMerges;
};

// The structured result of recognising one picture.
struct OCRPage {
  int64_t SchemaVersion = 0;  // 1 on every page the engine returns
  std::string SourceFile;     // set by the batch jobs to the picture's output name
  OCRImageInfo Image;
  std::vector<OCRWord> Words;            // reading order
  std::vector<OCRParagraph> Paragraphs;  // column-aware order
  OCRDiagnostics Diagnostics;
};

// JSON forms, keys in their fixed order, omissible keys left out when empty.
base::Json ToJson(const OCRBox& box);
base::Json ToJson(const OCRPolygon& polygon);
base::Json ToJson(const OCRImageInfo& image);
base::Json ToJson(const OCRPreprocessDiagnostics& pass);
base::Json ToJson(const OCRStageDuration& stage);
base::Json ToJson(const OCRWord& word);
base::Json ToJson(const OCRLine& line);
base::Json ToJson(const OCRParagraph& paragraph);
base::Json ToJson(const OCRRegionDiagnostic& region);
base::Json ToJson(const OCRParagraphMergeDiagnostic& merge);
base::Json ToJson(const OCRDiagnostics& diagnostics);
base::Json ToJson(const OCRPage& page);

// The ".ocr.json" document: two-space indentation, <, > and & unescaped, a final line feed.
std::string MarshalOCRPage(const OCRPage& page);

// Whether the text's first code point is closing punctuation: . , ; : ! ? % ) ] } » ”
bool startsWithClosingPunctuation(std::string_view text);
// Whether the text's last code point is opening punctuation: ( [ { « “
bool endsWithOpeningPunctuation(std::string_view text);

// The line text: the trimmed, non-empty word texts separated by single spaces, without a
// space before closing punctuation or after opening punctuation.
std::string joinWords(const std::vector<OCRWord>& words);
// The non-blank line texts, untrimmed, joined with "\n".
std::string joinLines(const std::vector<OCRLine>& lines);

// The smallest box around all boxes; the zero box for none.
OCRBox unionBoxes(const std::vector<OCRBox>& boxes);
OCRBox unionWordBoxes(const std::vector<OCRWord>& words);
OCRBox unionLineBoxes(const std::vector<OCRLine>& lines);

// The page's text: the trimmed, non-blank paragraph texts joined with a blank line.
std::string plainText(const OCRPage& page);

}  // namespace quorvanta::ocr
