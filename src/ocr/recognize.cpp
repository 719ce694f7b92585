/*
 * Turns quadrilateral text regions of a page picture into text. Each region is straightened into a
 * crop, the crop is scaled and normalised into a float tensor, a recogniser session runs on it,
 * and the class scores that come back are decoded into characters, with missing spaces put back
 * between Latin words. A plan may name several script families; their readings of the same crop
 * then compete on confidence weighted by how well the letters fit the family. recognizeRegions
 * spreads this over workers, which share the sessions but keep their own buffers, and writes
 * results into the regions only after all the reading has succeeded.
 */
#include "ocr/recognize.h"

#include <unicode/uchar.h>
#include <unicode/uscript.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <optional>

#include "base/format.h"
#include "ocr/engine.h"
#include "ocr/session.h"
#include "ocr/workers.h"

namespace quorvanta::ocr {
namespace {

// std::round takes halves away from zero, so 2.5 becomes 3 and -2.5 becomes -3.
int roundHalfAway(double value) { return static_cast<int>(std::round(value)); }

double distance(paddlePoint a, paddlePoint b) { return std::hypot(a.X - b.X, a.Y - b.Y); }

// A family name not listed here matches no script, so scriptCompatibility gives its lowest score
// to any text with letters in it.
bool familyScript(std::string_view family, UScriptCode script) {
  if (family == "latin") {
    return script == USCRIPT_LATIN;
  }
  if (family == "eslav") {
    return script == USCRIPT_CYRILLIC;
  }
  if (family == "cjk") {
    return script == USCRIPT_HAN || script == USCRIPT_HIRAGANA || script == USCRIPT_KATAKANA;
  }
  if (family == "korean") {
    return script == USCRIPT_HANGUL;
  }
  if (family == "arabic") {
    return script == USCRIPT_ARABIC;
  }
  return false;
}

}  // namespace

// Maps (u, v) in the unit square onto the quadrilateral: p[0] is at (0, 0), p[1] at (1, 0), p[2]
// at (1, 1) and p[3] at (0, 1). The four weights add up to 1, and at (0.5, 0.5) each is 0.25,
// which gives the mean of the corners. Corners in another order would mirror or turn the crop.
paddlePoint bilinearQuad(const paddlePolygon& p, double u, double v) {
  double w0 = (1 - u) * (1 - v);
  double w1 = u * (1 - v);
  double w2 = u * v;
  double w3 = (1 - u) * v;
  return {p[0].X * w0 + p[1].X * w1 + p[2].X * w2 + p[3].X * w3,
          p[0].Y * w0 + p[1].Y * w1 + p[2].Y * w2 + p[3].Y * w3};
}

// Takes the longer of each two opposite edges, so a skewed region is not shrunk along its longer
// side. The size returned is that of the finished crop: for a turned region width and height are
// already swapped.
cropSize rectifiedSize(const paddleRegion& region) {
  const paddlePolygon& p = region.Polygon;
  int w = std::max(1, roundHalfAway(std::max(distance(p[0], p[1]), distance(p[3], p[2]))));
  int h = std::max(1, roundHalfAway(std::max(distance(p[0], p[3]), distance(p[1], p[2]))));
  // The division is on integers: with w = 5 the bound is 15 / 2 = 7, so a height of 7 stays
  // upright and 8 is turned.
  if (h > (3 * w) / 2) {
    return {h, w, true};
  }
  return {w, h, false};
}

namespace {

// Makes `image` a w x h picture from (0, 0), keeping its memory; the pixels are left to the
// caller to write.
void reshape(imaging::RGBAImage& image, int w, int h) {
  image.Bounds = imaging::Rect::FromSize(w, h);
  image.Stride = w * 4;
  // resize does not give memory back when the picture shrinks, so a buffer used for region after
  // region soon stops allocating.
  image.Pix.resize(static_cast<size_t>(image.Stride) * h);
}

// Turns the picture a quarter clockwise: source pixel (x, y) lands at (h - 1 - y, x), so the top
// left corner goes to the top right. The two arguments must be different images, because out is
// reshaped before crop is read.
void rotateInto(const imaging::RGBAImage& crop, imaging::RGBAImage& out) {
  int w = crop.Width();
  int h = crop.Height();
  reshape(out, h, w);
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      const uint8_t* src = crop.At(crop.Bounds.MinX + x, crop.Bounds.MinY + y);
      std::copy(src, src + 4, out.At(h - 1 - y, x));
    }
  }
}

}  // namespace

// Fills crop with the straightened region, going through unturned only when the region is tall.
// The two buffers must be distinct; their earlier contents do not matter, as every pixel of the
// shape in use is overwritten.
void rectifyRegionInto(const imaging::RGBAImage& page, const paddleRegion& region,
                       imaging::RGBAImage& crop, imaging::RGBAImage& unturned) {
  const paddlePolygon& p = region.Polygon;
  cropSize size = rectifiedSize(region);
  // rectifiedSize gives the size after turning, so the swap is undone here to get the upright size
  // that is sampled from the quadrilateral.
  int w = size.Turned ? size.Height : size.Width;
  int h = size.Turned ? size.Width : size.Height;
  imaging::RGBAImage& upright = size.Turned ? unturned : crop;
  reshape(upright, w, h);
  for (int y = 0; y < h; ++y) {
    // Samples are taken at pixel centres: with h = 2 the rows lie at v = 0.25 and 0.75, not on the
    // region's edges.
    double v = (y + 0.5) / h;
    uint8_t* row = upright.At(0, y);
    for (int x = 0; x < w; ++x) {
      paddlePoint at = bilinearQuad(p, (x + 0.5) / w, v);
      std::array<uint8_t, 4> color = bilinearColor(page, at.X, at.Y);
      std::copy(color.begin(), color.end(), row + static_cast<size_t>(x) * 4);
    }
  }
  if (size.Turned) {
    rotateInto(unturned, crop);
  }
}

