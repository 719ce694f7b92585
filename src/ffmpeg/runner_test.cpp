/*
 * Tests the runner at two levels: a fake with canned results pins the messages and the deadline,
 * and the real FFmpeg program shows time-out, cancellation, redaction and the PNGs it writes.
 * Broken PNGs are mostly made by cutting or altering a genuine one, so that a single property is
 * wrong. For the case of a long header, tiffWithProfile builds an input whose colour profile
 * pushes the image data far into the file. Tests that need files keep them in a TempDir of their
 * own.
 */
#include "ffmpeg/runner.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <thread>

#include "base/testing/files.h"

namespace quorvanta::ffmpeg {
namespace {

using base::testing::TempDir;
using base::testing::WriteFile;

// The tests with the fake need this real path too, because Run checks for a regular file before it
// calls the runner.
const std::string kFFmpeg = QV_FFMPEG;

// Answers with canned error output and status, and remembers the context it ran under.
class fakeRunner final : public Runner {
 public:
  base::Status Run(const base::Context& ctx, const std::string& executable,
                   const std::vector<std::string>& args, base::ByteWriter& output,
                   base::ByteWriter& errors) override {
    // Stays empty until the runner is called, so it also serves as the sign that a call took
    // place.
    deadline = ctx.Deadline();
    (void)errors.Write(stderrText);
    return status;
  }
  std::string stderrText;
  base::Status status;
  std::optional<base::Clock::time_point> deadline;
};

TEST(Runner, MissingExecutableStartsNothing) {
  fakeRunner runner;
  base::Status s =
      ffmpeg::Run(base::Context::Background(), "/nowhere/bin/ffmpeg/ffmpeg", {}, {}, runner);
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().Message(),
            "FFmpeg executable was not found at \"/nowhere/bin/ffmpeg/ffmpeg\"");
  // No deadline was recorded, so Run returned before it reached the runner.
  EXPECT_FALSE(runner.deadline.has_value());
  EXPECT_EQ(ExecutablePath("/app"), "/app/bin/ffmpeg/ffmpeg");
  TempDir dir("qv-ffmpeg");
  // A directory exists but is not a regular file, so existence alone does not pass.
  EXPECT_FALSE(RequireExecutable(dir.path().string(), "FFmpeg").ok());
}

TEST(Runner, ZeroTimeoutMeansDefault) {
  fakeRunner runner;
  const auto before = base::Clock::now();
  ASSERT_TRUE(
      ffmpeg::Run(base::Context::Background(), kFFmpeg, {}, std::chrono::seconds(0), runner).ok());
  ASSERT_TRUE(runner.deadline.has_value());
  // Run takes its start time somewhere between the two clock readings, so the deadline must lie
  // between each of them plus 60 seconds.
  EXPECT_GE(*runner.deadline, before + DefaultTimeout);
  EXPECT_LE(*runner.deadline, base::Clock::now() + DefaultTimeout);
}

TEST(Runner, ErrorOutputIsTrimmedRedactedAndCut) {
  struct Case {
    std::string stderrText;
    std::vector<std::string> args;
    std::string message;
  };
  // In order: the input in both spellings of its separators, and the output, become "<path>";
  // blank output leaves no trailing colon; an empty input is skipped while options keep their
  // text; and 102,400 bytes are held to 65,536 by the buffer, then cut to 512.
  const std::vector<Case> cases = {
      {"  C:\\in\\a.tif: bad; C:/in/a.tif again; out C:\\o\\b.png\n",
       {"-i", "C:\\in\\a.tif", "-frames:v", "1", "C:\\o\\b.png"},
       "FFmpeg failed: exit status 1: <path>: bad; <path> again; out <path>"},
      {"\n \t", {"-i", "x"}, "FFmpeg failed: exit status 1"},
      {"-frames:v kept, -i kept, out",
       {"-i", "", "-frames:v", "out"},
       "FFmpeg failed: exit status 1: -frames:v kept, -i kept, <path>"},
      {std::string(100 * 1024, 'e'), {}, "FFmpeg failed: exit status 1: " + std::string(512, 'e')},
  };
  for (const Case& c : cases) {
    fakeRunner runner;
    runner.stderrText = c.stderrText;
    runner.status = base::Error("exit status 1");
    base::Status s = ffmpeg::Run(base::Context::Background(), kFFmpeg, c.args, {}, runner);
    ASSERT_FALSE(s.ok());
    EXPECT_EQ(s.error().Message(), c.message);
  }
  limitedBuffer buffer(maximumStderr);
  // The count returned is that of the data offered, both for the write that crosses the limit and
  // for the one that finds the buffer full.
  EXPECT_EQ(*buffer.Write(std::string(100 * 1024, 'x')), 100U * 1024);
  EXPECT_EQ(*buffer.Write("more"), 4U);
  EXPECT_EQ(buffer.String().size(), maximumStderr);
}

TEST(Runner, RealFailureNamesNoPath) {
  TempDir dir("qv-ffmpeg");
  const std::string input = (dir.path() / "missing input.tif").string();
  ExecRunner runner;
  base::Status s = ffmpeg::Run(base::Context::Background(), kFFmpeg,
                               {"-hide_banner", "-loglevel", "error", "-nostdin", "-i", input,
                                (dir.path() / "out.png").string()},
                               {}, runner);
  ASSERT_FALSE(s.ok());
  // Searching backwards from position 0 can match only at the start, so this is a prefix test that
  // leaves the exit code open.
  EXPECT_EQ(s.error().Message().rfind("FFmpeg failed: exit status ", 0), 0U) << s.error().Message();
  EXPECT_NE(s.error().Message().find("<path>: No such file or directory"), std::string::npos)
      << s.error().Message();
  // Looks for the directory alone, which would reveal a leftover of either the input or the output
  // path.
  EXPECT_EQ(s.error().Message().find(dir.path().string()), std::string::npos);
}

// A source that FFmpeg reads in real time for 100 seconds.
std::vector<std::string> slowArgs() {
  // The length is far above the 200 and 300 milliseconds its callers wait, so the process does not
  // finish first. The lavfi source needs no input file and the null format writes none.
  return {"-hide_banner", "-loglevel", "error",
          "-nostdin",     "-re",       "-f",
          "lavfi",        "-i",        "color=c=black:s=16x16:r=5",
          "-t",           "100",       "-f",
          "null",         "-"};
}

TEST(Runner, TimeOutKillsTheProcess) {
  ExecRunner runner;
  base::Status s = ffmpeg::Run(base::Context::Background(), kFFmpeg, slowArgs(),
                               std::chrono::milliseconds(300), runner);
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().Message(), "FFmpeg timed out after 300ms");
}

