// The controls a toolkit sets just before a label: a check box, a radio button, an icon. OCR
// often takes them into the label's box; the translation is set after them, never over them.
#pragma once

#include <optional>

#include "imaging/image.h"
#include "render/document.h"
#include "render/geometry.h"

namespace quorvanta::render {

// How far, as a colour distance from 0 to 1, a control's pixels stand from the colour of the
// lettering beside it: a toolkit draws check boxes and radio buttons in its accent colour or in
// the grey of an empty frame, while lettering keeps the text colour.
inline constexpr double kControlColourDelta = 0.25;

// The control at the start of one source line, when there is one, and where the line's
// lettering after it begins.
struct leadingControl {
  OCRBox box;             // the control's ink
  int64_t textStart = 0;  // the first column of the lettering after it
};

// Looks at the columns from one line height before the line box to two line heights into it:
// the first run of ink (pixels that stand off the background), set apart from the next run by
// 3 px or more, is a control when it is square within 40 %, between 0.4 and 1 line height
// wide and tall, begins no later than half a line height into the box, and hardly any of its
// pixels come near the colour of the lettering after it (the cores of its strokes; a sampled
// text colour may have taken in the control's colour, and a label drawn all in grey is no
// control however far its first letter stands from the sampled black), or at most half as
// large a share of them as of the line's lettering after it (a grey frame that a lossy codec
// darkened in places, beside lettering whose cores keep their colour). A pictogram in the text
// colour is a control too, beginning up to one line height into the box (after a tree's
// expander): square within a fifth, it reaches above every letter of the line after it and
// below their baseline; or, beginning as early as any control, it is a solid square set apart
// from the lettering after it by a wider gap than any between the runs that follow (an icon
// before a CJK label, as tall as its characters), or a square as far apart that reaches above
// the lettering and down to its baseline, taller than it (an icon drawn in thin strokes). A run
// of which no more than half lies in the line box, set apart from the lettering in it, is a
// control too (an icon before a list label that the box cuts at its edge).
std::optional<leadingControl> findLeadingControl(const imaging::RGBAImage& picture,
                                                 const OCRBox& line, const RenderColor& background);

}  // namespace quorvanta::render
