/*
 * Checks the debug output at three levels: the label text, the blending of a mask into pixels, and
 * the full set of files a job leaves on disk. The file tests build a debugJob over a temporary
 * folder, call renderDebugArtifacts directly and then read the folder back. They cover a plain run
 * with empty masks, a job without the debug flag, one blocked file and a cancelled context.
 */
#include "imagebatch/render_debug.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "base/testing/files.h"
#include "imaging/codec.h"

namespace quorvanta::imagebatch {
namespace {

namespace fs = std::filesystem;
using base::testing::ReadFile;
using base::testing::TempDir;

// Listed apart from the table in renderDebugArtifacts, so a suffix renamed there fails the test;
// one added there must be added here too.
const char* const artifactSuffixes[] = {".original.png",
                                        ".candidate-mask.png",
                                        ".strict-text-core-mask.png",
                                        ".fringe-recovery-mask.png",
                                        ".protected-graphics-mask.png",
                                        ".final-cleanup-mask.png",
                                        ".cleanup-overlay.png",
                                        ".cleaned.png",
                                        ".final.png",
                                        ".layout.png",
                                        ".render-candidates.png",
                                        ".render.json"};

imaging::RGBAImage solid(int w, int h, uint8_t v) {
  imaging::RGBAImage image = imaging::RGBAImage::New(w, h);
  // Pixels are four bytes each, so the step of 4 lands on red, and the fourth byte makes the pixel
  // opaque.
  for (size_t i = 0; i < image.Pix.size(); i += 4) {
    image.Pix[i] = image.Pix[i + 1] = image.Pix[i + 2] = v;
    image.Pix[i + 3] = 255;
  }
  return image;
}

imaging::RGBAImage readPNG(const fs::path& p) {
  const std::string bytes = ReadFile(p);
  base::Result<imaging::RGBAImage> image =
      imaging::Decode(std::span(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()));
  // EXPECT is used because ASSERT cannot return from a function with a result. The empty image
  // returned on failure then fails the caller's comparison as well.
  EXPECT_TRUE(image.ok()) << p;
  return image.ok() ? *image : imaging::RGBAImage{};
}

// A debug job over a private folder; its service is never started.
struct debugJob {
  // Declared first, so the folder exists before the constructor body builds paths in it and is
  // destroyed after the service and the job.
  TempDir dir{"qv-render-debug"};
  jobService service{jobServiceConfig{}};
  batchJob job;
  explicit debugJob(bool debug) {
    job.request.Debug = debug;
    job.layout.Debug = (dir.path() / "debug").string();
    // The folder is created for jobs without the flag too, so that a test can look into it and
    // find it empty.
    fs::create_directories(job.layout.Debug);
    job.report.Configuration.JPEGQuality = 92;
  }
  [[nodiscard]] fs::path file(const std::string& name) const {
    return fs::path(job.layout.Debug) / name;
  }
};

TEST(RenderDebug, LayoutLabels) {
  struct Case {
    render::RenderBlock block;
    std::string label;
  };
  auto block = [](std::string id, double preferred, double size, size_t lines, double score,
                  bool expanded, bool reduced) {
    render::RenderBlock b;
    b.ID = std::move(id);
    b.PreferredFontSize = preferred;
    b.FontSize = size;
    // Only the number of lines enters the label, so their text does not matter.
    b.Lines.assign(lines, "x");
    b.LayoutScore = score;
    b.BoxExpanded = expanded;
    b.FontReduced = reduced;
    return b;
  };
  // The halves tell rounding to even from rounding up: 18.5 gives 18, 0.5 gives 0 and 2.5 gives 2,
  // where rounding up would give 19, 1 and 3. The values 17.5 and 11.5 go up to 18 and 12, and
  // 16.49 is a plain round down.
  const Case cases[] = {
      {block("p1-b2-par3", 18.5, 16, 3, 0.8, true, false), "p1-b2-par3-P18-F16-L3-S1-E"},
      {block("b", 17.5, 16.49, 0, 0.5, false, true), "b-P18-F16-L0-S0-R"},
      {block("c", 12, 11.5, 1, 2.5, true, true), "c-P12-F12-L1-S2-E-R"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(layoutLabel(c.block), c.label);
  }
}

TEST(RenderDebug, OverlayBlendsOnlyWhereTheMaskIsSet) {
  imaging::RGBAImage target = imaging::RGBAImage::New(3, 1);
  for (int x = 0; x < 3; ++x) {
    // The odd alpha of 77 would show if the blend touched the fourth byte.
    target.At(x, 0)[3] = 77;
  }
  // The mask starts at x = 1 and covers the last two pixels, of which only the first is set.
  imaging::GrayImage mask = imaging::GrayImage::New(imaging::Rect{1, 0, 4, 1});
  // A mask value of 3 already counts as set and does not weaken the blend: over black the pixel
  // becomes 255 * 144 / 255 = 144, then 107 and 18.
  mask.Set(1, 0, 3);
  overlayMask(target, mask, {255, 190, 32, 144});
  EXPECT_EQ(std::vector<uint8_t>(target.Pix.begin(), target.Pix.end()),
            (std::vector<uint8_t>{0, 0, 0, 77, 144, 107, 18, 77, 0, 0, 0, 77}));
  // Opaque white would turn a touched pixel to 255, so the 0 below proves that the empty mask
  // reached nothing.
  overlayMask(target, imaging::GrayImage{}, {255, 255, 255, 255});
  EXPECT_EQ(target.At(0, 0)[0], 0);
}

TEST(RenderDebug, EarlyEndingGivesAllTwelveFiles) {
  debugJob d(true);
  const imaging::RGBAImage source = solid(40, 30, 200);
  render::RenderDocument doc;
  render::RenderBlock block;
  block.ID = "p1-b1-par1";
  // The box starts at 2,3 and is 10 wide and 5 high, so its outline runs over columns 2 to 11 and
  // rows 3 to 7.
  block.CleanupRegions.push_back({"line", {2, 3, 10, 5}, 5});
  doc.Blocks.push_back(block);
  JobFileReport report;
  // With no side file stem set, the files are named after the output name. Only the last extension
  // is cut, which leaves "scan.02".
  report.SourceFile = "scan.02.png";
  report.OutputName = "scan.02.png";
  renderDebugArtifacts(base::Context::Background(), d.service, d.job, report, source, source,
                       source, doc, cleanup::CleanupStats{});
  EXPECT_TRUE(d.job.errors.empty());
  for (const char* suffix : artifactSuffixes) {
    EXPECT_TRUE(fs::is_regular_file(d.file(std::string("scan.02") + suffix))) << suffix;
  }
  // PNG is lossless, so the bytes must match exactly whatever quality the job has. The comparison
  // also shows that drawing the overlays left the source unchanged.
  EXPECT_EQ(readPNG(d.file("scan.02.original.png")).Pix, source.Pix);
  EXPECT_EQ(readPNG(d.file("scan.02.final.png")).Pix, source.Pix);
  // No mask was filled, yet its picture must have the full size of the source and be black.
  const imaging::RGBAImage mask = readPNG(d.file("scan.02.candidate-mask.png"));
  EXPECT_EQ(mask.Bounds, source.Bounds);
  for (size_t i = 0; i < mask.Pix.size(); i += 4) {
    ASSERT_EQ(mask.Pix[i], 0);
  }
  // The overlay is the source with the region's outline, and nothing else.
  const imaging::RGBAImage overlay = readPNG(d.file("scan.02.cleanup-overlay.png"));
  for (int y = 0; y < 30; ++y) {
    for (int x = 0; x < 40; ++x) {
      const bool edge =
          ((x == 2 || x == 11) && y >= 3 && y <= 7) || ((y == 3 || y == 7) && x >= 2 && x <= 11);
      // Red and blue are checked and green is not, because the outline and the source both have
      // 200 there and could not be told apart.
      ASSERT_EQ(overlay.At(x, y)[0], edge ? 32 : 200) << x << "," << y;
      ASSERT_EQ(overlay.At(x, y)[2], edge ? 96 : 200) << x << "," << y;
    }
  }
  const base::Result<base::Json> json = base::Parse(ReadFile(d.file("scan.02.render.json")));
  ASSERT_TRUE(json.ok());
  EXPECT_EQ((*json)["blocks"][0]["id"], "p1-b1-par1");
}

TEST(RenderDebug, NoFilesWithoutTheDebugFlagAndFailuresStayRecoverable) {
  const imaging::RGBAImage source = solid(8, 8, 255);
  JobFileReport report;
  report.SourceFile = "page.png";
  // An output name without an extension is its own stem, so the files start with "page.".
  report.OutputName = "page";
  {
    debugJob d(false);
    renderDebugArtifacts(base::Context::Background(), d.service, d.job, report, source, source,
                         source, {}, {});
    EXPECT_TRUE(fs::is_empty(d.job.layout.Debug));
  }
  debugJob d(true);
  // A folder where the candidate mask would go: that one write fails.
  fs::create_directories(d.file("page.candidate-mask.png"));
  renderDebugArtifacts(base::Context::Background(), d.service, d.job, report, source, source,
                       source, {}, {});
  ASSERT_EQ(d.job.errors.size(), 1u);
  EXPECT_EQ(d.job.errors[0].Stage, "debug_candidate_mask");
  EXPECT_TRUE(d.job.errors[0].Recoverable);
  // The entry must not reveal the debug folder, although the failure concerns a path inside it.
  EXPECT_EQ(d.job.errors[0].Message.find(d.job.layout.Debug), std::string::npos)
      << d.job.errors[0].Message;
  size_t files = 0;
  for (const auto& entry : fs::directory_iterator(d.job.layout.Debug)) {
    // Of the twelve names one is taken by the folder, which is not a regular file, so 11 remain.
    // The check below looks for names starting with ".quorvanta-", so a leftover from an
    // interrupted write would be noticed.
    files += entry.is_regular_file() ? 1 : 0;
    EXPECT_NE(entry.path().filename().string().rfind(".quorvanta-", 0), 0u) << entry.path();
  }
  EXPECT_EQ(files, 11u);

  // Once the job is cancelled the pictures stop without an entry; the document is still written.
  debugJob c(true);
  base::Context cancelled = base::Context::WithCancel(base::Context::Background());
  // Cancelled before the call, so already the first picture is refused.
  cancelled.Cancel();
  renderDebugArtifacts(cancelled, c.service, c.job, report, source, source, source, {}, {});
  EXPECT_TRUE(c.job.errors.empty());
  EXPECT_TRUE(fs::is_regular_file(c.file("page.render.json")));
  EXPECT_FALSE(fs::exists(c.file("page.original.png")));
}

}  // namespace
}  // namespace quorvanta::imagebatch