imaging::RGBAImage rectifyRegion(const imaging::RGBAImage& page, const paddleRegion& region) {
  imaging::RGBAImage crop;
  imaging::RGBAImage unturned;
  rectifyRegionInto(page, region, crop, unturned);
  return crop;
}

imaging::RGBAImage rotateCrop(const imaging::RGBAImage& crop) {
  imaging::RGBAImage out;
  rotateInto(crop, out);
  return out;
}

// Scales the crop's width to the model's height, then keeps it between Width and the limit. With
// Height 48, Width 320 and MaxWidth 3200, a 100 x 20 crop scales to 240 and gets 320, while a 500
// x 20 crop gets 1200. Without a positive MaxWidth the result is Width for every crop.
int recognizerInputWidth(int cropWidth, int cropHeight, const recognizerConfig& config) {
  int target = std::max(1, static_cast<int>(std::ceil(static_cast<double>(config.Height) *
                                                      cropWidth / std::max(cropHeight, 1))));
  int limit = config.MaxWidth > 0 ? config.MaxWidth : config.Width;
  return std::min(std::max(config.Width, target), limit);
}

// Resizes the crop bilinearly straight into the tensor, without an intermediate picture. The slot
// must have room for 3 * Height * recognizerInputWidth floats, laid out as whole planes of blue,
// green and red. A crop narrower than the input keeps its proportions and is padded on the right;
// one beyond the limit is squeezed horizontally.
void writeRecognizerInput(const imaging::RGBAImage& crop, const recognizerConfig& config,
                          float* slot) {
  const int H = config.Height;
  const int w = crop.Width();
  const int h = crop.Height();
  // The same scaled width as in recognizerInputWidth, but before clamping: it tells how many
  // columns hold picture, and the rest up to width is padding.
  int target =
      std::max(1, static_cast<int>(std::ceil(static_cast<double>(H) * w / std::max(h, 1))));
  const int width = recognizerInputWidth(w, h, config);
  const int filled = std::min(target, width);
  const size_t plane = static_cast<size_t>(H) * width;
  // (channel / 255 - 0.5) * 2 of every channel value.
  static const std::array<float, 256> kNormalized = [] {
    // One entry for each byte value, running from -1 for 0 to 1 for 255, so the inner loop needs
    // no division.
    std::array<float, 256> table{};
    for (int v = 0; v < 256; ++v) {
      table[v] = (static_cast<float>(v) / 255.0F - 0.5F) * 2.0F;
    }
    return table;
  }();
  // The horizontal sampling positions are the same on every row: the two source columns (from
  // the crop's left edge) and the weight of the second, as bilinearColor finds them.
  struct column {
    int X0, X1;
    double Dx;
  };
  // Each thread keeps its own table between calls, so workers neither share it nor allocate it
  // again for every crop.
  thread_local std::vector<column> columns;
  columns.resize(static_cast<size_t>(filled));
  const double step_x = static_cast<double>(w) / filled;
  const int min_x = crop.Bounds.MinX;
  const int max_x = crop.Bounds.MaxX - 1;
  for (int x = 0; x < filled; ++x) {
    // Maps the centre of an output column to a source position. With w = 100 and filled = 200 the
    // step is 0.5: column 1 falls at 0.25, and column 0 at -0.25, which the clamp moves to the
    // first pixel.
    double at = std::clamp(min_x + (x + 0.5) * step_x - 0.5, static_cast<double>(min_x),
                           static_cast<double>(max_x));
    int x0 = static_cast<int>(std::floor(at));
    // At the right edge X1 is held at the last column, so the pair never reaches past the row; Dx
    // is 0 there. Both columns are stored relative to min_x because the row pointers below start
    // at min_x.
    columns[x] = {x0 - min_x, std::min(x0 + 1, max_x) - min_x, at - x0};
  }
  const double step_y = static_cast<double>(h) / H;
  const int min_y = crop.Bounds.MinY;
  const int max_y = crop.Bounds.MaxY - 1;
  for (int y = 0; y < H; ++y) {
    double at = std::clamp(min_y + (y + 0.5) * step_y - 0.5, static_cast<double>(min_y),
                           static_cast<double>(max_y));
    int y0 = static_cast<int>(std::floor(at));
    int y1 = std::min(y0 + 1, max_y);
    double dy = at - y0;
    const uint8_t* top = crop.At(min_x, y0);
    const uint8_t* bottom = crop.At(min_x, y1);
    // The planes lie one after another in the slot, so the same pixel's green and red values are
    // one and two planes further on.
    float* blue = slot + static_cast<size_t>(y) * width;
    float* green = blue + plane;
    float* red = green + plane;
    for (int x = 0; x < filled; ++x) {
      const column& c = columns[x];
      double w00 = (1 - c.Dx) * (1 - dy);
      double w10 = c.Dx * (1 - dy);
      double w11 = c.Dx * dy;
      double w01 = (1 - c.Dx) * dy;
      const uint8_t* p00 = top + static_cast<size_t>(c.X0) * 4;
      const uint8_t* p10 = top + static_cast<size_t>(c.X1) * 4;
      const uint8_t* p11 = bottom + static_cast<size_t>(c.X1) * 4;
      const uint8_t* p01 = bottom + static_cast<size_t>(c.X0) * 4;
      auto channel = [&](int k) {
        // Adding 0.5 before truncating rounds to the nearest byte. The weights add up to 1, so a
        // full 255 becomes 255.5 and truncates back to 255, within the table.
        return static_cast<uint8_t>(
            std::trunc(p00[k] * w00 + p10[k] * w10 + p11[k] * w11 + p01[k] * w01 + 0.5));
      };
      red[x] = kNormalized[channel(0)];
      green[x] = kNormalized[channel(1)];
      blue[x] = kNormalized[channel(2)];
    }
    // The padding has to be written each time, because readCrop reuses its input buffer and values
    // of an earlier crop would otherwise remain there. Zero is the middle of the normalised range.
    std::fill(blue + filled, blue + width, 0.0F);
    std::fill(green + filled, green + width, 0.0F);
    std::fill(red + filled, red + width, 0.0F);
  }
}

