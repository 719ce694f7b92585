// Resampling of pictures and masks for the inpainting engine.
#pragma once

#include <cstdint>

#include "imaging/image.h"

namespace quorvanta::inpaint {

// Scales an RGBA pixel block of sw × sh (rows sstride bytes apart) into dw × dh with the
// Catmull-Rom filter, every channel on its own (straight colours; the engine reads no alpha).
// False when the resampler could not run (it found no memory for its buffers); the
// destination is then not written.
[[nodiscard]] bool resizeCatmullRom(const uint8_t* src, int sw, int sh, int sstride, uint8_t* dst,
                                    int dw, int dh, int dstride);

// Scales a grey block with the nearest-neighbour filter: destination pixel (x, y) reads the
// source pixel under its centre.
void resizeNearest(const uint8_t* src, int sw, int sh, int sstride, uint8_t* dst, int dw, int dh,
                   int dstride);

// Whether the pixel buffer holds every row of the bounds.
bool hasPixels(const imaging::RGBAImage& image);
bool hasPixels(const imaging::GrayImage& image);

}  // namespace quorvanta::inpaint
