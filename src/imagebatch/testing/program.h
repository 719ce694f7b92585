// A program folder for the jobs end to end and the benchmark: the OCR models, ONNX Runtime, the
// typesetting font and FFmpeg of the build's program folder, with a stand-in LaMa model; and
// pictures carrying lettering drawn with the typesetting font, written in every source format
// by the real FFmpeg.
#pragma once

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "base/json.h"
#include "base/testing/files.h"
#include "ffmpeg/runner.h"
#include "imagebatch/service.h"
#include "imaging/codec.h"
#include "render/testing/fixtures.h"
#include "render/testing/page.h"

namespace quorvanta::imagebatch::testing {

class programFolder {
 public:
  programFolder() {
    namespace fs = std::filesystem;
    const fs::path app = QV_APP_DIR;
    for (const char* part : {"bin/OCR", "bin/fonts", "bin/ffmpeg", "runtime/onnx"}) {
      fs::create_directories((dir_.path() / part).parent_path());
      fs::create_directory_symlink(app / part, dir_.path() / part);
    }
    fs::create_directories(dir_.path() / "bin/inpaint");
    fs::copy_file(QV_STAND_IN_LAMA, dir_.path() / "bin/inpaint/inpainting_lama.onnx");
  }
  [[nodiscard]] std::string path() const { return dir_.path().string(); }

 private:
  base::testing::TempDir dir_{"qv-batch-app"};
};

// A white picture (white is in the fixed palette of FFmpeg's palette PNGs, so that no
// dithering lies under the text) with a heading and a line of text.
inline imaging::RGBAImage letteredPicture(int width, int height, const std::string& heading,
                                          const std::string& line) {
  const double scale = width / 480.0;
  return render::testing::drawPage(render::testing::sharedFonts(), width, height,
                                   {255, 255, 255, 255},
                                   {{"",
                                     {heading},
                                     static_cast<int64_t>(40 * scale),
                                     static_cast<int64_t>(50 * scale),
                                     40 * scale},
                                    {"",
                                     {line},
                                     static_cast<int64_t>(40 * scale),
                                     static_cast<int64_t>(170 * scale),
                                     28 * scale}})
      .picture;
}

// Writes the picture at the path in the format its extension names: PNG and JPEG through the
// codecs, the others (and a palette PNG when `palette` is set) by FFmpeg.
inline base::Status writePicture(const imaging::RGBAImage& picture,
                                 const std::filesystem::path& path, bool palette = false) {
  const std::string ext = path.extension().string();
  base::Result<std::vector<uint8_t>> bytes =
      ext == ".jpg" ? imaging::EncodeJPEG(picture, 92) : imaging::EncodePNG(picture);
  if (!bytes.ok()) {
    return bytes.error();
  }
  const std::filesystem::path direct = (ext == ".png" && !palette) || ext == ".jpg"
                                           ? path
                                           : std::filesystem::path(path.string() + ".source.png");
  base::testing::WriteFile(direct, std::string(bytes->begin(), bytes->end()));
  if (direct == path) {
    return base::Ok();
  }
  std::vector<std::string> args = {"-hide_banner", "-loglevel", "error",
                                   "-nostdin",     "-i",        direct.string()};
  if (palette) {
    args.insert(args.end(), {"-pix_fmt", "pal8"});
  }
  args.insert(args.end(), {"-f", "image2", "-update", "1", path.string()});
  ffmpeg::ExecRunner runner;
  base::Status converted =
      ffmpeg::Run(base::Context::Background(), std::string(QV_APP_DIR) + "/bin/ffmpeg/ffmpeg", args,
                  {}, runner);
  std::filesystem::remove(direct);
  return converted;
}

// The job's status once it has ended (or the empty status when the job is unknown).
inline ImageBatchStatus waitFinal(Service& service, const std::string& id) {
  while (true) {
    base::Result<ImageBatchStatus> s = service.Status(id);
    if (!s.ok() || s->State == "completed" || s->State == "completed_with_errors" ||
        s->State == "cancelled" || s->State == "failed") {
      return s.ok() ? *s : ImageBatchStatus{};
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

// The file's JSON, or null when it is missing or no JSON.
inline base::Json readJSON(const std::filesystem::path& path) {
  if (!std::filesystem::is_regular_file(path)) {
    return base::Json();
  }
  base::Result<base::Json> json = base::Parse(base::testing::ReadFile(path));
  return json.ok() ? *json : base::Json();
}

}  // namespace quorvanta::imagebatch::testing