recognizerInputData recognizerInput(const imaging::RGBAImage& crop,
                                    const recognizerConfig& config) {
  recognizerInputData out;
  out.Width = recognizerInputWidth(crop.Width(), crop.Height(), config);
  // Must match the layout that writeRecognizerInput fills, which computes the same width from the
  // same crop and config.
  out.Data.resize(static_cast<size_t>(3) * config.Height * out.Width);
  writeRecognizerInput(crop, config, out.Data.data());
  return out;
}

// Returns region indices, widest first, and leaves the widths alone. The stable sort keeps equal
// widths in their original order: {320, 640, 320} gives {1, 0, 2}.
std::vector<size_t> recognitionOrder(const std::vector<int>& widths) {
  std::vector<size_t> order(widths.size());
  for (size_t i = 0; i < order.size(); ++i) {
    order[i] = i;
  }
  std::stable_sort(order.begin(), order.end(),
                   [&](size_t a, size_t b) { return widths[a] > widths[b]; });
  return order;
}

// Sixteen lanes each keep the largest value they met first and where, so that the comparisons
// do not wait on one another and run as vector instructions; the first of the lanes' largest is
// the first of all. A NaN or an infinity, which order otherwise, leaves the row to
// std::max_element: x * 0 is 0 for every other value.
__attribute__((target_clones("avx512f", "avx2", "default"))) int64_t firstLargest(
    const float* values, int64_t n) {
  constexpr int64_t kLanes = 16;
  // Rows too short for two full rounds of lanes gain nothing from them. std::max_element also
  // returns the first of equal maxima, so both paths agree.
  if (n < 2 * kLanes) {
    return std::max_element(values, values + n) - values;
  }
  float best[kLanes];
  // Positions are held in 32 bits, as wide as the floats beside them, so n must stay within the
  // range of int32_t.
  int32_t where[kLanes];
  float probe[kLanes];
  for (int64_t j = 0; j < kLanes; ++j) {
    best[j] = values[j];
    where[j] = static_cast<int32_t>(j);
    probe[j] = values[j] * 0.0F;
  }
  int64_t i = kLanes;
  for (; i + kLanes <= n; i += kLanes) {
    for (int64_t j = 0; j < kLanes; ++j) {
      const float x = values[i + j];
      // The comparison is strict, so a later equal value does not replace the earlier position in
      // its lane.
      const bool larger = x > best[j];
      best[j] = larger ? x : best[j];
      where[j] = larger ? static_cast<int32_t>(i + j) : where[j];
      probe[j] += x * 0.0F;
    }
  }
  // The fewer than sixteen values left over go on into lanes 0 upwards. As i is a multiple of 16,
  // each still lands in the lane of its position modulo 16.
  for (int64_t j = 0; i + j < n; ++j) {
    const float x = values[i + j];
    if (x > best[j]) {
      best[j] = x;
      where[j] = static_cast<int32_t>(i + j);
    }
    probe[j] += x * 0.0F;
  }
  float unordered = 0;
  float largest = best[0];
  for (int64_t j = 0; j < kLanes; ++j) {
    unordered += probe[j];
    largest = best[j] > largest ? best[j] : largest;
  }
  // A NaN in any probe survives the additions and compares unequal to zero. Negative values leave
  // only -0, which equals 0, so ordinary rows do not come here.
  if (unordered != 0.0F) {  // NaN
    return std::max_element(values, values + n) - values;
  }
  // Lane order is not position order: with the largest value at positions 3 and 18, lane 2 holds
  // 18 and is met before lane 3. Taking the smallest position gives 3.
  int64_t first = n;
  for (int64_t j = 0; j < kLanes; ++j) {
    if (best[j] == largest) {
      first = std::min<int64_t>(first, where[j]);
    }
  }
  return first;
}

