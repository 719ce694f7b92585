/*
 * Checks the debug drawing pixel by pixel. Each canvas is first filled with a colour that the
 * drawing does not use, and the result is turned into rows of characters, so that expected
 * pictures can be written down as text and untouched pixels stand out. The later tests draw one
 * small sample page in different views, then run the whole way from encoded source to written
 * file, including a source that cannot be decoded and a context that has ended.
 */
#include "imagebatch/debug.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>
#include "base/testing/files.h"
#include "imaging/codec.h"

namespace quorvanta::imagebatch {
namespace {

// The canvas as text rows: '.' untouched, '#' the colour, 'p' the plate, '?' anything else.
std::vector<std::string> picture(const imaging::RGBAImage& img, debugColor c) {
  // One colour is asked for at a time, so pixels in the other outline colours come out as '?'.
  std::vector<std::string> rows;
  for (int y = img.Bounds.MinY; y < img.Bounds.MaxY; ++y) {
    std::string row;
    for (int x = img.Bounds.MinX; x < img.Bounds.MaxX; ++x) {
      const uint8_t* p = img.At(x, y);
      if (p[0] == 1 && p[1] == 2 && p[2] == 3 && p[3] == 4) {
        row += '.';
      } else if (p[0] == c.R && p[1] == c.G && p[2] == c.B && p[3] == c.A) {
        row += '#';
      } else if (p[0] == 0 && p[1] == 0 && p[2] == 0 && p[3] == 220) {
        row += 'p';
      } else {
        row += '?';
      }
    }
    rows.push_back(row);
  }
  return rows;
}

imaging::RGBAImage canvas(int w, int h) {
  imaging::RGBAImage img = imaging::RGBAImage::New(w, h);
  // Four bytes to a pixel. The fill differs from the drawing colours and from zero, so a pixel
  // wrongly set to transparent black would show as '?'.
  for (size_t i = 0; i < img.Pix.size(); i += 4) {
    img.Pix[i] = 1;
    img.Pix[i + 1] = 2;
    img.Pix[i + 2] = 3;
    img.Pix[i + 3] = 4;
  }
  return img;
}

TEST(DebugDrawing, Boxes) {
  struct Case {
    ocr::OCRBox box;
    int thickness;
    std::vector<std::string> want;
  };
  // In the first case the second ring has crossed over in both directions and draws nothing. In
  // the second, ring 0 covers columns 0 and 2 and ring 1 the single column 1, which fills the box.
  // For {-2, -2, 4, 4} the right column and the bottom row are -2 + 4 - 1 = 1, the only edges
  // inside.
  const Case cases[] = {
      {{1, 1, 1, 1}, 2, {".....", ".#...", ".....", "....."}},
      {{0, 0, 3, 4}, 2, {"###..", "###..", "###..", "###.."}},
      {{1, 0, 4, 3}, 1, {".####", ".#..#", ".####", "....."}},
      {{3, 2, 9, 9}, 1, {".....", ".....", "...##", "...#."}},  // clipped at the edges
      {{-2, -2, 4, 4}, 1, {".#...", "##...", ".....", "....."}},
      // No width: the two columns of each ring still stand, right of the left one.
      {{1, 1, 0, 3}, 3, {".....", "##...", "###..", "##..."}},
  };
  for (const Case& c : cases) {
    imaging::RGBAImage img = canvas(5, 4);
    drawBox(img, c.box, debugGreen, c.thickness);
    EXPECT_EQ(picture(img, debugGreen), c.want);
  }
}

TEST(DebugDrawing, LinesAndPolygons) {
  imaging::RGBAImage img = canvas(6, 5);
  // Five steps across and two down: y moves on at x = 2 and x = 4, which makes three level pairs.
  drawLine(img, 0, 0, 5, 2, debugRed, 1);
  EXPECT_EQ(picture(img, debugRed),
            (std::vector<std::string>{"##....", "..##..", "....##", "......", "......"}));

  // A polygon partly outside the picture is drawn where it is inside; corners are rounded
  // half away from zero.
  img = canvas(6, 5);
  // The corners become (1, 0), (8, 0), (8, 4) and (1, 4). The right edge is outside the six
  // columns; the pen of 2 draws the top on rows 0 and 1 and the left side on columns 1 and 2, and
  // only the first row of the bottom edge fits.
  drawPolygon(img, {{{0.5, 0.4}, {7.5, 0.4}, {7.5, 3.5}, {0.5, 3.5}}}, debugBlue, 2);
  EXPECT_EQ(picture(img, debugBlue),
            (std::vector<std::string>{".#####", ".#####", ".##...", ".##...", ".#####"}));
}

TEST(DebugDrawing, LabelsUseTheGlyphTable) {
  imaging::RGBAImage img = canvas(20, 8);
  drawLabel(img, 0, 0, "p1-x", debugRed);
  // P, 1, -, then "?" for X, each 4 pixels apart on a 18 x 7 plate.
  EXPECT_EQ(picture(img, debugRed), (std::vector<std::string>{
                                        "pppppppppppppppppp..",
                                        "p##ppp#pppppp###pp..",
                                        "p#p#p##pppppppp#pp..",
                                        "p##ppp#pp###pp##pp..",
                                        "p#pppp#ppppppppppp..",
                                        "p#ppp###pppppp#ppp..",
                                        "pppppppppppppppppp..",
                                        "....................",
                                    }));
}

TEST(DebugDrawing, LabelsAreClippedAtTheEdge) {
  imaging::RGBAImage img = canvas(6, 4);
  // The plate would be 10 by 7 pixels from (3, 1), of which 3 by 3 fit. The first glyph begins at
  // column 4; for the second, gx = 3 + 4 = 7 is beyond the edge and ends the loop.
  drawLabel(img, 3, 1, "88", debugRed);
  EXPECT_EQ(picture(img, debugRed),
            (std::vector<std::string>{"......", "...ppp", "...p##", "...p#p"}));
}

TEST(DebugDrawing, GlyphTable) {
  const std::string known = "0123456789ABEFLPR-?";
  std::set<std::array<uint8_t, 5>> distinct;
  for (const char c : known) {
    distinct.insert(debugGlyph(static_cast<char32_t>(c)));
  }
  // A set drops duplicates, so equal sizes mean that no two characters share a glyph.
  EXPECT_EQ(distinct.size(), known.size());
  EXPECT_EQ(debugGlyph('S'), debugGlyph('?'));
  EXPECT_EQ(debugGlyph(U'Ж'), debugGlyph('?'));
  EXPECT_EQ(debugGlyph('a'), debugGlyph('?'));  // the table holds upper case only
}

ocr::OCRPage samplePage() {
  ocr::OCRPage page;
  ocr::OCRRegionDiagnostic safe;
  safe.Polygon = {{{1, 1}, {4, 1}, {4, 3}, {1, 3}}};
  safe.Box = {1, 1, 4, 3};
  safe.DetectorConfidence = 99.5;
  safe.RecognizerConfidence = 92.5;
  safe.Recognized = true;
  safe.TextAccepted = true;
  safe.CleanupSafe = true;
  // The copy keeps the Box and both scores, so in the detector view its label lands exactly on
  // that of the first region; only the polygon and the flags tell them apart.
  ocr::OCRRegionDiagnostic noise = safe;
  noise.Polygon = {{{10, 10}, {12, 10}, {12, 12}, {10, 12}}};
  noise.Recognized = false;
  noise.TextAccepted = false;
  noise.CleanupSafe = false;
  page.Diagnostics.Regions = {safe, noise};
  ocr::OCRParagraph paragraph;
  paragraph.ID = "p1-b1-par1";
  paragraph.Box = {0, 0, 30, 20};
  ocr::OCRLine line;
  line.Box = {2, 10, 20, 8};
  ocr::OCRWord word;
  word.Box = {3, 11, 5, 5};
  line.Words = {word};
  paragraph.Lines = {line};
  page.Paragraphs = {paragraph};
  return page;
}

TEST(DebugDrawing, Views) {
  const ocr::OCRPage page = samplePage();
  const base::Context ctx = base::Context::Background();
  imaging::RGBAImage detector = canvas(40, 30);
  ASSERT_TRUE(drawOCRDebugView(ctx, detector, page, "detector").ok());
  EXPECT_EQ(picture(detector, debugRed)[11].substr(10, 3), "###");  // the unaccepted region
  // The detector's 99.5 reads 100: three glyphs on a 14-pixel plate at (3, 3).
  EXPECT_EQ(picture(detector, debugGreen)[3].substr(3, 15), "pppppppppppppp.");

  imaging::RGBAImage recognized = canvas(40, 30);
  ASSERT_TRUE(drawOCRDebugView(ctx, recognized, page, "recognized").ok());
  EXPECT_EQ(picture(recognized, debugRed)[11].substr(10, 3), "...");
  // 92.5 reads 92: two glyphs on a 10-pixel plate.
  EXPECT_EQ(picture(recognized, debugGreen)[3].substr(3, 11), "pppppppppp.");

  imaging::RGBAImage empty = canvas(40, 30);
  ocr::OCRPage none;
  ASSERT_TRUE(drawOCRDebugView(ctx, empty, none, "recognized").ok());
  EXPECT_EQ(empty.Pix, canvas(40, 30).Pix);

  // Wider than the other canvases because the label's plate reaches column 43.
  imaging::RGBAImage grouped = canvas(50, 30);
  ASSERT_TRUE(drawOCRDebugView(ctx, grouped, page, "grouped").ok());
  // Bottom edges are compared since the label covers rows 2 to 8: 0 + 20 - 1 = 19 for the
  // paragraph, 10 + 8 - 1 = 17 for the line, 11 + 5 - 1 = 15 for the word.
  EXPECT_EQ(picture(grouped, debugRed)[19].substr(0, 30), std::string(30, '#'));
  EXPECT_EQ(picture(grouped, debugBlue)[17].substr(2, 20), std::string(20, '#'));
  EXPECT_EQ(picture(grouped, debugGreen)[15].substr(3, 5), "#####");
  // The label, drawn last, covers the boxes: 10 bytes of "P1-B1-PAR1" on a 42-pixel plate.
  EXPECT_EQ(picture(grouped, debugRed)[2].substr(2, 43), std::string(42, 'p') + ".");

  const base::Context cancelled = base::Context::WithCancel(ctx);
  cancelled.Cancel();
  imaging::RGBAImage stopped = canvas(40, 30);
  // Only the paragraph view asks the context, so the cancellation is tried on this one.
  base::Status s = drawOCRDebugView(cancelled, stopped, page, "grouped");
  ASSERT_FALSE(s.ok());
  EXPECT_TRUE(s.error().Is(base::kCancelled));
}

TEST(DebugDrawing, WritesTheViewAsPNG) {
  base::testing::TempDir dir("qv-debug");
  // JPEG is lossy and has no alpha, so the checks below look at drawn pixels, not at the
  // background.
  const std::vector<uint8_t> source = *imaging::EncodeJPEG(canvas(50, 30), 90);
  const std::string path = (dir.path() / "page.ocr.png").string();
  ASSERT_TRUE(
      renderOCRDebugImage(base::Context::Background(), source, samplePage(), path, "grouped").ok());
  const std::string data = base::testing::ReadFile(path);
  base::Result<imaging::RGBAImage> written =
      imaging::Decode(std::vector<uint8_t>(data.begin(), data.end()));
  ASSERT_TRUE(written.ok());
  EXPECT_EQ(written->Bounds, imaging::Rect::FromSize(50, 30));
  // Set pixels keep their alpha: the plate is black at 220.
  EXPECT_EQ(picture(*written, debugRed)[2].substr(2, 3), "ppp");

  const std::vector<uint8_t> junk = {'n', 'o'};
  base::Status bad = renderOCRDebugImage(base::Context::Background(), junk, samplePage(),
                                         (dir.path() / "x.png").string(), "detector");
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().Message().rfind("decode debug image: ", 0), 0U);
  const base::Context cancelled = base::Context::WithCancel(base::Context::Background());
  cancelled.Cancel();
  EXPECT_TRUE(renderOCRDebugImage(cancelled, source, samplePage(), (dir.path() / "y.png").string(),
                                  "grouped")
                  .error()
                  .Is(base::kCancelled));
  // Neither the undecodable source nor the cancelled run left a file behind.
  EXPECT_EQ(base::testing::FileNames(dir.path()), std::vector<std::string>{"page.ocr.png"});
}

}  // namespace
}  // namespace quorvanta::imagebatch
