/*
 * Turns a recognised page into its JSON document and builds the texts and enclosing boxes of its
 * lines and paragraphs. MarshalOCRPage starts at the page's ToJson, which calls the overloads of
 * the nested types down to single boxes and points, and then writes the finished tree as text. The
 * join functions decide on spaces and line breaks, with the punctuation tests looking at whole
 * code points rather than bytes. The functions keep no state and read only their arguments, so
 * they can be called in any order.
 */
#include "ocr/page.h"

#include <algorithm>
#include <string>
#include <string_view>
#include <vector>

#include "base/format.h"

namespace quorvanta::ocr {

namespace {

using base::Json;

// Omissible keys are left out when their value is empty, 0 or false.
void PutText(Json& out, const char* key, const std::string& value) {
  // A reader of the file cannot tell an empty value from one that was never set; both appear as a
  // missing key.
  if (!value.empty()) {
    out[key] = value;
  }
}
void PutFloat(Json& out, const char* key, double value) {
  // Negative values are written; only zero is dropped.
  if (value != 0) {
    out[key] = value;
  }
}
void PutInt(Json& out, const char* key, int64_t value) {
  if (value != 0) {
    out[key] = value;
  }
}
void PutBool(Json& out, const char* key, bool value) {
  // The key is either true or absent, so readers must take its absence as false.
  if (value) {
    out[key] = true;
  }
}
void PutTexts(Json& out, const char* key, const std::vector<std::string>& values) {
  if (!values.empty()) {
    out[key] = values;
  }
}

template <typename T>
Json ListJson(const std::vector<T>& items) {
  // Starting from an explicit array makes an empty list come out as [] rather than null. Callers
  // that want the key left out check for emptiness themselves.
  Json out = Json::array();
  for (const auto& item : items) {
    out.push_back(ToJson(item));
  }
  return out;
}

// The code point that starts or ends the text; U+FFFD stands for none.
char32_t FirstRune(std::string_view text) {
  if (text.empty()) {
    return U'\uFFFD';
  }
  // DecodeRune also reports how many bytes it read, which does not matter at the start of the
  // text.
  size_t size = 0;
  return base::DecodeRune(text, 0, &size);
}

char32_t LastRune(std::string_view text) {
  // Steps back over UTF-8 continuation bytes, which have the form 10xxxxxx, to the byte that
  // starts the last code point. For "a“", stored as 61 E2 80 9C, it passes 9C and 80 and stops at
  // E2. A code point has at most four bytes, so the search ends there even in malformed text.
  size_t start = text.size();
  while (start > 0) {
    --start;
    if ((static_cast<unsigned char>(text[start]) & 0xC0) != 0x80 || text.size() - start >= 4) {
      break;
    }
  }
  // Only empty text gets here with start unmoved, since the loop steps back at least once
  // otherwise.
  if (start >= text.size()) {
    return U'\uFFFD';
  }
  size_t size = 0;
  char32_t rune = base::DecodeRune(text, start, &size);
  // The decoded code point must reach exactly to the end. With a stray byte after it, as in E2 80
  // 9C 80, decoding covers three of the four bytes, and the text counts as ending in U+FFFD, which
  // is in neither punctuation set.
  return start + size == text.size() ? rune : U'\uFFFD';
}

}  // namespace

Json ToJson(const OCRBox& box) {
  Json out = Json::object();
  out["x"] = box.X;
  out["y"] = box.Y;
  out["width"] = box.Width;
  out["height"] = box.Height;
  return out;
}

// Gives an array of four points in the stored corner order, even when all of them are zero.
Json ToJson(const OCRPolygon& polygon) {
  Json out = Json::array();
  for (const OCRPoint& point : polygon) {
    Json p = Json::object();
    p["x"] = point.X;
    p["y"] = point.Y;
    out.push_back(std::move(p));
  }
  return out;
}

Json ToJson(const OCRImageInfo& image) {
  Json out = Json::object();
  out["width"] = image.Width;
  out["height"] = image.Height;
  out["mediaType"] = image.MediaType;
  return out;
}

Json ToJson(const OCRPreprocessDiagnostics& pass) {
  Json out = Json::object();
  out["width"] = pass.Width;
  out["height"] = pass.Height;
  out["scaleX"] = pass.ScaleX;
  out["scaleY"] = pass.ScaleY;
  out["paddingLeft"] = pass.PaddingLeft;
  out["paddingTop"] = pass.PaddingTop;
  return out;
}

Json ToJson(const OCRStageDuration& stage) {
  Json out = Json::object();
  out["stage"] = stage.Stage;
  out["durationMillis"] = stage.DurationMillis;
  return out;
}

// Key names, their order and the choice between a plain assignment and a Put helper are all part
// of the file format, so a new field must not disturb the existing ones.
Json ToJson(const OCRWord& word) {
  Json out = Json::object();
  out["id"] = word.ID;
  out["text"] = word.Text;
  out["confidence"] = word.Confidence;
  out["box"] = ToJson(word.Box);
  out["accepted"] = word.Accepted;
  out["polygon"] = ToJson(word.Polygon);
  PutFloat(out, "detectorConfidence", word.DetectorConfidence);
  PutFloat(out, "recognizerConfidence", word.RecognizerConfidence);
  // These flags appear only when true, while "accepted" above is always written.
  PutBool(out, "detected", word.Detected);
  PutBool(out, "recognized", word.Recognized);
  PutBool(out, "textAccepted", word.TextAccepted);
  PutBool(out, "cleanupSafe", word.CleanupSafe);
  PutText(out, "recognizer", word.Recognizer);
  PutText(out, "geometryLevel", word.GeometryLevel);
  PutText(out, "semanticStatus", word.SemanticStatus);
  PutText(out, "semanticReason", word.SemanticReason);
  PutText(out, "fragmentOf", word.FragmentOf);
  // The position numbers are always written, so a 0 here stays visible, unlike a confidence of 0
  // above.
  out["page"] = word.Page;
  out["block"] = word.Block;
  out["paragraph"] = word.Paragraph;
  out["line"] = word.Line;
  out["word"] = word.Word;
  return out;
}

Json ToJson(const OCRLine& line) {
  Json out = Json::object();
  out["id"] = line.ID;
  out["text"] = line.Text;
  out["confidence"] = line.Confidence;
  out["box"] = ToJson(line.Box);
  out["words"] = ListJson(line.Words);
  out["page"] = line.Page;
  out["block"] = line.Block;
  out["paragraph"] = line.Paragraph;
  out["line"] = line.Line;
  return out;
}

Json ToJson(const OCRParagraph& paragraph) {
  Json out = Json::object();
  out["id"] = paragraph.ID;
  out["text"] = paragraph.Text;
  out["confidence"] = paragraph.Confidence;
  out["box"] = ToJson(paragraph.Box);
  out["lines"] = ListJson(paragraph.Lines);
  out["page"] = paragraph.Page;
  out["block"] = paragraph.Block;
  out["paragraph"] = paragraph.Paragraph;
  return out;
}

Json ToJson(const OCRRegionDiagnostic& region) {
  Json out = Json::object();
  out["pass"] = region.Pass;
  PutText(out, "text", region.Text);
  PutText(out, "recognizer", region.Recognizer);
  // Unlike in a word, confidences and flags are always written here, so a rejected region shows
  // its zeros and false values openly.
  out["detectorConfidence"] = region.DetectorConfidence;
  out["recognizerConfidence"] = region.RecognizerConfidence;
  out["box"] = ToJson(region.Box);
  out["polygon"] = ToJson(region.Polygon);
  out["recognized"] = region.Recognized;
  out["textAccepted"] = region.TextAccepted;
  out["cleanupSafe"] = region.CleanupSafe;
  PutText(out, "semanticStatus", region.SemanticStatus);
  PutText(out, "semanticReason", region.SemanticReason);
  PutText(out, "fragmentOf", region.FragmentOf);
  return out;
}

Json ToJson(const OCRParagraphMergeDiagnostic& merge) {
  Json out = Json::object();
  PutText(out, "previousText", merge.PreviousText);
  PutText(out, "currentText", merge.CurrentText);
  out["previousBox"] = ToJson(merge.PreviousBox);
  out["currentBox"] = ToJson(merge.CurrentBox);
  out["tentativeBox"] = ToJson(merge.TentativeBox);
  PutText(out, "foreignText", merge.ForeignText);
  // Written even when there is no foreign text; the box then appears with whatever it holds, by
  // default four zeros.
  out["foreignBox"] = ToJson(merge.ForeignBox);
  out["reason"] = merge.Reason;
  // A measure of exactly 0 is left out, so perfectly aligned left edges show up as a missing
  // "leftEdgeDelta".
  PutFloat(out, "intersectionRatio", merge.IntersectionRatio);
  PutInt(out, "leftEdgeDelta", merge.LeftEdgeDelta);
  PutInt(out, "verticalGap", merge.VerticalGap);
  PutFloat(out, "lineHeightRatio", merge.LineHeightRatio);
  return out;
}

Json ToJson(const OCRDiagnostics& d) {
  Json out = Json::object();
  PutText(out, "backend", d.Backend);
  PutText(out, "profile", d.Profile);
  PutText(out, "requestedSource", d.RequestedSource);
  PutText(out, "resolvedOCRLanguage", d.ResolvedOCRLanguage);
  PutText(out, "detectorModel", d.DetectorModel);
  PutText(out, "recognizerModel", d.RecognizerModel);
  PutTexts(out, "recognizerModels", d.RecognizerModels);
  PutText(out, "dictionary", d.Dictionary);
  PutTexts(out, "dictionaries", d.Dictionaries);
  PutInt(out, "inputWidth", d.InputWidth);
  PutInt(out, "inputHeight", d.InputHeight);
  if (!d.Preprocess.empty()) {
    out["preprocess"] = ListJson(d.Preprocess);
  }
  // From here to the confidences the values are always written, so a run that found nothing still
  // reports its zero counts. The lists around them are left out when empty.
  out["tiles"] = d.Tiles;
  out["detectorCandidates"] = d.DetectorCandidates;
  out["recognizedCandidates"] = d.RecognizedCandidates;
  out["acceptedTextCandidates"] = d.AcceptedTextCandidates;
  out["cleanupSafeCandidates"] = d.CleanupSafeCandidates;
  out["mergeDuplicates"] = d.MergeDuplicates;
  out["finalLines"] = d.FinalLines;
  out["finalParagraphs"] = d.FinalParagraphs;
  out["nonSemanticOCRNoise"] = d.NonSemanticOCRNoise;
  out["semanticSourceBlocks"] = d.SemanticSourceBlocks;
  out["averageConfidence"] = d.AverageConfidence;
  out["minimumConfidence"] = d.MinimumConfidence;
  if (!d.Durations.empty()) {
    out["durations"] = ListJson(d.Durations);
  }
  if (!d.Regions.empty()) {
    out["regions"] = ListJson(d.Regions);
  }
  if (!d.ParagraphMerges.empty()) {
    out["paragraphMerges"] = ListJson(d.ParagraphMerges);
  }
  return out;
}

Json ToJson(const OCRPage& page) {
  Json out = Json::object();
  out["schemaVersion"] = page.SchemaVersion;
  out["sourceFile"] = page.SourceFile;
  out["image"] = ToJson(page.Image);
  // The flat word list and the words nested in the paragraphs' lines are written in full from
  // separate vectors. Nothing here compares them, so whoever changes a word must update both
  // places.
  out["words"] = ListJson(page.Words);
  out["paragraphs"] = ListJson(page.Paragraphs);
  out["ocrDiagnostics"] = ToJson(page.Diagnostics);
  return out;
}

std::string MarshalOCRPage(const OCRPage& page) {
  std::string out = base::Write(ToJson(page), {.indent = 2, .escape_html = false});
  out += '\n';
  return out;
}

bool startsWithClosingPunctuation(std::string_view text) {
  // The set holds UTF-32 code points, so a sign such as » is compared as one unit although it
  // takes several bytes in the text. The straight quote is in neither set, because it can open as
  // well as close.
  static constexpr std::u32string_view kClosing = U".,;:!?%)]}»”";
  return !text.empty() && kClosing.find(FirstRune(text)) != std::u32string_view::npos;
}

bool endsWithOpeningPunctuation(std::string_view text) {
  static constexpr std::u32string_view kOpening = U"([{«“";
  return !text.empty() && kOpening.find(LastRune(text)) != std::u32string_view::npos;
}

std::string joinWords(const std::vector<OCRWord>& words) {
  // The words "Hello", ",", "(", "world" and ")" become "Hello, (world)": the comma and the
  // closing bracket attach to what precedes them, and "world" attaches to the opening bracket.
  std::string out;
  bool first = true;
  for (const OCRWord& word : words) {
    std::string_view text = base::TrimSpace(word.Text);
    if (text.empty()) {
      continue;
    }
    // The opening test looks at the text built so far, whose end is the last non-blank word, so
    // skipped blank words cannot cause a double space.
    if (!first && !startsWithClosingPunctuation(text) && !endsWithOpeningPunctuation(out)) {
      out += ' ';
    }
    out += text;
    first = false;
  }
  return out;
}

std::string joinLines(const std::vector<OCRLine>& lines) {
  std::string out;
  bool first = true;
  for (const OCRLine& line : lines) {
    // Trimming serves only to detect blank lines; the line itself is added with its own spaces.
    if (base::TrimSpace(line.Text).empty()) {
      continue;
    }
    if (!first) {
      out += '\n';
    }
    out += line.Text;
    first = false;
  }
  return out;
}

OCRBox unionBoxes(const std::vector<OCRBox>& boxes) {
  if (boxes.empty()) {
    return {};
  }
  // The first box supplies the starting edges. Starting from zeros would stretch every result to
  // the page origin.
  int64_t x0 = boxes.front().X;
  int64_t y0 = boxes.front().Y;
  int64_t x1 = boxes.front().X + boxes.front().Width;
  int64_t y1 = boxes.front().Y + boxes.front().Height;
  // Works on edges and turns them back into a size at the end: {10, 10, 20, 10} and {25, 5, 10,
  // 10} give edges 10, 5, 35 and 20, thus {10, 5, 25, 15}. A box without area still counts through
  // its position.
  for (const OCRBox& box : boxes) {
    x0 = std::min(x0, box.X);
    y0 = std::min(y0, box.Y);
    x1 = std::max(x1, box.X + box.Width);
    y1 = std::max(y1, box.Y + box.Height);
  }
  return {x0, y0, x1 - x0, y1 - y0};
}

OCRBox unionWordBoxes(const std::vector<OCRWord>& words) {
  std::vector<OCRBox> boxes;
  boxes.reserve(words.size());
  // Blank words count too, so the box can cover more than the text that joinWords returns for the
  // same words.
  for (const OCRWord& word : words) {
    boxes.push_back(word.Box);
  }
  return unionBoxes(boxes);
}

OCRBox unionLineBoxes(const std::vector<OCRLine>& lines) {
  std::vector<OCRBox> boxes;
  boxes.reserve(lines.size());
  for (const OCRLine& line : lines) {
    boxes.push_back(line.Box);
  }
  return unionBoxes(boxes);
}

std::string plainText(const OCRPage& page) {
  std::string out;
  for (const OCRParagraph& paragraph : page.Paragraphs) {
    std::string_view text = base::TrimSpace(paragraph.Text);
    if (text.empty()) {
      continue;
    }
    // Only non-blank text is ever added, so a non-empty result means that a paragraph came before.
    // Line breaks inside a paragraph stay as they are.
    if (!out.empty()) {
      out += "\n\n";
    }
    out += text;
  }
  return out;
}

}  // namespace quorvanta::ocr