// Greedy CTC decoding: takes the best class of each step, merges repeats and drops blanks. Class 0
// is the blank and class c stands for dictionary[c - 1]. Best classes 0, 3, 3, 0, 3 give the same
// character twice, first over steps 1 to 2 and then at step 4. Values must hold steps * classes
// floats, row by row.
ctcReading ctcDecode(const float* values, int64_t steps, int64_t classes,
                     const std::vector<std::string>& dictionary) {
  ctcReading reading;
  double sum = 0;
  int64_t count = 0;
  int64_t previous = -1;
  for (int64_t t = 0; t < steps; ++t) {
    const float* step = values + t * classes;
    const int64_t best = firstLargest(step, classes);  // first of equal maxima
    // The last test skips classes beyond the dictionary, which would otherwise index past its end.
    if (best != 0 && best != previous && best - 1 < static_cast<int64_t>(dictionary.size())) {
      const size_t begin = reading.Text.size();
      reading.Text += dictionary[best - 1];
      // Begin and End are byte offsets into Text, since an entry may take several bytes; First and
      // Last are step numbers, which breakWords uses to measure gaps.
      reading.Characters.push_back({begin, reading.Text.size(), t, t});
      // Only the first step of a run counts towards the confidence, so a character held over many
      // steps weighs no more than a short one.
      sum += step[best];
      ++count;
    } else if (best != 0 && best == previous && !reading.Characters.empty() &&
               reading.Characters.back().Last == t - 1) {
      // The test on Last matters when a class beyond the dictionary repeats: it added no
      // character, and without the test its run could lengthen the character before it.
      reading.Characters.back().Last = t;  // the character's run goes on
    }
    // Blanks are remembered too; that is what lets a letter be read twice in a row when a blank
    // stands between.
    previous = best;
  }
  // Also avoids a division by zero below; Confidence keeps its initial value.
  if (count == 0) {
    reading.Text.clear();
    reading.Characters.clear();
    return reading;
  }
  reading.Confidence = sum / static_cast<double>(count);
  return reading;
}

namespace {

// A pair of Latin letters or digits is broken apart when the steps between them are wider than
// the line's own letter spacing there by kWiderThanSpacing of a letter, and the recogniser gives
// the space, at one of the steps from the first to the second, a probability of kSureSpace; a
// probability ten times smaller takes kWiderPerDecade of a letter more, down to kLeastSpace,
// below which no pair is broken. The letter spacing is the median of the kNeighbours pairs on
// each side, measured two ways, and the narrower reading of the gap counts: with each letter's
// own width (proportional type), and without (monospace, where an "i" or an "l" stands as wide
// as an "m"). A line of fewer than kLeastPairs pairs, or whose letters stand less than
// kLeastLetterSteps steps apart, leaves no room to tell a word gap, and stays as read.
// Chosen on real screenshots and document pages (Debian programs under Xvfb, their help
// figures, pages of their PDF manuals): the gap alone, at the same rate of false breaks, found
// about a quarter of the missing spaces; with the space's probability, about five in six.
constexpr double kSureSpace = 0.3;
constexpr double kLeastSpace = 0.05;
constexpr double kWiderThanSpacing = 0.2;
constexpr double kWiderPerDecade = 0.5;
constexpr size_t kNeighbours = 3;
constexpr size_t kLeastPairs = 3;
constexpr double kLeastLetterSteps = 2.0;

// How far apart a character stands along the line, in the recogniser's steps, the median letter
// 1: measured on printed pages, proportional serif and sans type, from the characters of words
// printed together.
double letterWidth(char32_t c) {
  static const std::array<float, 128> kWidths = [] {
    std::array<float, 128> widths{};
    // ASCII characters outside the three tables keep the median width of 1, as does anything
    // beyond ASCII in the return below.
    widths.fill(1.0F);
    constexpr std::array<float, 10> digits = {1.21F, 1.09F, 1.14F, 1.10F, 1.19F,
                                              1.10F, 0.89F, 1.13F, 1.14F, 0.96F};
    constexpr std::array<float, 26> upper = {
        1.34F, 1.18F, 1.42F, 1.51F, 1.24F, 1.33F, 1.36F, 1.42F, 1.13F, 0.80F, 1.40F, 1.33F, 1.66F,
        1.50F, 1.34F, 1.44F, 1.40F, 1.51F, 1.29F, 1.40F, 1.34F, 1.69F, 1.70F, 1.43F, 1.30F, 1.29F};
    constexpr std::array<float, 26> lower = {
        1.00F, 1.22F, 1.01F, 1.24F, 0.98F, 0.78F, 1.16F, 1.09F, 0.58F, 0.60F, 1.06F, 0.80F, 1.82F,
        1.19F, 1.07F, 1.20F, 1.07F, 0.88F, 0.95F, 0.78F, 1.20F, 1.11F, 1.56F, 1.16F, 1.04F, 1.34F};
    for (size_t i = 0; i < digits.size(); ++i) {
      widths['0' + i] = digits[i];
    }
    for (size_t i = 0; i < upper.size(); ++i) {
      widths['A' + i] = upper[i];
      widths['a' + i] = lower[i];
    }
    return widths;
  }();
  return c < kWidths.size() ? kWidths[c] : 1.0;
}

// ASCII is answered without asking ICU. Beyond it only letters of the Latin script count, so
// accented letters pass while other scripts' letters and digits do not; nor does the 0 that
// breakWords uses for an unusable entry.
bool latinLetterOrDigit(char32_t c) {
  if (c < 0x80) {
    return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
  }
  UErrorCode status = U_ZERO_ERROR;
  UScriptCode script = uscript_getScript(static_cast<UChar32>(c), &status);
  return U_SUCCESS(status) && script == USCRIPT_LATIN && u_isalpha(static_cast<UChar32>(c)) != 0;
}

// The median (the mean of the middle two of an even count); values is not empty.
double median(std::vector<double>& values) {
  const auto half = static_cast<std::ptrdiff_t>(values.size() / 2);
  // Puts the upper middle value in its place with no larger value before it, so the lower middle
  // is the greatest of the front part. For {4, 1, 3, 2} these are 3 and 2, giving 2.5. The
  // caller's vector is reordered.
  std::nth_element(values.begin(), values.begin() + half, values.end());
  const double upper = values[static_cast<size_t>(half)];
  if (values.size() % 2 == 1) {
    return upper;
  }
  return (*std::max_element(values.begin(), values.begin() + half) + upper) / 2;
}

}  // namespace

