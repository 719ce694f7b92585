/*
 * Resizes pixel blocks, smoothly for pictures and by nearest pixel for masks, and checks that a
 * buffer is large enough to be read. The resizers trust the sizes and strides they are given, so
 * hasPixels belongs before them.
 */
#include "inpaint/image.h"

#include <stb_image_resize.h>

namespace quorvanta::inpaint {

bool resizeCatmullRom(const uint8_t* src, int sw, int sh, int sstride, uint8_t* dst, int dw, int dh,
                      int dstride) {
  // With no alpha channel named, the four channels are filtered without weighting by alpha; edge
  // pixels are repeated beyond the border.
  return stbir_resize_uint8_generic(src, sw, sh, sstride, dst, dw, dh, dstride, 4,
                                    STBIR_ALPHA_CHANNEL_NONE, 0, STBIR_EDGE_CLAMP,
                                    STBIR_FILTER_CATMULLROM, STBIR_COLORSPACE_LINEAR, nullptr) != 0;
}

void resizeNearest(const uint8_t* src, int sw, int sh, int sstride, uint8_t* dst, int dw, int dh,
                   int dstride) {
  for (int y = 0; y < dh; ++y) {
    // This is (y + 0.5) * sh / dh in whole numbers, rounded down, so it stays below sh. Going from
    // 4 to 2 reads pixels 1 and 3. The 64-bit type keeps the product from overflowing.
    const int64_t sy = (2 * static_cast<int64_t>(y) + 1) * sh / (2 * static_cast<int64_t>(dh));
    const uint8_t* row = src + sy * sstride;
    uint8_t* out = dst + static_cast<int64_t>(y) * dstride;
    for (int x = 0; x < dw; ++x) {
      out[x] = row[(2 * static_cast<int64_t>(x) + 1) * sw / (2 * static_cast<int64_t>(dw))];
    }
  }
}

bool hasPixels(const imaging::RGBAImage& image) {
  // The empty test comes first so that Height() - 1 is not negative. The last row needs its pixels
  // but no padding up to the stride.
  return !image.Empty() && image.Stride >= image.Width() * 4 &&
         image.Pix.size() >= static_cast<size_t>(image.Stride) * (image.Height() - 1) +
                                 static_cast<size_t>(image.Width()) * 4;
}

bool hasPixels(const imaging::GrayImage& image) {
  return !image.Empty() && image.Stride >= image.Width() &&
         image.Pix.size() >= static_cast<size_t>(image.Stride) * (image.Height() - 1) +
                                 static_cast<size_t>(image.Width());
}

}  // namespace quorvanta::inpaint
