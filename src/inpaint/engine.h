// The LaMa inpainting engine: repaints the masked pixels of a picture with the LaMa model run
// on the CPU by ONNX Runtime. Every call letterboxes its input into the model's 512 × 512
// square, runs the model once and scales the result back; one inference runs at a time.
#pragma once

#include <onnxruntime_c_api.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/result.h"
#include "imaging/image.h"
#include "onnxruntime/environment.h"

namespace quorvanta::inpaint {

// The side of the model's square input and output.
inline constexpr int modelSize = 512;
inline constexpr size_t planeSize = static_cast<size_t>(modelSize) * modelSize;

struct Timings {
  std::chrono::nanoseconds Preprocessing{0};
  std::chrono::nanoseconds Inference{0};
  std::chrono::nanoseconds Postprocessing{0};
};

struct Result {
  imaging::RGBAImage Image;  // the source's bounds; only masked pixels differ
  ::quorvanta::inpaint::Timings Timings;
};

class Engine {
 public:
  virtual ~Engine() = default;
  // Releases everything after any running inference; later calls return no error.
  virtual base::Status Close() = 0;
  // A copy of the source in which only pixels under a non-zero mask value changed (their
  // alpha kept). Source and mask have the same, non-empty bounds.
  virtual base::Result<Result> Inpaint(const base::Context& ctx, const imaging::RGBAImage& source,
                                       const imaging::GrayImage& mask) = 0;
};

// <dir>/bin/inpaint/inpainting_lama.onnx
std::string ModelPath(const std::string& executableDir);
// No error when the model file is a regular file, else "LaMa model %q is unavailable: %w".
base::Status RequireModel(const std::string& executableDir);
// The file-system error, or "path is not a regular file".
base::Status requireRegularFile(const std::string& path);

// A ready engine holding its own ONNX Runtime lease; on failure nothing stays held.
base::Result<std::unique_ptr<Engine>> NewEngine(const std::string& executableDir);

// The letterbox of one source size inside the model square.
struct resizeTransform {
  int sourceWidth = 0;
  int sourceHeight = 0;
  int resizedWidth = 0;
  int resizedHeight = 0;
  int padLeft = 0;
  int padTop = 0;

  [[nodiscard]] imaging::Rect modelRect() const {
    return {padLeft, padTop, padLeft + resizedWidth, padTop + resizedHeight};
  }
};
base::Result<resizeTransform> newResizeTransform(int width, int height);

// The model input of one call: blue, green and red planes and the mask plane.
struct modelInput {
  std::vector<float> image;  // 3 × 512 × 512
  std::vector<float> mask;   // 512 × 512
  resizeTransform transform;
};
base::Result<modelInput> preprocess(const imaging::RGBAImage& source,
                                    const imaging::GrayImage& mask);
// Gives every canvas pixel outside the rectangle the colour of the nearest pixel inside it.
void fillImagePadding(imaging::RGBAImage& canvas, const imaging::Rect& inside);
// A model output value on the scale 0 to 255 as a byte: not-a-number and ≤ 0 give 0.
uint8_t floatToByte(float value);
// The picture of the model output, composed into a copy of the source under the mask.
base::Result<imaging::RGBAImage> postprocess(const std::vector<float>& output,
                                             const resizeTransform& transform,
                                             const imaging::RGBAImage& source,
                                             const imaging::GrayImage& mask);

}  // namespace quorvanta::inpaint
