// Fonts, pictures and OCR records for the rendering tests.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "imaging/image.h"
#include "inpaint/engine.h"
#include "ocr/page.h"
#include "render/font.h"
#include "render/renderer.h"

namespace quorvanta::render::testing {

// The typesetting font as setup lays it out, and the broken test fonts beside it.
inline std::string regularFont() { return std::string(QV_APP_DIR) + "/bin/fonts/regular.ttf"; }
inline std::string testFont(const std::string& name) {
  return std::string(QV_RENDER_TESTDATA) + "/" + name;
}

// One cache of the regular font for a whole test program.
fontCache& sharedFonts();

// An opaque picture of one colour.
imaging::RGBAImage solidPicture(int width, int height, uint8_t r, uint8_t g, uint8_t b);

// The smallest box holding the pixels of the picture inside `area` whose red channel is below
// the threshold (dark ink on a light picture); the zero box when there are none.
ocr::OCRBox inkBox(const imaging::RGBAImage& picture, const ocr::OCRBox& area,
                   uint8_t threshold = 128);

// An engine that is never asked to inpaint; it only counts its closes.
class idleEngine : public inpaint::Engine {
 public:
  explicit idleEngine(int* closes = nullptr) : closes_(closes) {}
  base::Status Close() override {
    if (closes_ != nullptr) {
      ++*closes_;
    }
    return base::Ok();
  }
  base::Result<inpaint::Result> Inpaint(const base::Context&, const imaging::RGBAImage&,
                                        const imaging::GrayImage&) override {
    return base::Error("not used");
  }

 private:
  int* closes_;
};

// A renderer of the regular font with an idle engine.
std::unique_ptr<Renderer> testRenderer(const RenderConfig& config = DefaultRenderConfig());

// An accepted word and a line of words laid out from their boxes.
ocr::OCRWord word(const std::string& text, ocr::OCRBox box);
ocr::OCRLine line(const std::string& id, const std::string& text, ocr::OCRBox box,
                  std::vector<ocr::OCRWord> words = {});

}  // namespace quorvanta::render::testing
