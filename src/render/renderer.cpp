#include "render/renderer.h"

#include <unicode/uchar.h>
#include <unicode/uscript.h>

#include <algorithm>
#include <filesystem>
#include <vector>

#include "base/format.h"
#include "render/color.h"
#include "render/layout.h"
#include "render/text.h"

namespace quorvanta::render {

Renderer::Renderer(RenderConfig config, std::string fontPath,
                   std::unique_ptr<inpaint::Engine> inpainter)
    : config_(config), fonts_(std::move(fontPath)), inpainter_(std::move(inpainter)) {}

base::Result<std::unique_ptr<Renderer>> NewRenderer(const std::string& executableDir,
                                                    RenderConfig config,
                                                    std::unique_ptr<inpaint::Engine> inpainter) {
  if (config.Layout.MaximumUpscaleRatio == 0) {
    config.Layout.MaximumUpscaleRatio = 1.05;
  }
  if (config.Layout.PreferredShrinkRatio == 0) {
    config.Layout.PreferredShrinkRatio = 0.85;
  }
  QV_RETURN_IF_ERROR(validate(config));
  if (inpainter == nullptr) {
    return base::Error("invalid image renderer configuration: inpaint engine is required");
  }
  const std::string font =
      (std::filesystem::path(executableDir) / "bin" / "fonts" / "regular.ttf").string();
  return std::make_unique<Renderer>(config, font, std::move(inpainter));
}

base::Status Renderer::Close() {
  fonts_.close();
  return inpainter_->Close();
}

base::Result<bool> Renderer::supportsText(std::string_view text) {
  QV_ASSIGN_OR_RETURN(std::shared_ptr<Face> face, fonts_.face(config_.MinimumFontSize));
  for (size_t pos = 0; pos < text.size();) {
    size_t size = 1;
    const char32_t rune = base::DecodeRune(text, pos, &size);
    pos += size;
    const auto c = static_cast<UChar32>(rune);
    if (!(rune == 0xFFFD && size == 1) && u_isUWhiteSpace(c)) {
      continue;
    }
    if (u_isalpha(c)) {
      UErrorCode status = U_ZERO_ERROR;
      const UScriptCode script = uscript_getScript(c, &status);
      if (U_FAILURE(status) || (script != USCRIPT_LATIN && script != USCRIPT_CYRILLIC)) {
        return false;
      }
    }
    int64_t advance = 0;
    if (!face->GlyphAdvance(rune, &advance)) {
      return false;
    }
  }
  return true;
}

namespace {

// The per-channel median of the picture's pixels inside the box (clipped to the picture).
RenderColor medianInside(const imaging::RGBAImage& picture, const OCRBox& box) {
  const OCRBox b = ClampBox(box, picture.Width(), picture.Height());
  std::vector<RenderColor> pixels;
  pixels.reserve(static_cast<size_t>(boxArea(b)));
  for (int64_t y = b.Y; y < boxBottom(b); ++y) {
    for (int64_t x = b.X; x < boxRight(b); ++x) {
      const uint8_t* p = picture.At(static_cast<int>(x + picture.Bounds.MinX),
                                    static_cast<int>(y + picture.Bounds.MinY));
      pixels.push_back({p[0], p[1], p[2], 255});
    }
  }
  return medianColor(pixels);
}

}  // namespace

base::Result<RenderColor> readableLineColor(const base::Context& ctx,
                                            const imaging::RGBAImage& picture, RenderColor colour,
                                            const OCRBox& ink) {
  if (boxEmpty(ClampBox(ink, picture.Width(), picture.Height()))) {
    return colour;
  }
  QV_ASSIGN_OR_RETURN(BackgroundSample around,
                      SampleBackground(ctx, picture, ink, backgroundSampleWidth,
                                       minimumBackgroundSamples, maximumBackgroundSamples));
  if (around.Count == 0 || around.Fallback) {
    return colour;
  }
  // The surface the glyphs stand on: a selected row or a strip thinner than the ring is what
  // the line is read against, though the ring lies mostly beyond it.
  const RenderColor under = medianInside(picture, ink);
  auto worst = [&](const RenderColor& c) {
    return std::min(ContrastRatio(c, around.Color), ContrastRatio(c, under));
  };
  if (worst(colour) >= minimumDrawnContrast * drawnContrastMargin) {
    return colour;
  }
  const RenderColor black{0, 0, 0, 255};
  const RenderColor white{255, 255, 255, 255};
  return worst(black) >= worst(white) ? black : white;
}

base::Status Renderer::Draw(const base::Context& ctx, imaging::RGBAImage& target,
                            const RenderDocument& document) {
  // Each line's colour is the block's text colour, unless that colour cannot be told from
  // what the line is drawn among: the median of a ring round the line's ink in the picture
  // with the source lettering removed. A block sampled across differently coloured areas, such
  // as a coloured header strip over a white sign, can get a text colour that is the colour of
  // the very surface it is drawn on; such a line is drawn in black or white, whichever stands
  // out more. Every ring is taken before any block draws: the new lettering of the blocks
  // drawn earlier is no surface, and on a textured page it darkens a ring enough that white
  // passes on mid grey where black was the readable colour.
  struct drawnBlock {
    std::shared_ptr<Face> face;
    std::vector<RenderLineLayout> lines;
    std::vector<RenderColor> colours;
  };
  std::vector<drawnBlock> blocks;
  blocks.reserve(document.Blocks.size());
  for (const RenderBlock& block : document.Blocks) {
    if (std::optional<base::Error> err = ctx.Err()) {
      return *err;
    }
    drawnBlock drawn;
    QV_ASSIGN_OR_RETURN(drawn.face, fonts_.face(block.FontSize));
    Face& face = *drawn.face;
    drawn.lines = block.LineLayouts;
    int64_t ascent = block.Ascent > 0 ? block.Ascent : ceilPixels(face.Ascent());
    int64_t lineHeight = block.LineHeight > 0
                             ? block.LineHeight
                             : std::max<int64_t>(1, ceilPixels(face.Ascent() + face.Descent()));
    if (drawn.lines.empty() && !block.Lines.empty()) {
      // Laid out again from the stored lines, spaced by the block's line spacing alone.
      TextFitResult fit;
      fit.Lines = block.Lines;
      fit.LineHeight = std::max<int64_t>(1, ceilPixels(face.Ascent() + face.Descent()));
      fit.LineStep = std::max(fit.LineHeight,
                              roundToInt(std::ceil(static_cast<double>(ceilPixels(face.Height())) *
                                                   block.LineSpacing)));
      for (const std::string& line : block.Lines) {
        fit.LineWidths.push_back(measure(face, line));
      }
      fit.TextHeight = saturatingAdd(
          fit.LineHeight, saturatingMul(static_cast<int64_t>(fit.Lines.size()) - 1, fit.LineStep));
      fit.Ascent = ceilPixels(face.Ascent());
      drawn.lines = positionTextLines(fit, block.TextBox, block.Alignment, block.VerticalAlign,
                                      config_.HorizontalTextPadding, config_.VerticalTextPadding);
      ascent = fit.Ascent;
      lineHeight = fit.LineHeight;
    }
    drawn.colours.reserve(drawn.lines.size());
    for (const RenderLineLayout& line : drawn.lines) {
      QV_ASSIGN_OR_RETURN(RenderColor colour,
                          readableLineColor(ctx, target, block.Foreground,
                                            {line.X, saturatingSub(line.BaselineY, ascent),
                                             line.Width, lineHeight}));
      drawn.colours.push_back(colour);
    }
    blocks.push_back(std::move(drawn));
  }
  for (drawnBlock& drawn : blocks) {
    for (size_t i = 0; i < drawn.lines.size(); ++i) {
      const RenderLineLayout& line = drawn.lines[i];
      if (std::optional<base::Error> err = ctx.Err()) {
        return *err;
      }
      const RenderColor& c = drawn.colours[i];
      // Document positions are measured from the picture's top-left pixel.
      drawn.face->DrawString(target, DrawColor{c.R, c.G, c.B, c.A},
                             saturatingMul(saturatingAdd(line.X, target.Bounds.MinX), 64),
                             saturatingMul(saturatingAdd(line.BaselineY, target.Bounds.MinY), 64),
                             line.Text);
    }
  }
  return base::Ok();
}

}  // namespace quorvanta::render
