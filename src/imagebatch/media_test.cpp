/*
 * Runs the conversions on small pictures in temporary folders, mostly with the real FFmpeg under
 * kAppDir. Inputs come from makePicture, which asks FFmpeg for a test picture, or from gradient
 * and the program's own encoders, whose pixels are known exactly. Many tests end by listing a
 * folder, since a forgotten temporary or pending file would show there. Some change state that
 * belongs to the whole process, namely TMPDIR, the working directory and the umask, so the tests
 * must not run at the same time within one process.
 */
#include "imagebatch/media.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <random>
#include <string_view>
#include <thread>

#include "base/format.h"
#include "base/temp_file.h"
#include "base/testing/file_calls.h"
#include "base/testing/files.h"
#include "imagebatch/files.h"
#include "imagebatch/output.h"
#include "imaging/codec.h"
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
  // An ASSERT in a helper leaves only the helper, so the calling test continues and fails again
  // when it misses the file.
  ASSERT_TRUE(s.ok()) << s.error().Message();
}

std::pair<int, int> pngSize(const std::vector<uint8_t>& png) {
  base::Result<translation::ValidatedImage> v = translation::ValidateImageData(png, "image/png");
  EXPECT_TRUE(v.ok()) << v.error().Message();
  // The size (0, 0) matches no expected size, so a PNG that fails validation also fails the
  // caller's comparison, without reading a value that is not there.
  return v.ok() ? std::make_pair(v->Width, v->Height) : std::make_pair(0, 0);
}

// Points the system's temporary folder at a private one for the test's life, so that what the
// conversions leave there can be seen.
class privateTempFolder {
 public:
  // The folder is created before TMPDIR changes, so it lies in the ordinary temporary folder.
  privateTempFolder() : dir_("qv-media-tmp") {
    const char* old = std::getenv("TMPDIR");
    // The old value is copied because setenv may invalidate the pointer from getenv. Having had no
    // value is remembered separately, so that the destructor can unset the variable instead of
    // leaving it empty.
    old_ = old != nullptr ? std::optional<std::string>(old) : std::nullopt;
    ::setenv("TMPDIR", dir_.path().c_str(), 1);
  }
  // The variable is restored in the body, before dir_ is destroyed, so TMPDIR never names a folder
  // that has been removed.
  ~privateTempFolder() {
    if (old_) {
      ::setenv("TMPDIR", old_->c_str(), 1);
    } else {
      ::unsetenv("TMPDIR");
    }
  }
  [[nodiscard]] std::vector<std::string> entries() const { return FileNames(dir_.path()); }
  [[nodiscard]] const fs::path& path() const { return dir_.path(); }

 private:
  TempDir dir_;
  std::optional<std::string> old_;
};

TEST(Media, EncodeRefusesAChangedSizeAndKeepsNothing) {
  TempDir dir("qv-media");
  const ffmpegAdapter adapter(kAppDir);
  makePicture(dir.path() / "in.png", 20, 10);
  const std::string dest = (dir.path() / "out.webp").string();
  // The picture is 20 wide and 21 is demanded, so FFmpeg's work succeeds and only the comparison
  // after reading back can fail.
  base::Status s =
      adapter.Encode(base::Context::Background(), (dir.path() / "in.png").string(), dest, 21, 10);
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().Message(), "encoded image dimensions changed");
  // Neither the destination nor the pending file created before the conversion may remain.
  EXPECT_EQ(FileNames(dir.path()), std::vector<std::string>{"in.png"});
}