TEST(Runner, CancellationIsReturnedAsItself) {
  ExecRunner runner;
  const base::Context ctx = base::Context::WithCancel(base::Context::Background());
  // The delay gives the child time to start, and is far below the default time-out of 60 seconds
  // that the empty argument selects.
  std::thread canceller([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    ctx.Cancel();
  });
  base::Status s = ffmpeg::Run(ctx, kFFmpeg, slowArgs(), {}, runner);
  // Must come before the assertions: a failed ASSERT returns from the test, and destroying a
  // thread that is still joinable ends the whole program.
  canceller.join();
  ASSERT_FALSE(s.ok());
  EXPECT_TRUE(s.error().Is(base::kCancelled));
  // The bare text shows that Run added no "FFmpeg failed" prefix.
  EXPECT_EQ(s.error().Message(), "context canceled");
}

TEST(Runner, PNGDimensions) {
  TempDir dir("qv-ffmpeg");
  const std::string png = (dir.path() / "red.png").string();
  ExecRunner runner;
  ASSERT_TRUE(ffmpeg::Run(base::Context::Background(), kFFmpeg,
                          {"-hide_banner", "-loglevel", "error", "-nostdin", "-f", "lavfi", "-i",
                           "testsrc=size=31x17", "-frames:v", "1", png},
                          {}, runner)
                  .ok());
  base::Result<std::pair<int, int>> size = PNGDimensions(png);
  ASSERT_TRUE(size.ok()) << size.error().Message();
  // The sides differ, so swapped width and height would be noticed.
  EXPECT_EQ(*size, std::make_pair(31, 17));
  EXPECT_TRUE(VerifyPNG(png).ok());

  std::string content = base::testing::ReadFile(png);
  std::string corrupt = content;
  // Byte 20 is the highest byte of the big-endian height, after 8 bytes of signature, 8 of chunk
  // length and type and 4 of width. The height goes from 17 to 16,777,233, which still passes the
  // range checks in PNGDimensions, so the rejection has to come from ReadHeader.
  corrupt[20] ^= 1;  // height changed under the chunk's checksum
  // The third case ends between width and height: headerChunks asks for 17 bytes after the first
  // chunk's type and gets 4.
  const std::pair<std::string, std::string> cases[] = {
      {"", "FFmpeg did not create a non-empty PNG"},
      {"GIF89a.................................", "FFmpeg created an invalid PNG"},
      {content.substr(0, 20), "FFmpeg created an invalid PNG"},
      {corrupt, "FFmpeg created an invalid PNG"},
  };
  for (const auto& [data, message] : cases) {
    WriteFile(dir.path() / "x.png", data);
    base::Status s = VerifyPNG((dir.path() / "x.png").string());
    ASSERT_FALSE(s.ok());
    EXPECT_EQ(s.error().Message(), message);
  }
  // A missing file and a directory give the same message as an empty file, as one condition covers
  // all three.
  EXPECT_EQ(VerifyPNG((dir.path() / "gone.png").string()).error().Message(),
            "FFmpeg did not create a non-empty PNG");
  EXPECT_EQ(VerifyPNG(dir.path().string()).error().Message(),
            "FFmpeg did not create a non-empty PNG");
}