// Adds the spaces the decoder left out, working on the reading and the very scores ctcDecode made
// it from. It first measures the gap of each neighbouring pair of Latin letters or digits, then
// judges each gap against those around it, and last rebuilds the text and shifts the characters'
// offsets. A spaceClass of 0 means the model has no space, and the reading stays as it is.
void breakWords(ctcReading& reading, const float* values, int64_t steps, int64_t classes,
                int64_t spaceClass) {
  if (spaceClass <= 0 || spaceClass >= classes) {
    return;
  }
  struct pair {
    size_t After;     // the pair's first character
    double Steps;     // from the last step of the first to the first step of the second
    double Expected;  // the mean width of the two
    double Space;     // the space's greatest probability over those steps
  };
  std::vector<ctcCharacter>& characters = reading.Characters;
  // Gives 0 for an empty entry or one of several characters, which latinLetterOrDigit refuses, so
  // such an entry never forms a pair.
  auto rune = [&](const ctcCharacter& c) -> char32_t {
    std::string_view text = std::string_view(reading.Text).substr(c.Begin, c.End - c.Begin);
    size_t size = 0;
    const char32_t r = text.empty() ? 0 : base::DecodeRune(text, 0, &size);
    return size == text.size() ? r : 0;  // an entry of one character
  };
  std::vector<pair> pairs;
  for (size_t i = 0; i + 1 < characters.size(); ++i) {
    const ctcCharacter& a = characters[i];
    const ctcCharacter& b = characters[i + 1];
    const char32_t ra = rune(a);
    const char32_t rb = rune(b);
    if (!latinLetterOrDigit(ra) || !latinLetterOrDigit(rb) || b.First >= steps) {
      continue;
    }
    float space = 0;
    // Both end steps are included, since the space may score highest beside its own gap, under a
    // step won by a letter. A character starts after the last step of the one before, so a gap is
    // at least one step.
    for (int64_t t = a.Last; t <= b.First; ++t) {
      space = std::max(space, values[t * classes + spaceClass]);
    }
    pairs.push_back(
        {i, static_cast<double>(b.First - a.Last), (letterWidth(ra) + letterWidth(rb)) / 2, space});
  }
  if (pairs.size() < kLeastPairs) {
    return;
  }
  std::vector<double> scaled;
  scaled.reserve(pairs.size());
  for (const pair& p : pairs) {
    // Dividing by the expected width makes pairs comparable: "m" and "i" average (1.82 + 0.58) / 2
    // = 1.2, so 3 steps between them count as 2.5.
    scaled.push_back(p.Steps / p.Expected);
  }
  if (median(scaled) < kLeastLetterSteps) {
    return;
  }
  std::vector<size_t> breaks;  // after these characters
  std::vector<double> proportional;
  std::vector<double> monospace;
  for (size_t k = 0; k < pairs.size(); ++k) {
    const pair& p = pairs[k];
    // Also keeps a probability of zero away from the logarithm below.
    if (p.Space < kLeastSpace) {
      continue;
    }
    proportional.clear();
    monospace.clear();
    // Up to three pairs on either side, fewer at the ends of the line. The pair itself is left
    // out, so that a wide gap does not raise its own standard. With at least three pairs in all,
    // there are at least two neighbours, so median gets a filled vector.
    for (size_t j = k > kNeighbours ? k - kNeighbours : 0;
         j < std::min(pairs.size(), k + kNeighbours + 1); ++j) {
      if (j != k) {
        proportional.push_back(pairs[j].Steps / pairs[j].Expected);
        monospace.push_back(pairs[j].Steps);
      }
    }
    const double letter = median(proportional);
    const double pitch = median(monospace);
    // The excess over normal spacing, in letters. For 6 steps with Expected 1.2, letter 3 and
    // pitch 3.5, the proportional reading gives (6 - 3.6) / 3 = 0.8 and the monospace one 2.5 /
    // 3.5 = 0.71; the smaller counts. Gaps are at least one step, so neither divisor is zero.
    const double wider =
        std::min((p.Steps - letter * p.Expected) / letter, (p.Steps - pitch) / pitch);
    // A space probability of 0.3 or more needs an excess of 0.2 letter; 0.1 needs 0.2 + 0.5 *
    // log10(3), about 0.44; and 0.05, the least let through, about 0.59.
    const double needed =
        kWiderThanSpacing +
        (p.Space < kSureSpace ? kWiderPerDecade * std::log10(kSureSpace / p.Space) : 0.0);
    if (wider >= needed) {
      breaks.push_back(p.After);
    }
  }
  if (breaks.empty()) {
    return;
  }
  std::string text;
  text.reserve(reading.Text.size() + breaks.size());
  // This is an offset into the old text, while inserted counts the bytes by which the new text has
  // grown so far. Breaks are in ascending order, so one pass with a single next index finds them
  // all.
  size_t copied = 0;
  size_t inserted = 0;
  size_t next = 0;
  for (size_t i = 0; i < characters.size(); ++i) {
    characters[i].Begin += inserted;
    if (next < breaks.size() && breaks[next] == i) {
      // The end is read before it is shifted, because the copying works in old offsets. A new
      // space belongs to neither neighbour: breaking "ab" gives "a b" with a at [0, 1) and b at
      // [2, 3).
      const size_t end = characters[i].End;
      text.append(reading.Text, copied, end - copied);
      text += ' ';
      copied = end;
      characters[i].End += inserted;
      ++inserted;
      ++next;
    } else {
      characters[i].End += inserted;
    }
  }
  text.append(reading.Text, copied, std::string::npos);
  reading.Text = std::move(text);
}