// A name with "%d" is one file, not a numbered series.
TEST(Media, PatternNamesAreLiteral) {
  TempDir dir("qv-media");
  const ffmpegAdapter adapter(kAppDir);
  // The two sizes tell the files apart: if "%d" were taken as a number, the name would lead to
  // scan1.tif and the result would be 9x3 instead of 7x5.
  makePicture(dir.path() / "scan%d.tif", 7, 5);
  makePicture(dir.path() / "scan1.tif", 9, 3);
  base::Result<std::vector<uint8_t>> png =
      adapter.Normalize(base::Context::Background(), (dir.path() / "scan%d.tif").string());
  ASSERT_TRUE(png.ok()) << png.error().Message();
  EXPECT_EQ(pngSize(*png), std::make_pair(7, 5));

  ffmpeg::ExecRunner runner;
  // The same question for the writing side, where a numbered series would begin with "o1.tif".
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
  // This run proves that the trap works: without it, the failure expected below could just as well
  // come from a broken script.
  ASSERT_TRUE(ffmpeg::Run(base::Context::Background(), adapter.executable(),
                          {"-hide_banner", "-loglevel", "error", "-nostdin", "-safe", "0", "-i",
                           script.string(), "-frames:v", "1", (dir.path() / "leak.png").string()},
                          {}, runner)
                  .ok());
  ASSERT_TRUE(fs::exists(dir.path() / "leak.png"));

  base::Result<std::vector<uint8_t>> png =
      adapter.Normalize(base::Context::Background(), script.string());
  ASSERT_FALSE(png.ok());
  // Finding the text at position 0 makes this a test of the beginning; what FFmpeg itself says
  // after it is left open.
  EXPECT_EQ(png.error().Message().rfind("normalize image with FFmpeg: FFmpeg failed: ", 0), 0U)
      << png.error().Message();
  // The message must not reveal the folder in which the user's file lies.
  EXPECT_EQ(png.error().Message().find(dir.path().string()), std::string::npos)
      << png.error().Message();
}

TEST(Media, NamesStartingWithADashAreFiles) {
  TempDir dir("qv-media");
  const ffmpegAdapter adapter(kAppDir);
  makePicture(dir.path() / "-i.webp", 6, 4);
  const fs::path cwd = fs::current_path();
  // Only a relative name can begin with a dash, so the test has to work from inside the folder.
  // The old directory is restored before the first assertion, which could otherwise leave the test
  // early and keep later tests in a removed folder.
  fs::current_path(dir.path());
  base::Result<std::vector<uint8_t>> png =
      adapter.Normalize(base::Context::Background(), "-i.webp");
  fs::current_path(cwd);
  ASSERT_TRUE(png.ok()) << png.error().Message();
  EXPECT_EQ(pngSize(*png), std::make_pair(6, 4));
  const std::vector<std::string> args = normalizeArguments("-i.webp", "-o.png");
  // The search compares whole arguments, so it finds the option "-i" and not a path that contains
  // it; the input follows directly after.
  const auto input = std::find(args.begin(), args.end(), "-i");
  ASSERT_NE(input, args.end());
  EXPECT_EQ(*(input + 1), cwd.string() + "/-i.webp");
  EXPECT_EQ(args.back(), cwd.string() + "/-o.png");
}

TEST(Media, ReadLimit) {
  TempDir dir("qv-media");
  const int64_t limit = sourceReadLimit;
  // The two files lie on either side of the boundary: 10485760 bytes are accepted whole, 10485761
  // are refused.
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
  EXPECT_EQ(gone.error().Message(), "open image: no such file or directory");
  base::Result<std::vector<uint8_t>> folder = readLimitedFile(dir.path().string(), limit);
  ASSERT_FALSE(folder.ok());
  EXPECT_EQ(folder.error().Message(), "read image: is a directory");
  // Special files are refused without waiting for them: a FIFO without a writer, a device.
  ASSERT_EQ(::mkfifo((dir.path() / "fifo.png").c_str(), 0600), 0);
  // The device would supply zeros without end. If it were read, the answer would be that the image
  // is too large, so the message shows that the kind of file was looked at first.
  for (const std::string& path : {(dir.path() / "fifo.png").string(), std::string("/dev/zero")}) {
    base::Result<std::vector<uint8_t>> special = readLimitedFile(path, limit);
    ASSERT_FALSE(special.ok()) << path;
    EXPECT_EQ(special.error().Message(), "open image: not a regular file");
  }
}

