// Windows icon files (ICO): the directory of images, the choice of the image that fits a size
// best, and the images themselves (uncompressed bitmaps and PNG).
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "imaging/image.h"

namespace quorvanta::tray {

// One image of an ICO as its directory entry describes it.
struct iconFrame {
  int index = 0;  // place in the directory, from 0
  int width = 0;
  int height = 0;
  uint16_t bitCount = 0;
  std::string_view data;  // the image's bytes (a bitmap without file header, or a PNG file)
};

// Reads the directory; every image's bytes lie inside data. Fails on a malformed file.
base::Result<std::vector<iconFrame>> parseICO(std::string_view data);

// Whether a candidate fits the wanted size better than the best so far: nearer in size, then
// not smaller than wanted, then more bits per pixel, then larger.
bool iconFrameBetter(const iconFrame& candidate, const iconFrame& best, int wantWidth,
                     int wantHeight);

// The image that fits the wanted size best; ties keep the earlier image.
base::Result<iconFrame> selectIconFrame(const std::vector<iconFrame>& frames, int wantWidth,
                                        int wantHeight);

// The image's pixels, at the size its directory entry gives.
base::Result<imaging::RGBAImage> decodeIconFrame(const iconFrame& frame);

// The program's icon, built into the executable.
std::string_view embeddedIcon();

}  // namespace quorvanta::tray