// Entry i of the dictionary is class i + 1, so the last entry's class equals the dictionary's
// size. Zero, the blank, tells breakWords that there is no space class.
int64_t spaceClass(const std::vector<std::string>& dictionary) {
  return !dictionary.empty() && dictionary.back() == " " ? static_cast<int64_t>(dictionary.size())
                                                         : 0;
}

// Scores from 0.35 when no letter belongs to the family to 1 when all do; three fitting letters of
// four give 0.35 + 0.65 * 0.75 = 0.8375. Digits, punctuation and spaces are ignored, and text
// without letters gets a neutral 0.5. The floor keeps a misfit from wiping out a reading's
// confidence altogether.
double scriptCompatibility(std::string_view text, std::string_view family) {
  int letters = 0;
  int compatible = 0;
  for (size_t pos = 0; pos < text.size();) {
    size_t size = 1;
    char32_t rune = base::DecodeRune(text, pos, &size);
    pos += size;
    if ((U_GET_GC_MASK(static_cast<UChar32>(rune)) & U_GC_L_MASK) == 0) {
      continue;
    }
    ++letters;
    UErrorCode status = U_ZERO_ERROR;
    UScriptCode script = uscript_getScript(static_cast<UChar32>(rune), &status);
    if (U_SUCCESS(status) && familyScript(family, script)) {
      ++compatible;
    }
  }
  if (letters == 0) {
    return 0.5;
  }
  return 0.35 + 0.65 * compatible / letters;
}

// Where the line through a and b meets the line through c and d; t is the share of the way from a
// to b. For a = (0, 0), b = (4, 0) and a vertical line at x = 1, t is 0.25 and the result (1, 0).
// Nearly parallel lines have no usable crossing and give b.
paddlePoint lineIntersection(paddlePoint a, paddlePoint b, paddlePoint c, paddlePoint d) {
  double den = (d.Y - c.Y) * (b.X - a.X) - (d.X - c.X) * (b.Y - a.Y);
  if (std::abs(den) < 1e-9) {
    return b;
  }
  double t = ((c.X - a.X) * (d.Y - c.Y) - (c.Y - a.Y) * (d.X - c.X)) / den;
  return {a.X + t * (b.X - a.X), a.Y + t * (b.Y - a.Y)};
}

// Clips the subject by each edge of clip in turn (Sutherland-Hodgman) and measures what is left.
// The clip polygon must be convex, since each edge is treated as a half-plane; its corners may run
// in either direction.
double polygonIntersectionArea(const paddlePolygon& subject, const paddlePolygon& clip) {
  double orientation = 0;
  for (size_t i = 0; i < 4; ++i) {
    const paddlePoint& p = clip[i];
    const paddlePoint& q = clip[(i + 1) % 4];
    orientation += p.X * q.Y - p.Y * q.X;
  }
  // The sign of the clip's area tells which way its corners run, so that the inside test holds for
  // both directions.
  double sign = orientation < 0 ? -1 : 1;
  // Clipping a quadrilateral by four half-planes leaves at most eight points.
  std::array<paddlePoint, 16> buffers[2];
  size_t sizes[2] = {4, 0};
  std::copy(subject.begin(), subject.end(), buffers[0].begin());
  int current = 0;
  for (size_t i = 0; i < 4; ++i) {
    if (sizes[current] == 0) {
      return 0;
    }
    paddlePoint a = clip[i];
    paddlePoint b = clip[(i + 1) % 4];
    auto inside = [&](paddlePoint p) {
      return sign * ((p.Y - a.Y) * (b.X - a.X) - (p.X - a.X) * (b.Y - a.Y)) >= 0;
    };
    const auto& in = buffers[current];
    auto& out = buffers[1 - current];
    size_t n = 0;
    // Starting from the last point makes the closing edge of the polygon be tested like the
    // others.
    paddlePoint prev = in[sizes[current] - 1];
    for (size_t k = 0; k < sizes[current]; ++k) {
      paddlePoint cur = in[k];
      // The edge crosses the clipping line, so the crossing point goes out before cur, which keeps
      // the points in order around the polygon.
      if (inside(cur) != inside(prev)) {
        out[n++] = lineIntersection(prev, cur, a, b);
      }
      if (inside(cur)) {
        out[n++] = cur;
      }
      prev = cur;
    }
    sizes[1 - current] = n;
    current = 1 - current;
  }
  size_t n = sizes[current];
  if (n < 3) {
    return 0;
  }
  const auto& poly = buffers[current];
  double area = 0;
  for (size_t k = 0; k < n; ++k) {
    const paddlePoint& p = poly[k];
    const paddlePoint& q = poly[(k + 1) % n];
    area += p.X * q.Y - p.Y * q.X;
  }
  return std::abs(area) / 2;
}