TEST(Media, MissingFFmpeg) {
  // An empty folder stands for the program folder, so there is no executable to find.
  TempDir app("qv-media");
  const ffmpegAdapter adapter(app.path().string());
  // The input does not exist either; getting the message about FFmpeg shows that the executable is
  // checked before the input is touched.
  base::Result<std::vector<uint8_t>> png =
      adapter.Normalize(base::Context::Background(), "/x.webp");
  ASSERT_FALSE(png.ok());
  EXPECT_EQ(png.error().Message(),
            "FFmpeg executable was not found at \"" + app.path().string() + "/bin/ffmpeg/ffmpeg\"");
}

}  // namespace
}  // namespace quorvanta::imagebatch

namespace quorvanta::imagebatch {
namespace {

// A picture with a gradient and a transparent corner.
imaging::RGBAImage gradient(int w, int h) {
  imaging::RGBAImage img = imaging::RGBAImage::New(w, h);
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      uint8_t* p = img.At(x, y);
      // Scaled by the width, so the last column stays just under the maximum: for a width of 40, x
      // = 39 gives 39 * 255 / 40 = 248.
      p[0] = static_cast<uint8_t>(x * 255 / w);
      p[1] = static_cast<uint8_t>(y * 255 / h);
      p[2] = 128;
      // The 4x4 corner is transparent but keeps its colours, so an exact comparison also notices a
      // codec that clears or rescales the colour of transparent pixels. A picture of 4x4 or less
      // is transparent throughout.
      p[3] = x < 4 && y < 4 ? 0 : 255;
    }
  }
  return img;
}

void writeBytes(const fs::path& path, const std::vector<uint8_t>& data) {
  // Built from the iterators so that zero bytes inside the picture do not cut it short.
  WriteFile(path, std::string(data.begin(), data.end()));
}

TEST(Media, PreparesEverySourceFormat) {
  TempDir dir("qv-media");
  const ffmpegAdapter adapter(kAppDir);
  writeBytes(dir.path() / "rgba.png", *imaging::EncodePNG(gradient(40, 30)));
  writeBytes(dir.path() / "photo.JPG", *imaging::EncodeJPEG(gradient(40, 30), 90));
  makePicture(dir.path() / "scan.tiff", 40, 30);
  ffmpeg::ExecRunner runner;
  // Run directly because makePicture has no way to ask for a pixel format; a palette PNG must also
  // come out of the decoder as full RGBA pixels.
  ASSERT_TRUE(ffmpeg::Run(base::Context::Background(), adapter.executable(),
                          {"-hide_banner", "-loglevel", "error", "-nostdin", "-f", "lavfi", "-i",
                           "testsrc=size=40x30", "-frames:v", "1", "-pix_fmt", "pal8", "-f",
                           "image2", "-update", "1", (dir.path() / "palette.png").string()},
                          {}, runner)
                  .ok());
  // The second value is the type that recognition gets: the TIFF counts as PNG because it was
  // converted, while "photo.JPG" shows that the case of the extension does not matter.
  const std::pair<const char*, const char*> cases[] = {
      {"rgba.png", "image/png"},
      {"photo.JPG", "image/jpeg"},
      {"scan.tiff", "image/png"},
      {"palette.png", "image/png"},
  };
  for (const auto& [name, mediaType] : cases) {
    SCOPED_TRACE(name);
    const std::string path = (dir.path() / name).string();
    base::Result<preparedSource> src = prepareSource(base::Context::Background(), path, adapter);
    ASSERT_TRUE(src.ok()) << src.error().Message();
    // For the TIFF this distinguishes the file's own bytes, which must be kept, from the PNG made
    // out of them.
    EXPECT_EQ(src->Original.size(), fs::file_size(path));
    EXPECT_EQ(src->Validated.MediaType, mediaType);
    EXPECT_EQ(src->Image.Bounds, imaging::Rect::FromSize(40, 30));
    EXPECT_EQ(src->Extension, base::ToLower(extension(name)));
  }
  base::Result<preparedSource> rgba =
      prepareSource(base::Context::Background(), (dir.path() / "rgba.png").string(), adapter);
  EXPECT_EQ(rgba->Image.At(0, 0)[3], 0);
  // PNG loses nothing, so every byte must return, those in the transparent corner included.
  EXPECT_EQ(rgba->Image.Pix, gradient(40, 30).Pix);
}