// An 8x8 RGB TIFF, uncompressed and little-endian, carrying an ICC profile of `profileSize`
// bytes: a well-formed header and one private tag that fills the rest.
std::string tiffWithProfile(uint32_t profileSize) {
  // Writes the low byte first whatever the host's byte order, as the "II" mark of the TIFF
  // promises.
  auto put16 = [](std::string& s, uint32_t v) {
    s += static_cast<char>(v & 0xFF);
    s += static_cast<char>((v >> 8) & 0xFF);
  };
  auto put32 = [&](std::string& s, uint32_t v) {
    put16(s, v & 0xFFFF);
    put16(s, v >> 16);
  };
  // Numbers inside an ICC profile are big-endian, unlike those of the TIFF around it; this
  // overwrites bytes in place and does not grow the string.
  auto be32 = [](std::string& s, size_t at, uint32_t v) {
    for (int i = 0; i < 4; ++i) {
      s[at + i] = static_cast<char>((v >> (24 - 8 * i)) & 0xFF);
    }
  };
  // profileSize must be above 144, or the tag has no data and the subtraction below can wrap.
  // Header fields not set here stay zero.
  std::string profile(profileSize, '\0');
  be32(profile, 0, profileSize);
  be32(profile, 8, 0x02100000);  // version 2.1
  profile.replace(12, 12, "mntrRGB XYZ ");
  profile.replace(36, 4, "acsp");
  // Fixed-point numbers with 16 fraction bits: 0x10000 is 1.0 and 0xF6D6 is 63,190 / 65,536, about
  // 0.9642.
  be32(profile, 68, 0xF6D6);  // the D50 illuminant
  be32(profile, 72, 0x10000);
  be32(profile, 76, 0xD32D);
  be32(profile, 128, 1);  // one tag, holding everything after the table
  profile.replace(132, 4, "zzzz");
  // The tag's data starts after the 128-byte header, the 4-byte count and one 12-byte table entry:
  // 144. For a profile of 12,000 bytes it is 11,856 long.
  be32(profile, 136, 144);
  be32(profile, 140, profileSize - 144);
  // The fixed seed gives the same bytes on each run. It must not be zero, since shifts and XORs
  // would then yield zeros for ever.
  uint64_t noise = 0x9E3779B97F4A7C15ULL;  // incompressible, as the profile is stored deflated
  for (uint32_t i = 144; i < profileSize; ++i) {
    noise ^= noise << 13;
    noise ^= noise >> 7;
    noise ^= noise << 17;
    profile[i] = static_cast<char>(noise >> 56);
  }

  const std::string pixels(8 * 8 * 3, '\x80');
  struct entry {
    uint16_t tag, type;
    uint32_t count, value;
  };
  constexpr uint32_t entries = 11;
  // These offsets must follow the order in which the parts are joined at the end. Eleven entries
  // of 12 bytes put the bit depths at 146, the pixels at 152 and the profile at 344.
  const uint32_t bitsAt = 8 + 2 + entries * 12 + 4;
  const uint32_t pixelsAt = bitsAt + 6;
  const uint32_t profileAt = pixelsAt + static_cast<uint32_t>(pixels.size());
  // Entries stand in ascending tag order, as TIFF requires. Three 16-bit depths take 6 bytes and
  // do not fit the 4-byte value field, so that entry holds an offset.
  const entry table[entries] = {
      {256, 3, 1, 8},
      {257, 3, 1, 8},
      {258, 3, 3, bitsAt},
      {259, 3, 1, 1},
      {262, 3, 1, 2},
      {273, 4, 1, pixelsAt},
      {277, 3, 1, 3},
      {278, 3, 1, 8},
      {279, 4, 1, static_cast<uint32_t>(pixels.size())},
      {284, 3, 1, 1},
      {34675, 7, profileSize, profileAt},
  };
  std::string tiff = "II*";
  // Appended by itself, because a zero inside the literal would end the string there.
  tiff += '\0';
  put32(tiff, 8);
  put16(tiff, entries);
  for (const entry& e : table) {
    put16(tiff, e.tag);
    put16(tiff, e.type);
    put32(tiff, e.count);
    put32(tiff, e.value);  // a short value sits in the low half, little-endian
  }
  // A zero offset says that no further directory follows.
  put32(tiff, 0);
  for (int i = 0; i < 3; ++i) {
    put16(tiff, 8);
  }
  return tiff + pixels + profile;
}