// Leaves out families whose reading is taken from another one, so the same model run is not
// repeated: ReadAs {0, 0, 2} gives {0, 2}. A family without an entry in ReadAs stands for itself.
std::vector<size_t> familiesToRun(const recognizerPlan& plan) {
  std::vector<size_t> run;
  for (size_t i = 0; i < plan.Names.size(); ++i) {
    if (i >= plan.ReadAs.size() || plan.ReadAs[i] == i) {
      run.push_back(i);
    }
  }
  return run;
}

namespace {

// The reading of one region from the readings of the plan's families (readings[i] for
// plan.Names[i], taken from plan.ReadAs where a family reads as another): the only family's
// reading, or under "auto" the candidate whose script fits its family best.
paddleReading chooseReading(const recognizerPlan& plan,
                            const std::vector<const ctcReading*>& readings) {
  // A single family has no rival, so its reading is returned even when it is blank.
  if (plan.Names.size() == 1) {
    return paddleReading{readings[0]->Text, plan.Names[0], readings[0]->Confidence};
  }
  struct candidate {
    paddleReading reading;
    double score = 0;
  };
  std::vector<candidate> candidates;
  for (size_t i = 0; i < plan.Names.size(); ++i) {
    const std::string& family = plan.Names[i];
    // ReadAs is followed one step only, so it has to name a family that is itself run; otherwise
    // the reading found here is an empty one.
    const ctcReading& reading = *readings[i < plan.ReadAs.size() ? plan.ReadAs[i] : i];
    if (base::TrimSpace(reading.Text).empty()) {
      continue;
    }
    // Scored under this family's own name even when the text came from another, so families
    // sharing a reading are told apart by script. Latin text with confidence 0.9 scores 0.9 under
    // "latin" but 0.315 under "eslav". The score only ranks; the plain confidence is what is
    // returned.
    double score = scriptCompatibility(reading.Text, family) * reading.Confidence;
    candidates.push_back({{reading.Text, family, reading.Confidence}, score});
  }
  if (candidates.empty()) {
    return paddleReading{};
  }
  std::stable_sort(candidates.begin(), candidates.end(),
                   [](const candidate& a, const candidate& b) {
                     if (a.score != b.score) {
                       return a.score > b.score;
                     }
                     // Equal scores fall back to the name, so the choice does not depend on the
                     // plan's order.
                     return a.reading.Recognizer < b.reading.Recognizer;
                   });
  return std::move(candidates.front().reading);
}

}  // namespace

// Reads one crop with one family's session. The input is prepared before the gate is entered, so
// scaling does not hold it; the entry then lasts until return, covering both the inference and the
// decoding. The caller owns input and may pass it again for the next crop, but not from two
// threads at once.
base::Result<ctcReading> PaddleEngine::readCrop(const base::Context& ctx, paddleSession& session,
                                                const std::string& family,
                                                const imaging::RGBAImage& crop,
                                                std::vector<float>& input, callGate::call who,
                                                size_t worker) {
  const recognizerConfig& config = session.Config;
  const int64_t classes = static_cast<int64_t>(config.Characters.size()) + 1;
  const int width = recognizerInputWidth(crop.Width(), crop.Height(), config);
  input.resize(static_cast<size_t>(3) * config.Height * width);
  writeRecognizerInput(crop, config, input.data());
  callGateEntry gate(session.Gate, who);
  if (session.Session.Session == nullptr) {
    return base::Error("PaddleOCR engine is closed");  // Close released it after the look-up
  }
  const ortSession* own = workerSession(session, worker, log_);
  QV_ASSIGN_OR_RETURN(ortValue tensor,
                      floatTensor(input.data(), input.size(), {1, 3, config.Height, width}));
  base::Result<ortValue> output = runSession(ctx, *own, tensor);
  if (!output.ok()) {
    return base::Error::Wrap(output.error(), "PaddleOCR recognizer inference failed ({}): {}",
                             family, output.error());
  }
  QV_ASSIGN_OR_RETURN(std::vector<int64_t> shape, output->Shape());
  // The decoder walks the output by these numbers alone, so a model whose class count is not the
  // dictionary plus the blank has to be refused before its data is read.
  if (shape.size() != 3 || shape[0] != 1 || shape[2] != classes) {
    return base::Error::Format("PaddleOCR model output has unexpected shape [{}]",
                               fmt::join(shape, " "));
  }
  ctcReading reading = ctcDecode(output->Data(), shape[1], classes, config.Characters);
  // Must follow ctcDecode, whose step numbers it needs, and must see the same output values.
  breakWords(reading, output->Data(), shape[1], classes, spaceClass(config.Characters));
  return reading;
}

base::Result<ctcReading> PaddleEngine::runRecognizer(const base::Context& ctx,
                                                     const std::string& family,
                                                     const imaging::RGBAImage& crop) {
  QV_ASSIGN_OR_RETURN(paddleSession * session, recognizer(family));
  std::vector<float> input;
  // Its address, not its value, is handed on as who: it differs between calls that are in progress
  // at the same time.
  const int call = 0;
  return readCrop(ctx, *session, family, crop, input, &call, 0);
}