TEST(Media, SourcesThatFailTheirFile) {
  TempDir dir("qv-media");
  const ffmpegAdapter adapter(kAppDir);
  writeBytes(dir.path() / "jpeg-named.png", *imaging::EncodeJPEG(gradient(8, 8), 90));
  std::vector<uint8_t> png = *imaging::EncodePNG(gradient(64, 64));
  // Half of the file still has the signature and the header, so it passes the validation and fails
  // only when the pixels are decoded.
  png.resize(png.size() / 2);
  writeBytes(dir.path() / "cut.png", png);
  // The content is no picture at all, yet the expected error is the size: the limit is applied
  // before anything looks at the bytes.
  WriteFile(dir.path() / "huge.png", std::string(static_cast<size_t>(sourceReadLimit) + 1, 'x'));
  WriteFile(dir.path() / "text.webp", "not a picture");
  // Each of these stops at a different step, namely the signature, the size and the open, and has
  // a fixed message that can be compared whole. The two cases after the loop end with text from a
  // library or from FFmpeg, so only their beginning is compared.
  const std::pair<const char*, const char*> cases[] = {
      {"jpeg-named.png",
       "image media type \"image/png\" does not match its file signature (image/jpeg)"},
      {"huge.png", "image is too large: maximum 10485760 bytes"},
      {"gone.jpg", "open image: no such file or directory"},
  };
  for (const auto& [name, message] : cases) {
    base::Result<preparedSource> src =
        prepareSource(base::Context::Background(), (dir.path() / name).string(), adapter);
    ASSERT_FALSE(src.ok()) << name;
    EXPECT_EQ(src.error().Message(), message);
  }
  base::Result<preparedSource> cut =
      prepareSource(base::Context::Background(), (dir.path() / "cut.png").string(), adapter);
  ASSERT_FALSE(cut.ok());
  EXPECT_EQ(cut.error().Message().rfind("decode image: ", 0), 0U) << cut.error().Message();
  base::Result<preparedSource> text =
      prepareSource(base::Context::Background(), (dir.path() / "text.webp").string(), adapter);
  ASSERT_FALSE(text.ok());
  EXPECT_EQ(text.error().Message().rfind("normalize image with FFmpeg: FFmpeg failed: ", 0), 0U)
      << text.error().Message();

  // The same file failed in FFmpeg just above; now the error must be the cancellation, so the
  // context is asked before the file is judged.
  const base::Context cancelled = base::Context::WithCancel(base::Context::Background());
  cancelled.Cancel();
  base::Result<preparedSource> stopped =
      prepareSource(cancelled, (dir.path() / "text.webp").string(), adapter);
  ASSERT_FALSE(stopped.ok());
  EXPECT_TRUE(stopped.error().Is(base::kCancelled));
}

TEST(Media, EncodesInTheSourcesFormat) {
  TempDir dir("qv-media");
  const ffmpegAdapter adapter(kAppDir);
  const imaging::RGBAImage img = gradient(33, 21);
  // Created after dir, so the pictures lie outside it and its entries come from the conversions
  // alone.
  const privateTempFolder tmp;
  // WebP, TIFF and BMP go to FFmpeg and back (its file is read back by FFmpeg again).
  for (const char* name : {"a.png", "photo.JPG", "b.jpeg", "c.webp", "d.TIF", "e.bmp"}) {
    SCOPED_TRACE(name);
    const std::string dest = (dir.path() / name).string();
    base::Status s = encodeRendered(base::Context::Background(), img, dest,
                                    base::ToLower(extension(name)), 92, adapter);
    ASSERT_TRUE(s.ok()) << s.error().Message();
    // Reading each result through prepareSource checks the whole way back, with another FFmpeg run
    // for the formats that need it.
    base::Result<preparedSource> back = prepareSource(base::Context::Background(), dest, adapter);
    ASSERT_TRUE(back.ok()) << back.error().Message();
    // Only the size is compared inside the loop because JPEG changes pixel values; the exact
    // comparison is made for the PNG below.
    EXPECT_EQ(back->Image.Bounds, img.Bounds);
  }
  base::Result<preparedSource> png =
      prepareSource(base::Context::Background(), (dir.path() / "a.png").string(), adapter);
  EXPECT_EQ(png->Image.Pix, img.Pix);
  base::Result<preparedSource> jpeg =
      prepareSource(base::Context::Background(), (dir.path() / "photo.JPG").string(), adapter);
  EXPECT_EQ(jpeg->Validated.MediaType, "image/jpeg");
  // The exact list also proves that no pending file was left beside the pictures.
  EXPECT_EQ(FileNames(dir.path()),
            (std::vector<std::string>{"a.png", "b.jpeg", "c.webp", "d.TIF", "e.bmp", "photo.JPG"}));
  EXPECT_TRUE(tmp.entries().empty()) << tmp.entries().front();
}

