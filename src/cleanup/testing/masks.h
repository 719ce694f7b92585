// Masks drawn as text for the tests: one string a row, '#' for a set pixel, '.' for unset.
#pragma once

#include <string>
#include <vector>

#include "imaging/image.h"

namespace quorvanta::cleanup::testing {

// A mask whose top-left pixel is (x, y) with the drawn rows.
inline imaging::GrayImage drawnMask(int x, int y, const std::vector<std::string>& rows) {
  int width = rows.empty() ? 0 : static_cast<int>(rows[0].size());
  imaging::GrayImage mask =
      imaging::GrayImage::New(imaging::Rect{x, y, x + width, y + static_cast<int>(rows.size())});
  for (size_t r = 0; r < rows.size(); r++) {
    for (size_t c = 0; c < rows[r].size(); c++) {
      if (rows[r][c] == '#') {
        mask.Set(x + static_cast<int>(c), y + static_cast<int>(r), 255);
      }
    }
  }
  return mask;
}

// The rows of a mask as drawn by drawnMask; a value other than 0 and 255 is drawn as '?'.
inline std::vector<std::string> maskRows(const imaging::GrayImage& mask) {
  std::vector<std::string> rows;
  for (int y = mask.Bounds.MinY; y < mask.Bounds.MaxY; y++) {
    std::string row;
    for (int x = mask.Bounds.MinX; x < mask.Bounds.MaxX; x++) {
      uint8_t v = mask.Get(x, y);
      row += v == 0 ? '.' : v == 255 ? '#' : '?';
    }
    rows.push_back(row);
  }
  return rows;
}

}  // namespace quorvanta::cleanup::testing
