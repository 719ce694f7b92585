// Graphics protection: which candidate pixels of a cleanup region are lines, frames, rules or
// shapes that must survive the removal of the lettering, and which connected components of
// text pixels are not lettering at all. The text height th of a region is at least 1.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "cleanup/mask.h"
#include "cleanup/mask_config.h"
#include "imaging/image.h"
#include "ocr/page.h"

namespace quorvanta::cleanup {

// Reason codes of protected and rejected components.
inline constexpr std::string_view kHorizontalGraphics = "horizontal_graphics";
inline constexpr std::string_view kVerticalGraphics = "vertical_graphics";
inline constexpr std::string_view kGraphicsLineNetwork = "graphics_line_network";
inline constexpr std::string_view kOutsideOCRRegion = "outside_ocr_region";
inline constexpr std::string_view kComponentTooLarge = "component_too_large";
inline constexpr std::string_view kComplexGraphics = "complex_graphics";
inline constexpr std::string_view kComponentExtendsOutsideOCR = "component_extends_outside_ocr";
inline constexpr std::string_view kDetachedGraphics = "detached_graphics";

// Region levels.
inline constexpr std::string_view kLevelWord = "word";
inline constexpr std::string_view kLevelLine = "line";
inline constexpr std::string_view kLevelParagraph = "paragraph";

// One protected line component or rejected component.
struct CleanupComponentRejection {
  ocr::OCRBox Box;  // the component's bounding rectangle
  int64_t Width = 0;
  int64_t Height = 0;
  int64_t Area = 0;        // pixel count
  double AspectRatio = 0;  // max(w, h) ÷ max(1, min(w, h))
  double FillRatio = 0;    // Area ÷ max(1, w × h)
  std::string Reason;

  friend bool operator==(const CleanupComponentRejection&,
                         const CleanupComponentRejection&) = default;
};

// The protected pixels among the candidates: long thin horizontal runs, vertical runs through
// the whole height of the candidate's bounds, and the line-like or network-like shapes they
// form. The result has the candidate's bounds.
imaging::GrayImage detectProtectedLinePixels(const imaging::GrayImage& candidate, int textHeight,
                                             const cleanupMaskConfig& config);

// Why a component of text pixels is not lettering, or the empty text when it is. ocrBounds is
// the region's own rectangle and searchBounds its search rectangle.
std::string rejectComponent(const maskComponent& component, const imaging::Rect& ocrBounds,
                            const imaging::Rect& searchBounds, std::string_view level,
                            int textHeight, const cleanupMaskConfig& config);

// Which of the components accepted as the lettering of one word are a control or icon that
// the word's box took in beside it (a check box, a radio button, a tree expander, a search
// glass): the components are grouped from left to right wherever they stand less than a
// quarter of the text height apart, as letters of a word do, and a group at either end that
// is at most one text height wide but at least half of it wide and tall, stands apart from the rest
// by that gap, and is at most half as wide as the rest is flagged.
std::vector<bool> detachedEndGraphics(const std::vector<maskComponent>& accepted, int textHeight);

CleanupComponentRejection componentRejection(const maskComponent& component, std::string reason);

}  // namespace quorvanta::cleanup