// Every picture, FFmpeg's included, is on the disk before it has its name, and its folder is
// flushed after; so is the first of it that replaces an older one.
TEST(Media, EveryPictureIsOnTheDiskBeforeItsName) {
  TempDir dir("qv-media");
  const ffmpegAdapter adapter(kAppDir);
  const imaging::RGBAImage img = gradient(33, 21);
  const privateTempFolder tmp;
  // In the first round the names are new, in the second each picture replaces the one from the
  // first, so both ways of taking a name are covered.
  for (int round = 0; round < 2; ++round) {
    for (const char* name : {"a.png", "photo.JPG", "c.webp", "d.TIF", "e.bmp"}) {
      SCOPED_TRACE(name);
      const std::string dest = (dir.path() / name).string();
      // A new trace for each picture keeps the calls of one from being counted for the next.
      base::testing::FileCallTrace trace;
      base::Status s = encodeRendered(base::Context::Background(), img, dest,
                                      base::ToLower(extension(name)), 92, adapter);
      ASSERT_TRUE(s.ok()) << s.error().Message();
      ASSERT_FALSE(trace.Named().empty());
      // For the FFmpeg formats the intermediate "rendered.png" is committed too, so only the last
      // name has to be the destination.
      EXPECT_EQ(trace.Named().back(), dest);
      EXPECT_EQ(trace.Problems(), std::vector<std::string>{});
    }
  }
}

TEST(Media, CancelledEncodingLeavesNothing) {
  TempDir dir("qv-media");
  const ffmpegAdapter adapter(kAppDir);
  const base::Context cancelled = base::Context::WithCancel(base::Context::Background());
  cancelled.Cancel();
  // One name for the direct way and one for FFmpeg's, since each has its own checks of the
  // context.
  for (const char* name : {"x.jpg", "x.webp"}) {
    // The extension is the tail of a string literal, so its data ends with the literal's
    // terminating zero and can be used as a C string.
    base::Status s = encodeRendered(cancelled, gradient(300, 200), (dir.path() / name).string(),
                                    extension(name).data(), 92, adapter);
    ASSERT_FALSE(s.ok());
    EXPECT_TRUE(s.error().Is(base::kCancelled));
  }
  // Cancelled while the encoder writes: the writer refuses the first write.
  base::Status s = atomicEncodeNativeImage(cancelled, gradient(300, 200),
                                           (dir.path() / "y.jpg").string(), ".jpg", 92);
  ASSERT_FALSE(s.ok());
  EXPECT_TRUE(s.error().Is(base::kCancelled));
  EXPECT_TRUE(FileNames(dir.path()).empty());
}