// Reads a ready crop with each family that has to run, one after another, and stops at the first
// error. Unlike readRegion it leaves the chosen text untrimmed.
base::Result<paddleReading> PaddleEngine::recognizeCrop(const base::Context& ctx,
                                                        const imaging::RGBAImage& crop,
                                                        const recognizerPlan& plan) {
  std::vector<ctcReading> readings(plan.Names.size());
  std::vector<const ctcReading*> byFamily(plan.Names.size());
  for (size_t i : familiesToRun(plan)) {
    QV_ASSIGN_OR_RETURN(readings[i], runRecognizer(ctx, plan.Names[i], crop));
  }
  for (size_t i = 0; i < readings.size(); ++i) {
    // Slots of families that were not run point to empty readings, which chooseReading bypasses
    // through ReadAs. The vector no longer changes size, so the pointers stay valid.
    byFamily[i] = &readings[i];
  }
  return chooseReading(plan, byFamily);
}

// Reads one region with sessions looked up beforehand. The buffers are overwritten throughout, so
// no two workers may use the same ones at once; cancellation is checked before any pixel work.
base::Result<paddleReading> PaddleEngine::readRegion(
    const base::Context& ctx, const imaging::RGBAImage& picture, const paddleRegion& region,
    const recognizerPlan& plan, const std::vector<paddleSession*>& sessions,
    recognitionBuffers& buffers, callGate::call who, size_t worker) {
  if (std::optional<base::Error> err = ctx.Err()) {
    return *err;
  }
  // The crop is made once, for every family.
  rectifyRegionInto(picture, region, buffers.Crop, buffers.Unturned);
  std::vector<ctcReading> readings(plan.Names.size());
  for (size_t family : familiesToRun(plan)) {
    QV_ASSIGN_OR_RETURN(readings[family], readCrop(ctx, *sessions[family], plan.Names[family],
                                                   buffers.Crop, buffers.Input, who, worker));
  }
  std::vector<const ctcReading*> byFamily(plan.Names.size());
  for (size_t family = 0; family < plan.Names.size(); ++family) {
    byFamily[family] = &readings[family];
  }
  paddleReading reading = chooseReading(plan, byFamily);
  reading.Text = std::string(base::TrimSpace(reading.Text));
  return reading;
}

// Sessions are indexed like plan.Names, but a family that reads as another keeps a null pointer,
// so go through familiesToRun before using one.
base::Result<std::vector<paddleSession*>> PaddleEngine::planSessions(const recognizerPlan& plan) {
  std::vector<paddleSession*> sessions(plan.Names.size());
  for (size_t family : familiesToRun(plan)) {
    QV_ASSIGN_OR_RETURN(sessions[family], recognizer(plan.Names[family]));
  }
  return sessions;
}

// Works out input widths from the regions' shapes alone, without making any crop. The first family
// that runs stands for the rest, so the plan must have at least one; the order affects timing, not
// results.
std::vector<size_t> PaddleEngine::readingOrder(const std::vector<paddleRegion>& regions,
                                               const recognizerPlan& plan,
                                               const std::vector<paddleSession*>& sessions) {
  std::vector<int> widths;
  const recognizerConfig& config = sessions[familiesToRun(plan).front()]->Config;
  for (const paddleRegion& region : regions) {
    cropSize size = rectifiedSize(region);
    widths.push_back(recognizerInputWidth(size.Width, size.Height, config));
  }
  return recognitionOrder(widths);
}

void applyReading(paddleRegion& region, paddleReading reading) {
  region.Text = std::move(reading.Text);
  region.RecognizerConfidence = reading.Confidence;
  region.Recognizer = std::move(reading.Recognizer);
}

// Reads all regions in parallel and fills them in afterwards. The regions are not touched until
// every worker is done, so an error leaves them as they were.
base::Status PaddleEngine::recognizeRegions(const base::Context& ctx,
                                            const imaging::RGBAImage& picture,
                                            std::vector<paddleRegion>& regions,
                                            const recognizerPlan& plan) {
  if (regions.empty()) {
    return base::Ok();
  }
  QV_ASSIGN_OR_RETURN(std::vector<paddleSession*> sessions, planSessions(plan));
  // The widest regions are read first, so that the last inferences to end are short ones.
  const std::vector<size_t> order = readingOrder(regions, plan, sessions);
  std::vector<std::optional<paddleReading>> readings(regions.size());
  const auto workers = static_cast<size_t>(std::max(threads_, 1));
  // One set of buffers per worker that can have work: with 8 threads and 3 regions, three sets.
  std::vector<recognitionBuffers> perWorker(std::min(workers, regions.size()));
  // All workers pass the same address, so their entries at the gate count under one call.
  const int call = 0;
  QV_RETURN_IF_ERROR(
      onWorkersUntilFailure(order.size(), workers, [&](size_t worker, size_t k) -> base::Status {
        base::Result<paddleReading> reading = readRegion(
            ctx, picture, regions[order[k]], plan, sessions, perWorker[worker], &call, worker);
        if (!reading.ok()) {
          return reading.error();
        }
        // Slot k belongs to the k-th region in reading order, not to region k; the loop below maps
        // it back through order.
        readings[k] = std::move(reading).value();
        return base::Ok();
      }));
  for (size_t k = 0; k < order.size(); ++k) {
    applyReading(regions[order[k]], std::move(*readings[k]));
  }
  return base::Ok();
}

}  // namespace quorvanta::ocr