// FFmpeg writes the profile as an iCCP chunk before the image data; the header is read past it.
TEST(Runner, PNGDimensionsReadPastALargeColourProfile) {
  TempDir dir("qv-ffmpeg");
  WriteFile(dir.path() / "scan.tif", tiffWithProfile(12000));
  const std::string png = (dir.path() / "normalized.png").string();
  ExecRunner runner;
  ASSERT_TRUE(ffmpeg::Run(base::Context::Background(), kFFmpeg,
                          {"-hide_banner", "-loglevel", "error", "-nostdin", "-noautorotate", "-i",
                           (dir.path() / "scan.tif").string(), "-frames:v", "1", png},
                          {}, runner)
                  .ok());
  const std::string written = base::testing::ReadFile(png);
  const size_t profile = written.find("iCCP");
  ASSERT_NE(profile, std::string::npos) << "FFmpeg kept no colour profile";
  // Guards the premise: were the profile to shrink, the size could be found in a short prefix and
  // the test would prove nothing.
  ASSERT_GT(written.find("IDAT"), size_t{4096}) << "the image data must lie past 4,096 bytes";
  base::Result<std::pair<int, int>> size = PNGDimensions(png);
  ASSERT_TRUE(size.ok()) << size.error().Message();
  EXPECT_EQ(*size, std::make_pair(8, 8));

  // A header chunk that claims more than the limit is not read.
  std::string huge = written.substr(0, 33) + "\x7f\xff\xff\xf0iCCP" + std::string(64, 'x');
  // The first 33 bytes are the signature and the whole IHDR chunk. The next length, 0x7FFFFFF0, is
  // over 10,485,760, so headerChunks stops with 41 bytes and never sizes its buffer to the claim.
  WriteFile(dir.path() / "huge.png", huge);
  EXPECT_EQ(VerifyPNG((dir.path() / "huge.png").string()).error().Message(),
            "FFmpeg created an invalid PNG");
}

}  // namespace
}  // namespace quorvanta::ffmpeg
