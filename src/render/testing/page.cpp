/*
 * Draws paragraphs word by word onto a plain picture and, in the same pass, records the OCR page
 * that describes them. Each word is drawn at a pen position and its box is taken from the ink of
 * its glyphs; line boxes are the union of word boxes, and paragraph boxes the union of line boxes.
 * Pen and ink values count 64 units to the pixel, while boxes are in whole pixels.
 */
#include "render/testing/page.h"

#include <algorithm>
#include <cmath>

#include "render/text.h"

namespace quorvanta::render::testing {

syntheticPage drawPage(fontCache& fonts, int width, int height, RenderColor background,
                       const std::vector<pageParagraph>& paragraphs) {
  syntheticPage out;
  out.picture = imaging::RGBAImage::New(width, height);
  for (size_t i = 0; i < out.picture.Pix.size(); i += 4) {
    out.picture.Pix[i] = background.R;
    out.picture.Pix[i + 1] = background.G;
    out.picture.Pix[i + 2] = background.B;
    out.picture.Pix[i + 3] = background.A;
  }
  out.page.SchemaVersion = 1;
  out.page.Image = {width, height, "image/png"};
  out.page.Diagnostics.Backend = "paddleocr";
  for (size_t p = 0; p < paragraphs.size(); ++p) {
    const pageParagraph& spec = paragraphs[p];
    auto face = fonts.face(spec.size);
    // A size without a face leaves its paragraph neither drawn nor recorded. Default ids still
    // count by input position, so they can skip a number.
    if (!face.ok()) {
      continue;
    }
    Face& f = **face;
    ocr::OCRParagraph paragraph;
    paragraph.ID = spec.id.empty() ? "p1-b1-par" + std::to_string(p + 1) : spec.id;
    paragraph.Confidence = spec.confidence;
    const int64_t step = static_cast<int64_t>(std::lround(spec.size * 1.3));
    // spec.y is the top of the first line but text is drawn from its baseline, hence the ascent.
    // At size 16 later baselines follow 21 pixels apart, 20.8 rounded.
    int64_t baseline = spec.y + ceilPixels(f.Ascent());
    std::vector<ocr::OCRBox> lineBoxes;
    for (size_t l = 0; l < spec.lines.size(); ++l, baseline += step) {
      ocr::OCRLine line;
      line.ID = paragraph.ID + "-l" + std::to_string(l + 1);
      line.Text = spec.lines[l];
      std::string prefix;
      std::vector<ocr::OCRBox> wordBoxes;
      for (std::string_view text : splitFields(spec.lines[l])) {
        // The pen is measured over all the words before this one, each with one space after it, so
        // runs of spaces in the source line are drawn as a single space.
        const int64_t pen = spec.x * 64 + f.StringAdvance(prefix);
        f.DrawString(out.picture, {spec.colour.R, spec.colour.G, spec.colour.B, spec.colour.A}, pen,
                     baseline * 64, text);
        const InkBounds ink = f.BoundString(text);
        ocr::OCRWord word;
        word.ID = line.ID + "-w" + std::to_string(line.Words.size() + 1);
        word.Text = std::string(text);
        // The shift rounds left and top down, also for the negative MinY of ink above the
        // baseline. The size is rounded up on its own: 130 units of ink width give 3 pixels.
        word.Box = {(pen + ink.MinX) >> 6, baseline + (ink.MinY >> 6),
                    ((ink.MaxX - ink.MinX) + 63) >> 6, ((ink.MaxY - ink.MinY) + 63) >> 6};
        word.Confidence = spec.confidence;
        word.Accepted = true;
        word.Detected = true;
        word.Recognized = true;
        word.TextAccepted = true;
        word.CleanupSafe = true;
        word.DetectorConfidence = 90;
        word.RecognizerConfidence = spec.confidence;
        word.SemanticStatus = "semantic_source";
        const auto& b = word.Box;
        const double x0 = static_cast<double>(b.X);
        const double y0 = static_cast<double>(b.Y);
        const double x1 = static_cast<double>(b.X + b.Width);
        const double y1 = static_cast<double>(b.Y + b.Height);
        word.Polygon = {{{x0, y0}, {x1, y0}, {x1, y1}, {x0, y1}}};
        wordBoxes.push_back(word.Box);
        // The page's flat word list takes its copy first, because the next line moves the word
        // away.
        out.page.Words.push_back(word);
        line.Words.push_back(std::move(word));
        prefix += std::string(text) + " ";
      }
      line.Box = ocr::unionBoxes(wordBoxes);
      line.Confidence = spec.confidence;
      lineBoxes.push_back(line.Box);
      paragraph.Text += (l > 0 ? "\n" : "") + spec.lines[l];
      paragraph.Lines.push_back(std::move(line));
    }
    paragraph.Box = ocr::unionBoxes(lineBoxes);
    out.page.Paragraphs.push_back(std::move(paragraph));
  }
  return out;
}

}  // namespace quorvanta::render::testing
