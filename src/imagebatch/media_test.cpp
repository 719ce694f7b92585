#include "imagebatch/media.h"

#include <gtest/gtest.h>
#include <algorithm>
#include <filesystem>

#include "base/testing/files.h"
#include "translation/image.h"

namespace quorvanta::imagebatch {
namespace {

namespace fs = std::filesystem;
using base::testing::FileNames;
using base::testing::ReadFile;
using base::testing::TempDir;
using base::testing::WriteFile;

const std::string kAppDir = QV_APP_DIR;

// A picture made by FFmpeg from its test source, in the format of the name's extension.
void makePicture(const fs::path& path, int width, int height) {
  ffmpeg::ExecRunner runner;
  base::Status s =
      ffmpeg::Run(base::Context::Background(), ffmpeg::ExecutablePath(kAppDir),
                  {"-hide_banner", "-loglevel", "error", "-nostdin", "-y", "-f", "lavfi", "-i",
                   "testsrc=size=" + std::to_string(width) + "x" + std::to_string(height),
                   "-frames:v", "1", "-f", "image2", "-update", "1", path.string()},
                  {}, runner);
  ASSERT_TRUE(s.ok()) << s.error().Message();
}

std::pair<int, int> pngSize(const std::vector<uint8_t>& png) {
  base::Result<translation::ValidatedImage> v = translation::ValidateImageData(png, "image/png");
  EXPECT_TRUE(v.ok()) << v.error().Message();
  return v.ok() ? std::make_pair(v->Width, v->Height) : std::make_pair(0, 0);
}

// Folders FFmpeg conversions leave in the system's temporary folder.
std::vector<std::string> leftoverTempFolders() {
  std::vector<std::string> left;
  for (const auto& e : fs::directory_iterator(fs::temp_directory_path())) {
    const std::string name = e.path().filename().string();
    if (name.rfind("quorvanta-render-", 0) == 0 || name.rfind("quorvanta-encode-", 0) == 0) {
      left.push_back(name);
    }
  }
  return left;
}

TEST(Media, ConvertsWebPTIFFAndBMPBothWays) {
  TempDir dir("qv-media");
  const ffmpegAdapter adapter(kAppDir);
  const auto before = leftoverTempFolders();
  for (const char* ext : {".webp", ".tif", ".tiff", ".bmp", ".TIF"}) {
    SCOPED_TRACE(ext);
    const fs::path source = dir.path() / (std::string("page") + ext);
    makePicture(source, 37, 23);
    base::Result<std::vector<uint8_t>> png =
        adapter.Normalize(base::Context::Background(), source.string());
    ASSERT_TRUE(png.ok()) << png.error().Message();
    EXPECT_EQ(pngSize(*png), std::make_pair(37, 23));

    const fs::path pngPath = dir.path() / "rendered.png";
    WriteFile(pngPath, std::string(png->begin(), png->end()));
    const fs::path out = dir.path() / "out" / (std::string("result") + ext);
    fs::create_directories(out.parent_path());
    base::Status s =
        adapter.Encode(base::Context::Background(), pngPath.string(), out.string(), 37, 23);
    ASSERT_TRUE(s.ok()) << s.error().Message();
    base::Result<std::vector<uint8_t>> back =
        adapter.Normalize(base::Context::Background(), out.string());
    ASSERT_TRUE(back.ok()) << back.error().Message();
    EXPECT_EQ(pngSize(*back), std::make_pair(37, 23));
    EXPECT_EQ(FileNames(out.parent_path()), std::vector<std::string>{out.filename().string()});
    fs::remove_all(out.parent_path());
  }
  EXPECT_EQ(leftoverTempFolders(), before);
}

TEST(Media, EncodeRefusesAChangedSizeAndKeepsNothing) {
  TempDir dir("qv-media");
  const ffmpegAdapter adapter(kAppDir);
  makePicture(dir.path() / "in.png", 20, 10);
  const std::string dest = (dir.path() / "out.webp").string();
  base::Status s =
      adapter.Encode(base::Context::Background(), (dir.path() / "in.png").string(), dest, 21, 10);
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().Message(), "encoded image dimensions changed");
  EXPECT_EQ(FileNames(dir.path()), std::vector<std::string>{"in.png"});
}

// A name with "%d" is one file, not a numbered series.
TEST(Media, PatternNamesAreLiteral) {
  TempDir dir("qv-media");
  const ffmpegAdapter adapter(kAppDir);
  makePicture(dir.path() / "scan%d.tif", 7, 5);
  makePicture(dir.path() / "scan1.tif", 9, 3);
  base::Result<std::vector<uint8_t>> png =
      adapter.Normalize(base::Context::Background(), (dir.path() / "scan%d.tif").string());
  ASSERT_TRUE(png.ok()) << png.error().Message();
  EXPECT_EQ(pngSize(*png), std::make_pair(7, 5));

  ffmpeg::ExecRunner runner;
  const fs::path out = dir.path() / "o%d.tif";
  ASSERT_TRUE(ffmpeg::Run(base::Context::Background(), adapter.executable(),
                          encodeArguments((dir.path() / "scan1.tif").string(), out.string()), {},
                          runner)
                  .ok());
  EXPECT_TRUE(fs::exists(out));
  EXPECT_FALSE(fs::exists(dir.path() / "o1.tif"));
}

// A ".bmp" that holds a concat script is decoded as a BMP (and fails), never followed to the
// files it names.
TEST(Media, ContentNeverChoosesTheReader) {
  TempDir dir("qv-media");
  const ffmpegAdapter adapter(kAppDir);
  makePicture(dir.path() / "secret.png", 11, 13);
  const fs::path script = dir.path() / "scan.bmp";
  WriteFile(script, "ffconcat version 1.0\nfile 'secret.png'\n");

  // Left to itself FFmpeg would read the script and the picture it names.
  ffmpeg::ExecRunner runner;
  ASSERT_TRUE(ffmpeg::Run(base::Context::Background(), adapter.executable(),
                          {"-hide_banner", "-loglevel", "error", "-nostdin", "-safe", "0", "-i",
                           script.string(), "-frames:v", "1", (dir.path() / "leak.png").string()},
                          {}, runner)
                  .ok());
  ASSERT_TRUE(fs::exists(dir.path() / "leak.png"));

  base::Result<std::vector<uint8_t>> png =
      adapter.Normalize(base::Context::Background(), script.string());
  ASSERT_FALSE(png.ok());
  EXPECT_EQ(png.error().Message().rfind("normalize image with FFmpeg: FFmpeg failed: ", 0), 0U)
      << png.error().Message();
  EXPECT_EQ(png.error().Message().find(dir.path().string()), std::string::npos)
      << png.error().Message();
}

TEST(Media, NamesStartingWithADashAreFiles) {
  TempDir dir("qv-media");
  const ffmpegAdapter adapter(kAppDir);
  makePicture(dir.path() / "-i.webp", 6, 4);
  const fs::path cwd = fs::current_path();
  fs::current_path(dir.path());
  base::Result<std::vector<uint8_t>> png =
      adapter.Normalize(base::Context::Background(), "-i.webp");
  fs::current_path(cwd);
  ASSERT_TRUE(png.ok()) << png.error().Message();
  EXPECT_EQ(pngSize(*png), std::make_pair(6, 4));
  const std::vector<std::string> args = normalizeArguments("-i.webp", "-o.png");
  const auto input = std::find(args.begin(), args.end(), "-i");
  ASSERT_NE(input, args.end());
  EXPECT_EQ(*(input + 1), cwd.string() + "/-i.webp");
  EXPECT_EQ(args.back(), cwd.string() + "/-o.png");
}

TEST(Media, ReadLimit) {
  TempDir dir("qv-media");
  const int64_t limit = 10485760;
  WriteFile(dir.path() / "exact", std::string(static_cast<size_t>(limit), 'x'));
  WriteFile(dir.path() / "over", std::string(static_cast<size_t>(limit) + 1, 'x'));
  base::Result<std::vector<uint8_t>> exact =
      readLimitedFile((dir.path() / "exact").string(), limit);
  ASSERT_TRUE(exact.ok());
  EXPECT_EQ(exact->size(), static_cast<size_t>(limit));
  base::Result<std::vector<uint8_t>> over = readLimitedFile((dir.path() / "over").string(), limit);
  ASSERT_FALSE(over.ok());
  EXPECT_EQ(over.error().Message(), "image is too large: maximum 10485760 bytes");
  base::Result<std::vector<uint8_t>> gone = readLimitedFile((dir.path() / "gone").string(), limit);
  ASSERT_FALSE(gone.ok());
  EXPECT_EQ(gone.error().Message(), "open image: No such file or directory");
  base::Result<std::vector<uint8_t>> folder = readLimitedFile(dir.path().string(), limit);
  ASSERT_FALSE(folder.ok());
  EXPECT_EQ(folder.error().Message(), "read image: Is a directory");
}

TEST(Media, MissingFFmpeg) {
  TempDir app("qv-media");
  const ffmpegAdapter adapter(app.path().string());
  base::Result<std::vector<uint8_t>> png =
      adapter.Normalize(base::Context::Background(), "/x.webp");
  ASSERT_FALSE(png.ok());
  EXPECT_EQ(png.error().Message(),
            "FFmpeg executable was not found at \"" + app.path().string() + "/bin/ffmpeg/ffmpeg\"");
}

}  // namespace
}  // namespace quorvanta::imagebatch
