#include "ocr/recognize.h"

#include <unicode/uchar.h>
#include <unicode/uscript.h>

#include <algorithm>
#include <cmath>

#include "base/format.h"
#include "ocr/engine.h"
#include "ocr/session.h"

namespace quorvanta::ocr {
namespace {

int roundHalfAway(double value) { return static_cast<int>(std::round(value)); }

double distance(paddlePoint a, paddlePoint b) { return std::hypot(a.X - b.X, a.Y - b.Y); }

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

paddlePoint bilinearQuad(const paddlePolygon& p, double u, double v) {
  double w0 = (1 - u) * (1 - v);
  double w1 = u * (1 - v);
  double w2 = u * v;
  double w3 = (1 - u) * v;
  return {p[0].X * w0 + p[1].X * w1 + p[2].X * w2 + p[3].X * w3,
          p[0].Y * w0 + p[1].Y * w1 + p[2].Y * w2 + p[3].Y * w3};
}

imaging::RGBAImage rectifyRegion(const imaging::RGBAImage& page, const paddleRegion& region) {
  const paddlePolygon& p = region.Polygon;
  int w = std::max(1, roundHalfAway(std::max(distance(p[0], p[1]), distance(p[3], p[2]))));
  int h = std::max(1, roundHalfAway(std::max(distance(p[0], p[3]), distance(p[1], p[2]))));
  imaging::RGBAImage crop = imaging::RGBAImage::New(w, h);
  for (int y = 0; y < h; ++y) {
    double v = (y + 0.5) / h;
    uint8_t* row = crop.At(0, y);
    for (int x = 0; x < w; ++x) {
      paddlePoint at = bilinearQuad(p, (x + 0.5) / w, v);
      std::array<uint8_t, 4> color = bilinearColor(page, at.X, at.Y);
      std::copy(color.begin(), color.end(), row + static_cast<size_t>(x) * 4);
    }
  }
  if (h > (3 * w) / 2) {
    return rotateCrop(crop);
  }
  return crop;
}

imaging::RGBAImage rotateCrop(const imaging::RGBAImage& crop) {
  int w = crop.Width();
  int h = crop.Height();
  imaging::RGBAImage out = imaging::RGBAImage::New(h, w);
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      const uint8_t* src = crop.At(crop.Bounds.MinX + x, crop.Bounds.MinY + y);
      std::copy(src, src + 4, out.At(h - 1 - y, x));
    }
  }
  return out;
}

recognizerInputData recognizerInput(const imaging::RGBAImage& crop,
                                    const recognizerConfig& config) {
  const int H = config.Height;
  int w = crop.Width();
  int h = crop.Height();
  int target =
      std::max(1, static_cast<int>(std::ceil(static_cast<double>(H) * w / std::max(h, 1))));
  int limit = config.MaxWidth > 0 ? config.MaxWidth : config.Width;
  int W = std::min(std::max(config.Width, target), limit);
  recognizerInputData out;
  out.Width = W;
  size_t plane = static_cast<size_t>(H) * W;
  out.Data.assign(plane * 3, 0.0F);
  int filled = std::min(target, W);
  double step_x = static_cast<double>(w) / filled;
  double step_y = static_cast<double>(h) / H;
  // (channel / 255 - 0.5) * 2 of every channel value.
  static const std::array<float, 256> kNormalized = [] {
    std::array<float, 256> table{};
    for (int v = 0; v < 256; ++v) {
      table[v] = (static_cast<float>(v) / 255.0F - 0.5F) * 2.0F;
    }
    return table;
  }();
  for (int y = 0; y < H; ++y) {
    double sy = crop.Bounds.MinY + (y + 0.5) * step_y - 0.5;
    size_t row = static_cast<size_t>(y) * W;
    for (int x = 0; x < filled; ++x) {
      std::array<uint8_t, 4> px =
          bilinearColor(crop, crop.Bounds.MinX + (x + 0.5) * step_x - 0.5, sy);
      out.Data[row + x] = kNormalized[px[2]];
      out.Data[plane + row + x] = kNormalized[px[1]];
      out.Data[2 * plane + row + x] = kNormalized[px[0]];
    }
  }
  return out;
}

