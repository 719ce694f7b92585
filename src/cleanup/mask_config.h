// The tunables of the safe text mask and of graphics protection; block cleanup uses
// defaultCleanupMaskConfig unchanged.
#pragma once

#include <cstdint>

namespace quorvanta::cleanup {

struct cleanupMaskConfig {
  int HorizontalPaddingMin = 2;  // search padding of word regions, lower bound (horizontal)
  int HorizontalPaddingMax = 5;  // upper bound; capped further at 3 for line regions
  int VerticalPaddingMin = 1;    // search padding of word regions, lower bound (vertical)
  int VerticalPaddingMax = 4;    // upper bound; capped further at 2 for line regions
  int DilationMin = 1;
  int DilationMax = 3;
  double FringeBackgroundDelta = 0.012;      // least colour distance of a fringe pixel
  int FringeMaxDistance = 3;                 // largest fringe growth, in steps
  double GraphicsBackgroundDelta = 0.04;     // least distance of a graphics candidate (words)
  int ProtectedPadding = 1;                  // dilation of protected pixels (not for words)
  double LineAspectRatio = 6;                // least aspect ratio of a graphics line
  double HorizontalLengthHeightRatio = 2.5;  // least horizontal line length, in text heights
  double VerticalLengthHeightRatio = 0.8;    // least vertical line length, in text heights
  double MaxComponentHeightRatio = 1.35;     // largest component height, in text heights
  double MaxComponentAreaHeightRatio = 2.0;  // largest pixel count, in squared text heights
  double SuspiciousCleanupAreaRatio = 0.3;   // read by block cleanup only
  double MaxCleanupAreaRatio = 0.45;
  double WordMaxCleanupAreaRatio = 0.72;
  double WordMaxHoleAreaHeightRatio = 0.45;  // largest fillable hole, in squared text heights
};

inline constexpr cleanupMaskConfig defaultCleanupMaskConfig{};

}  // namespace quorvanta::cleanup