// The job is cancelled while the encoder is in the middle of its writes: the next write stops
// it, the error is the cancellation and the temporary file is gone.
TEST(Media, CancelDuringTheEncodersWriteLeavesNothing) {
  TempDir dir("qv-media");
  // Noise compresses slowly and into many pieces (about a second of writes), so the cancel
  // comes long before the end.
  imaging::RGBAImage noise = imaging::RGBAImage::New(4000, 4000);
  // A fixed seed gives the same noise, and so the same amount of work, on every run. The picture
  // has 4000 * 4000 * 4 = 64000000 bytes of pixels.
  std::mt19937 random(7);
  for (uint8_t& v : noise.Pix) {
    v = static_cast<uint8_t>(random());
  }
  const base::Context ctx = base::Context::WithCancel(base::Context::Background());
  // The two flags are shared between the threads and therefore atomic: the first tells the watcher
  // to give up, the second records that it really cancelled during a write.
  std::atomic<bool> finished = false;
  std::atomic<bool> cancelledInWrite = false;
  // The file being written has no name in the folder yet: it is found among this process's
  // open descriptors, whose links name the folder it will be linked into.
  const std::string folder = dir.path().string() + "/";
  std::thread watcher([&] {
    while (!finished) {
      std::error_code ec;
      for (const auto& entry : fs::directory_iterator("/proc/self/fd", ec)) {
        char target[4096];
        const ssize_t n = ::readlink(entry.path().c_str(), target, sizeof(target) - 1);
        // readlink does not terminate the text, so the view is given the returned length. The
        // final slash in folder keeps a neighbouring folder with a longer name from matching.
        if (n <= 0 || std::string_view(target, static_cast<size_t>(n)).rfind(folder, 0) != 0) {
          continue;
        }
        struct stat st {};
        // A size above zero shows that the encoder has already written something. Cancelling
        // sooner could be caught by the check before the encoding, and the writer would not be
        // tested. Going through the descriptor's link, stat reaches the file although it has no
        // name.
        if (::stat(entry.path().c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0) {
          cancelledInWrite = true;
          ctx.Cancel();
          return;
        }
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  });
  const base::Status s =
      atomicEncodeNativeImage(ctx, noise, (dir.path() / "big.png").string(), ".png", 92);
  // Must be set before the join: if the watcher never saw the file, it would otherwise search on
  // and the join would never return.
  finished = true;
  watcher.join();
  // Tells a cancellation in the middle of the writes from an encoding that ended before the
  // watcher could act, in which case the test has proved nothing.
  ASSERT_TRUE(cancelledInWrite);
  ASSERT_FALSE(s.ok());
  EXPECT_TRUE(s.error().Is(base::kCancelled)) << s.error().Message();
  EXPECT_TRUE(FileNames(dir.path()).empty()) << FileNames(dir.path()).front();
}

TEST(Media, VerifiesWrittenPictures) {
  TempDir dir("qv-media");
  writeBytes(dir.path() / "a.png", *imaging::EncodePNG(gradient(5, 4)));
  EXPECT_TRUE(verifyNativeImage((dir.path() / "a.png").string(), 5, 4).ok());
  // The same picture with width and height exchanged: 5x4 must not pass as 4x5.
  EXPECT_EQ(verifyNativeImage((dir.path() / "a.png").string(), 4, 5).error().Message(),
            "encoded image dimensions changed");
  // Too short and shapeless for any picture header, so the error comes from reading the header and
  // not from comparing sizes.
  WriteFile(dir.path() / "b.png", "junk");
  EXPECT_EQ(verifyNativeImage((dir.path() / "b.png").string(), 5, 4)
                .error()
                .Message()
                .rfind("verify output image: ", 0),
            0U);
  // A directory opens as a stream but cannot be read.
  EXPECT_EQ(verifyNativeImage(dir.path().string(), 5, 4).error().Message(),
            "read " + dir.path().string() + ": is a directory");
  EXPECT_EQ(verifyRegularOutput((dir.path() / "none").string()).error().Message(),
            "FFmpeg output is missing or empty");
}

mode_t modeOf(const fs::path& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  // The mask drops the file type and keeps the permissions with the set-id and sticky bits, so an
  // unexpected extra bit would show as well.
  return st.st_mode & 07777;
}

// Every file a job writes, in every format, gets the mode of a newly created file.
TEST(Media, EveryWrittenFileGetsTheModeOfANewFile) {
  const ffmpegAdapter adapter(kAppDir);
  const privateTempFolder tmp;
  // The expected modes are 0666 & ~022 = 0644 and 0666 & ~027 = 0640. Two masks show that the mode
  // follows the umask; a fixed mode, or the 0600 usual for temporary files, would fail at least
  // one round.
  for (const mode_t mask : {mode_t{022}, mode_t{027}}) {
    SCOPED_TRACE(fmt::format("umask {:03o}", mask));
    TempDir dir("qv-media");
    const mode_t old = ::umask(mask);
    // The JSON and byte writers are included because the rule covers whatever a job writes, not
    // only encoded pictures.
    ASSERT_TRUE(atomicWriteJSON((dir.path() / "job.json").string(), base::Json::object()).ok());
    ASSERT_TRUE(
        atomicWriteBytes((dir.path() / "copy.png").string(), *imaging::EncodePNG(gradient(6, 5)))
            .ok());
    for (const char* name : {"a.png", "b.jpg", "c.webp", "d.tif", "e.bmp"}) {
      base::Status s =
          encodeRendered(base::Context::Background(), gradient(6, 5), (dir.path() / name).string(),
                         extension(name).data(), 92, adapter);
      ASSERT_TRUE(s.ok()) << name << ": " << s.error().Message();
    }
    ::umask(old);
    for (const std::string& name : FileNames(dir.path())) {
      EXPECT_EQ(modeOf(dir.path() / name), 0666 & ~mask) << name;
    }
    // One JSON file, one copy and five encoded pictures. Without the count, the loop above would
    // also pass if files were missing.
    EXPECT_EQ(FileNames(dir.path()).size(), 7u);
  }
}

// Runs FFmpeg and notes the file each run wrote.
class notingRunner final : public ffmpeg::Runner {
 public:
  base::Status Run(const base::Context& ctx, const std::string& executable,
                   const std::vector<std::string>& args, base::ByteWriter& output,
                   base::ByteWriter& errors) override {
    // Relies on the output path being the last argument, as the argument lists build it.
    outputs.push_back(args.back());
    return real.Run(ctx, executable, args, output, errors);
  }
  ffmpeg::ExecRunner real;
  std::vector<std::string> outputs;
};

// FFmpeg writes only into folders of ours in the system's temporary folder, named after this
// process; the destination's folder gets the finished picture alone.
TEST(Media, FFmpegWritesIntoFoldersOfThisProcess) {
  TempDir dir("qv-media");
  const privateTempFolder tmp;
  auto runner = std::make_shared<notingRunner>();
  const ffmpegAdapter adapter(kAppDir, runner);
  ASSERT_TRUE(encodeRendered(base::Context::Background(), gradient(9, 7),
                             (dir.path() / "x.webp").string(), ".webp", 92, adapter)
                  .ok());
  const base::ProcessMark self = base::ProcessMark::Self();
  ASSERT_EQ(runner->outputs.size(), 2u);  // the encoding, then its reading back
  // In the order of the runs. The "rendered.png" that is the input of the first run does not
  // appear, since it is not written by FFmpeg.
  const std::pair<std::string, std::string> expected[] = {
      {std::string(encodeFolderPrefix), "encoded.webp"},
      {std::string(renderFolderPrefix), "normalized.png"}};
  for (size_t i = 0; i < 2; ++i) {
    const fs::path written = runner->outputs[i];
    // Two steps up from the file is the temporary folder itself, so each folder lies directly in
    // it.
    EXPECT_EQ(written.parent_path().parent_path(), tmp.path()) << written;
    // The process id and start time in the name are what ties a folder to its process; the random
    // part after the last dash is left open.
    EXPECT_EQ(written.parent_path().filename().string().rfind(
                  fmt::format("{}{}-{}-", expected[i].first, self.Pid, self.Start), 0),
              0u)
        << written;
    EXPECT_EQ(written.filename(), expected[i].second);
  }
  EXPECT_EQ(FileNames(dir.path()), std::vector<std::string>{"x.webp"});
  EXPECT_TRUE(tmp.entries().empty()) << tmp.entries().front();

  // What a killed process left goes with the next clean-up; a live process keeps its own.
  base::Result<std::unique_ptr<tempFolder>> mine = tempFolder::Create(encodeFolderPrefix);
  ASSERT_TRUE(mine.ok());
  for (const std::string_view prefix : {renderFolderPrefix, encodeFolderPrefix}) {
    // The child is a process of its own, so its folder carries another id and its lock ends with
    // it. _exit runs no destructors, which is why the folder stays.
    const pid_t killed = ::fork();
    if (killed == 0) {
      base::Result<std::unique_ptr<tempFolder>> folder = tempFolder::Create(prefix);
      if (folder.ok()) {
        WriteFile(fs::path((*folder)->path()) / "rendered.png", "half");
      }
      ::_exit(folder.ok() ? 0 : 1);  // as a killed process does: nothing cleaned up
    }
    int status = 0;
    // Waiting makes sure that the child is gone and its lock released before the clean-up looks;
    // the exit status 0 confirms that it did create its folder.
    ASSERT_EQ(::waitpid(killed, &status, 0), killed);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  // The folder of this process and one left by each of the two children.
  EXPECT_EQ(tmp.entries().size(), 3u);
  // A null logger is allowed, so the clean-up is run without one.
  removeAbandonedTempFolders(nullptr);
  EXPECT_EQ(tmp.entries(), std::vector<std::string>{fs::path((*mine)->path()).filename()});
}

// A runner standing in for FFmpeg that writes a valid PNG followed by a hole of many GiB, as
// a file system shows a huge picture.
class hugeOutputRunner final : public ffmpeg::Runner {
 public:
  base::Status Run(const base::Context&, const std::string&, const std::vector<std::string>& args,
                   base::ByteWriter&, base::ByteWriter&) override {
    const std::vector<uint8_t> png = *imaging::EncodePNG(gradient(4, 4));
    // The valid PNG at the start lets the file pass the check made before it is read, so that the
    // limit is what stops it.
    writeBytes(args.back(), png);
    // 8 << 30 bytes are 8 GiB. Extending the file adds no data, so on file systems with sparse
    // files the test needs hardly any disk space.
    fs::resize_file(args.back(), uint64_t{8} << 30);
    return base::Ok();
  }
};

// FFmpeg's PNG is read within the size limit: memory for no more than the limit is needed.
TEST(MediaDeathTest, HugeFFmpegOutputIsReadOnlyToTheLimit) {
  // The real program folder is still needed: Normalize checks that the executable exists before it
  // uses the runner.
  const ffmpegAdapter adapter(kAppDir, std::make_shared<hugeOutputRunner>());
  TempDir dir("qv-media");
  // The content does not matter, because the runner ignores its input.
  WriteFile(dir.path() / "in.webp", "x");
  const std::string input = (dir.path() / "in.webp").string();
  // The block runs in a child process, so the lowered memory limit and the exit do not touch the
  // other tests. The child may grow by 1 GiB: ample for the 10485760 bytes allowed, but not for a
  // buffer of 8 GiB. It exits with 0 only if the refusal has exactly the expected text, so running
  // out of memory counts as a failure.
  EXPECT_EXIT(
      {
        // Room for the program and the limit, far from the size of the file.
        rlimit limit{};
        ::getrlimit(RLIMIT_AS, &limit);
        std::ifstream status("/proc/self/status");
        std::string line;
        uint64_t used = 0;
        while (std::getline(status, line)) {
          if (line.rfind("VmSize:", 0) == 0) {
            // The kernel gives this value in units of 1024 bytes. Position 7 is just after
            // "VmSize:", and stoull skips the blanks and stops at the unit.
            used = std::stoull(line.substr(7)) * 1024;
          }
        }
        limit.rlim_cur = used + (uint64_t{1} << 30);
        ::setrlimit(RLIMIT_AS, &limit);
        base::Result<std::vector<uint8_t>> png =
            adapter.Normalize(base::Context::Background(), input);
        const bool refused =
            !png.ok() && png.error().Message() ==
                             "verify FFmpeg normalized image: image is too large: maximum "
                             "10485760 bytes";
        std::fprintf(stderr, "%s\n", png.ok() ? "read" : png.error().Message().c_str());
        std::exit(refused ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace quorvanta::imagebatch