ctcReading ctcDecode(const float* values, int64_t steps, int64_t classes,
                     const std::vector<std::string>& dictionary) {
  ctcReading reading;
  double sum = 0;
  int64_t count = 0;
  int64_t previous = -1;
  for (int64_t t = 0; t < steps; ++t) {
    const float* step = values + t * classes;
    int64_t best = std::max_element(step, step + classes) - step;  // first of equal maxima
    if (best != 0 && best != previous && best - 1 < static_cast<int64_t>(dictionary.size())) {
      reading.Text += dictionary[best - 1];
      sum += step[best];
      ++count;
    }
    previous = best;
  }
  if (count == 0) {
    reading.Text.clear();
    return reading;
  }
  reading.Confidence = sum / static_cast<double>(count);
  return reading;
}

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

paddlePoint lineIntersection(paddlePoint a, paddlePoint b, paddlePoint c, paddlePoint d) {
  double den = (d.Y - c.Y) * (b.X - a.X) - (d.X - c.X) * (b.Y - a.Y);
  if (std::abs(den) < 1e-9) {
    return b;
  }
  double t = ((c.X - a.X) * (d.Y - c.Y) - (c.Y - a.Y) * (d.X - c.X)) / den;
  return {a.X + t * (b.X - a.X), a.Y + t * (b.Y - a.Y)};
}

double polygonIntersectionArea(const paddlePolygon& subject, const paddlePolygon& clip) {
  double orientation = 0;
  for (size_t i = 0; i < 4; ++i) {
    const paddlePoint& p = clip[i];
    const paddlePoint& q = clip[(i + 1) % 4];
    orientation += p.X * q.Y - p.Y * q.X;
  }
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
    paddlePoint prev = in[sizes[current] - 1];
    for (size_t k = 0; k < sizes[current]; ++k) {
      paddlePoint cur = in[k];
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

base::Result<ctcReading> PaddleEngine::runRecognizer(const base::Context& ctx,
                                                     const std::string& family,
                                                     const imaging::RGBAImage& crop) {
  QV_ASSIGN_OR_RETURN(paddleSession * session, recognizer(family));
  std::lock_guard gate(session->Gate);
  if (session->Session.Session == nullptr) {
    return base::Error("PaddleOCR engine is closed");  // Close released it after the look-up
  }
  const recognizerConfig& config = session->Config;
  recognizerInputData input = recognizerInput(crop, config);
  QV_ASSIGN_OR_RETURN(ortValue tensor, floatTensor(input.Data.data(), input.Data.size(),
                                                   {1, 3, config.Height, input.Width}));
  base::Result<ortValue> output = runSession(ctx, session->Session, tensor);
  if (!output.ok()) {
    return base::Error::Wrap(output.error(), "PaddleOCR recognizer inference failed ({}): {}",
                             family, output.error());
  }
  QV_ASSIGN_OR_RETURN(std::vector<int64_t> shape, output->Shape());
  int64_t classes = static_cast<int64_t>(config.Characters.size()) + 1;
  if (shape.size() != 3 || shape[0] != 1 || shape[2] != classes) {
    return base::Error::Format("PaddleOCR model output has unexpected shape [{}]",
                               fmt::join(shape, " "));
  }
  return ctcDecode(output->Data(), shape[1], shape[2], config.Characters);
}

base::Result<paddleReading> PaddleEngine::recognizeCrop(const base::Context& ctx,
                                                        const imaging::RGBAImage& crop,
                                                        const recognizerPlan& plan) {
  if (plan.Names.size() == 1) {
    QV_ASSIGN_OR_RETURN(ctcReading reading, runRecognizer(ctx, plan.Names[0], crop));
    return paddleReading{std::move(reading.Text), plan.Names[0], reading.Confidence};
  }
  struct candidate {
    paddleReading reading;
    double score = 0;
  };
  std::vector<candidate> candidates;
  std::vector<ctcReading> readings(plan.Names.size());
  for (size_t i = 0; i < plan.Names.size(); ++i) {
    const std::string& family = plan.Names[i];
    const size_t source = i < plan.ReadAs.size() ? plan.ReadAs[i] : i;
    if (source == i) {
      QV_ASSIGN_OR_RETURN(readings[i], runRecognizer(ctx, family, crop));
    }
    const ctcReading& reading = readings[source];
    if (base::TrimSpace(reading.Text).empty()) {
      continue;
    }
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
                     return a.reading.Recognizer < b.reading.Recognizer;
                   });
  return std::move(candidates.front().reading);
}

}  // namespace quorvanta::ocr
