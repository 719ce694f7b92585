#include "render/structure.h"

#include <gtest/gtest.h>

#include "imaging/testing/pictures.h"
#include "render/testing/fixtures.h"

namespace quorvanta::render {
namespace {

void frame(imaging::RGBAImage& picture, const OCRBox& box, int thickness = 2) {
  for (int64_t y = box.Y; y < box.Y + box.Height; ++y) {
    for (int64_t x = box.X; x < box.X + box.Width; ++x) {
      const bool border = x < box.X + thickness || x >= box.X + box.Width - thickness ||
                          y < box.Y + thickness || y >= box.Y + box.Height - thickness;
      if (border) {
        uint8_t* p = picture.At(static_cast<int>(x), static_cast<int>(y));
        p[0] = p[1] = p[2] = 30;
      }
    }
  }
}

struct Page {
  std::vector<ocr::OCRParagraph> paragraphs;
  std::vector<SourceTextGeometry> geometries;

  void add(const std::string& text, const OCRBox& box, int lines = 1) {
    ocr::OCRParagraph& p = paragraphs.emplace_back();
    p.ID = "p" + std::to_string(paragraphs.size());
    p.Text = text;
    p.Box = box;
    for (int i = 0; i < lines; ++i) {
      p.Lines.push_back(testing::line(p.ID + "-l" + std::to_string(i), text, box));
    }
    SourceTextGeometry& g = geometries.emplace_back();
    g.ID = p.ID;
    g.Bounds = box;
    g.Regions = {box};
    g.Level = "paragraph";
  }
};

TEST(StructureTest, LuminanceAndEdgeCounts) {
  const uint8_t white[4] = {255, 255, 255, 255};
  const uint8_t clear[4] = {255, 255, 255, 0};
  const uint8_t red[4] = {255, 0, 0, 255};
  EXPECT_EQ(structuralLuminance(white), 255);
  EXPECT_EQ(structuralLuminance(clear), 0);
  EXPECT_EQ(structuralLuminance(red), 76);
  imaging::RGBAImage picture = testing::solidPicture(10, 6, 255, 255, 255);
  frame(picture, {2, 1, 6, 4}, 1);
  const structuralEdgeMap edges(picture);
  // Row 1 is the frame's top line: horizontal edges against the white row above.
  EXPECT_EQ(edges.rowEdges(1, 0, 10), 6);
  EXPECT_EQ(edges.rowEdges(0, 0, 10), 6);  // the white row above the line differs from it too
  EXPECT_EQ(edges.columnEdges(2, 0, 6), 4);
  // Edge pixels lie on both sides of a step: the white column next to the line counts.
  EXPECT_EQ(findVertical(edges, 0, 9, 1, 1, 5), 1);
  EXPECT_EQ(findVertical(edges, 9, 9, -1, 1, 5), -1);  // column 8 lies past the limit
}

TEST(StructureTest, FramesAroundParagraphs) {
  imaging::RGBAImage picture = testing::solidPicture(600, 400, 255, 255, 255);
  frame(picture, {100, 100, 250, 120});
  Page page;
  page.add("Press the button", {140, 140, 150, 20});
  page.add("to start", {140, 170, 100, 20});
  const std::vector<StructuralParent> parents =
      inferStructuralParents(picture, page.paragraphs, page.geometries);
  ASSERT_EQ(parents.size(), 2u);
  EXPECT_EQ(parents[0].Detection, "stable_border_rectangle");
  // The first edge pixels met from inside are those beside the frame's lines.
  EXPECT_EQ(parents[0].Bounds, (OCRBox{102, 102, 246, 116}));
  EXPECT_EQ(parents[0].Type, "bounded_region");
  EXPECT_EQ(parents[0].ID, "bounded_region-102-102-246-116");
  EXPECT_EQ(parents[1].ID, parents[0].ID);  // one frame, one id
  EXPECT_EQ(parents[0].MaximumLocalExpansion, parents[0].Bounds);

  // A frame round the whole picture is the picture's border, not a container.
  imaging::RGBAImage bordered = testing::solidPicture(600, 400, 255, 255, 255);
  frame(bordered, {5, 5, 590, 390});
  Page alone;
  alone.add("Title", {250, 180, 100, 20});
  const StructuralParent local =
      inferStructuralParents(bordered, alone.paragraphs, alone.geometries)[0];
  EXPECT_EQ(local.Type, "local_text_region");
  EXPECT_EQ(local.Detection, "source_text_cluster");
  EXPECT_EQ(local.Bounds, (OCRBox{190, 120, 220, 140}));  // grown by 3 line heights

  // A paragraph touching the picture's edge has no border on that side.
  imaging::RGBAImage open = testing::solidPicture(600, 400, 255, 255, 255);
  frame(open, {0, 100, 250, 120});
  Page edge;
  edge.add("Edge", {0, 140, 150, 20});
  EXPECT_EQ(inferStructuralParents(open, edge.paragraphs, edge.geometries)[0].Type,
            "local_text_region");
}

// The list of a text-mode installer dialog (testdata/terminal-list.png, the whole screen), its
// first row highlighted by a red bar, with the boxes the recogniser gave. Along the short span of a
// row's box, a letter stroke of the row's first column ("wlp2s0", "lo") is as much a vertical line
// as a border, and with the bar's lower edge above and the dialog's edges it made a "cell" of each
// row of its own, so that the rows shared no context and were drawn at different sizes. The
// rows under the bar lie in one frame, the dialog's part below the bar, whose left side is the
// dialog's border; the highlighted row lies in its bar.
TEST(StructureTest, ALetterBesideARowIsNoBorder) {
  auto decoded =
      imaging::testing::ReadPicture(std::string(QV_RENDER_GOLDEN) + "/terminal-list.png");
  ASSERT_TRUE(decoded.ok()) << decoded.error().Message();
  Page page;
  page.add("enp0s3", {163, 156, 59, 19});
  page.add("Intel Corporation Ethernet", {245, 157, 237, 17});
  page.add("wlp2s0", {162, 174, 60, 21});
  page.add("Wireless network adapter", {244, 175, 220, 19});
  page.add("lo", {162, 192, 25, 22});
  page.add("Loopback interface", {245, 194, 165, 19});
  const std::vector<StructuralParent> parents =
      inferStructuralParents(*decoded, page.paragraphs, page.geometries);
  ASSERT_EQ(parents.size(), 6u);
  EXPECT_EQ(parents[3].Detection, "stable_border_rectangle");
  EXPECT_EQ(parents[3].ID, parents[5].ID);
  EXPECT_EQ(parents[3].Bounds, (OCRBox{102, 174, 504, 171}));  // from the dialog's left border
  EXPECT_EQ(parents[1].Bounds, (OCRBox{156, 155, 369, 20}));   // the bar
}

TEST(StructureTest, RectangleTypes) {
  const OCRBox rect{100, 100, 300, 200};
  struct Case {
    const char* name;
    Page page;
    std::string type;
  };
  std::vector<Case> cases;
  {
    Page p;
    p.add("  Warning ", {150, 150, 100, 20});
    cases.push_back({"header", p, "warning_header"});
  }
  {
    Page p;
    p.add("Do not open", {150, 150, 100, 20});
    p.add("WARNING", {150, 115, 100, 20});
    cases.push_back({"body", p, "warning_body"});
  }
  {
    Page p;
    p.add("Do not open", {150, 150, 100, 20});
    p.add("NOTE", {150, 115, 100, 20});
    cases.push_back({"below a note", p, "bounded_region"});
  }
  {
    Page p;
    p.add("Cell", {300, 150, 80, 20});
    p.add("Neighbour", {410, 150, 60, 20});
    cases.push_back({"cell", p, "table_cell"});
  }
  {
    Page p;
    p.add("Panel", {150, 110, 100, 20});
    p.add("one", {150, 140, 50, 20});
    p.add("two", {150, 170, 50, 20});
    p.add("three", {150, 200, 50, 20});
    cases.push_back({"panel", p, "ui_panel"});
  }
  for (Case& c : cases) {
    EXPECT_EQ(classifyStructuralRectangle(0, rect, 20, c.page.paragraphs, c.page.geometries),
              c.type)
        << c.name;
  }
  Page row;
  row.add("OK", {110, 105, 40, 20});
  EXPECT_EQ(classifyStructuralRectangle(0, {100, 100, 300, 40}, 20, row.paragraphs, row.geometries),
            "control_row");

  // A framed cell carries its id as its cell name.
  imaging::RGBAImage picture = testing::solidPicture(600, 400, 255, 255, 255);
  frame(picture, {100, 100, 200, 60});
  Page table;
  table.add("Cell", {140, 120, 100, 20});
  table.add("Outside", {310, 120, 60, 20});
  const StructuralParent cell =
      inferStructuralParents(picture, table.paragraphs, table.geometries)[0];
  EXPECT_EQ(cell.Type, "table_cell");
  EXPECT_EQ(cell.SourceCell, cell.ID);
}

TEST(StructureTest, DocumentColumns) {
  imaging::RGBAImage picture = testing::solidPicture(800, 600, 255, 255, 255);
  Page page;
  page.add("Left column", {50, 100, 300, 20});
  page.add("Right column", {450, 100, 300, 20});
  page.add("Across the middle", {300, 300, 200, 20});
  const std::vector<StructuralParent> parents =
      inferStructuralParents(picture, page.paragraphs, page.geometries);
  EXPECT_EQ(parents[0].Type, "document_column");
  EXPECT_EQ(parents[0].Detection, "ocr_column_cluster");
  EXPECT_EQ(parents[0].SourceColumn, 1);
  EXPECT_EQ(parents[0].Bounds, (OCRBox{0, 0, 400, 600}));
  EXPECT_EQ(parents[1].SourceColumn, 2);
  EXPECT_EQ(parents[1].Bounds, (OCRBox{400, 0, 400, 600}));
  EXPECT_EQ(parents[2].Type, "local_text_region");
  EXPECT_EQ(parents[2].Bounds, (OCRBox{240, 240, 320, 140}));
  // Text in one half only is no two-column page.
  EXPECT_FALSE(inferDocumentColumn({50, 100, 300, 20}, {page.geometries[0]}, 800, 600).found);
}

TEST(StructureTest, BorderOverlapAndContainment) {
  StructuralParent framed;
  framed.Detection = "stable_border_rectangle";
  framed.Bounds = {0, 0, 300, 200};
  EXPECT_TRUE(overlapsContainerBorder({1, 1, 100, 50}, framed));  // margin 2
  EXPECT_FALSE(overlapsContainerBorder({2, 2, 100, 50}, framed));
  EXPECT_TRUE(overlapsContainerBorder({250, 2, 60, 50}, framed));  // leaves the frame
  StructuralParent column = framed;
  column.Detection = "ocr_column_cluster";
  EXPECT_FALSE(overlapsContainerBorder({250, 2, 60, 50}, column));
  EXPECT_EQ(containmentViolationPixels({250, 0, 60, 10}, framed.Bounds), 100);
  EXPECT_EQ(containmentViolationPixels({0, 0, 60, 10}, framed.Bounds), 0);
}

TEST(StructureTest, DetachedContinuations) {
  auto paragraphs = [](const std::string& before, const std::string& after) {
    std::vector<ocr::OCRParagraph> out(2);
    out[0].Text = before;
    out[0].Box = {100, 100, 300, 40};
    out[0].Lines = {testing::line("a", before, {100, 100, 300, 20}),
                    testing::line("b", "", {100, 120, 300, 20})};
    out[1].Text = after;
    out[1].Box = {102, 142, 200, 20};
    out[1].Lines = {testing::line("c", after, {102, 142, 200, 20})};
    return out;
  };
  EXPECT_TRUE(detachedPaddleContinuation(paragraphs("keep the door closed,", "and locked"), 1));
  EXPECT_FALSE(detachedPaddleContinuation(paragraphs("keep the door closed:", "and locked"), 1));
  EXPECT_FALSE(detachedPaddleContinuation(paragraphs("keep the door closed,", "And locked"), 1));
  EXPECT_FALSE(detachedPaddleContinuation(paragraphs("keep the door closed,", "and locked"), 0));
  auto far = paragraphs("keep the door closed,", "and locked");
  far[1].Box.Y = 200;
  EXPECT_FALSE(detachedPaddleContinuation(far, 1));
}

}  // namespace
}  // namespace quorvanta::render
