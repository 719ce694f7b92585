// The batch renderer: the typesetting configuration with the font cache and the inpainting
// engine it owns. It plans a picture (Prepare), and after text removal draws the planned
// blocks into it (Draw).
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/result.h"
#include "imaging/image.h"
#include "inpaint/engine.h"
#include "ocr/page.h"
#include "render/candidates.h"
#include "render/document.h"
#include "render/font.h"
#include "render/placement.h"
#include "render/source_geometry.h"
#include "render/structure.h"
#include "render/translation_document.h"
#include "render/typography.h"

namespace quorvanta::render {

class Renderer {
 public:
  Renderer(RenderConfig config, std::string fontPath, std::unique_ptr<inpaint::Engine> inpainter);
  Renderer(const Renderer&) = delete;
  Renderer& operator=(const Renderer&) = delete;

  // Closes the font cache, then the inpainting engine, and returns the engine's result.
  base::Status Close();

  [[nodiscard]] const RenderConfig& config() const { return config_; }
  fontCache& fonts() { return fonts_; }
  inpaint::Engine& inpainter() { return *inpainter_; }

  // Whether the font can set the text: every letter Latin or Cyrillic and every character
  // (white space aside) with a glyph, at the configured minimum size.
  base::Result<bool> supportsText(std::string_view text);

  // The render document of one picture from its OCR page and translation document: every
  // paragraph drawn or skipped with its reason, every decision recorded. Problems of single
  // blocks never fail the picture; coordinate, font, sampling, layout and metrics errors do
  // (the document is then empty).
  base::Result<RenderDocument> Prepare(const base::Context& ctx, const imaging::RGBAImage& source,
                                       const ocr::OCRPage& page,
                                       const TranslationDocument& translation);

  // Paints every block's lines in its text colour, in place (positions measured from the
  // picture's top-left pixel); stops at the context's end or a font error, leaving what was
  // drawn.
  base::Status Draw(const base::Context& ctx, imaging::RGBAImage& target,
                    const RenderDocument& document);

  // Steps of planning and placement.
  base::Result<std::vector<layoutCandidate>> layoutCandidates(const layoutInput& in);
  [[nodiscard]] TextFitRequest textFitRequest(const std::string& text, double minimum,
                                              double maximum, double preferred,
                                              double sourceLineStep) const;
  base::Result<blockLayout> bestCandidateFit(const base::Context& ctx, const layoutInput& in,
                                             double maximum, double minimum,
                                             const std::string& verticalAlign,
                                             const std::vector<layoutCandidate>& candidates,
                                             bool emergency, bool collisionSearch);
  base::Result<blockLayout> forceFitBlockWithin(const base::Context& ctx, const layoutInput& in,
                                                const std::string& verticalAlign,
                                                const std::vector<OCRBox>& protect);
  // The box, size and lines of one block; in.own indexes in.occupied (−1 for none).
  base::Result<blockLayout> fitBlockWithin(const base::Context& ctx, layoutInput in);

 private:
  RenderConfig config_;
  fontCache fonts_;
  std::unique_ptr<inpaint::Engine> inpainter_;
};

// The contrast below which a line's text colour is taken for unreadable among its surroundings
// (WCAG's bar for large text).
inline constexpr double minimumDrawnContrast = 3;
// The colour is judged before it is drawn, on the picture with the source lettering removed;
// the finished picture measures a little lower (the anti-aliased edges of the glyphs, the
// lines drawn beside it, a JPEG's re-encoding), so the judgement keeps this margin over the bar.
inline constexpr double drawnContrastMargin = 1.15;

// The colour a line is drawn in: its block's text colour, or, when that has a contrast below
// minimumDrawnContrast × drawnContrastMargin against the median of the ring of
// backgroundSampleWidth pixels round the line's ink box in the picture or against the median
// of the pixels inside that box (the surface the glyphs stand on), black or white, whichever
// has the higher of the two lower contrasts.
base::Result<RenderColor> readableLineColor(const base::Context& ctx,
                                            const imaging::RGBAImage& picture, RenderColor colour,
                                            const OCRBox& ink);

// The renderer of the program folder: ratios of exactly 0 take their defaults, the
// configuration is validated, an engine is required, and the font bin/fonts/regular.ttf is
// read only when first used.
base::Result<std::unique_ptr<Renderer>> NewRenderer(const std::string& executableDir,
                                                    RenderConfig config,
                                                    std::unique_ptr<inpaint::Engine> inpainter);

}  // namespace quorvanta::render
