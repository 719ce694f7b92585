/*
 * Repaints masked pixels in three stages: letterboxing into the model square, one inference, and
 * compositing back over the source. NewEngine checks the files, takes a runtime lease, makes three
 * tensors over the engine's own memory, then loads the model and checks its interface before
 * handing the engine out. Inpaint prepares its input without holding anything, then takes the
 * single token to fill the shared tensors, run the session and copy the output out, and gives it
 * back before compositing. Close takes the same token, so a release cannot overlap a run. A failed
 * construction goes through the same release routine as Close.
 */
#include "inpaint/engine.h"

#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <optional>
#include <thread>
#include <utility>

#include "base/format.h"
#include "inpaint/image.h"
#include "onnxruntime/api.h"

namespace quorvanta::inpaint {

namespace ort = quorvanta::onnxruntime;
namespace fs = std::filesystem;

namespace {

constexpr const char* kImageName = "image";
constexpr const char* kMaskName = "mask";
constexpr const char* kOutputName = "output";
// Maps bytes 0 to 255 onto about 0 to 1: 255 becomes 0.9996. The output is not scaled this way;
// floatToByte expects it on 0 to 255 already.
constexpr float kInputScale = 0.00392F;
// Batch, channels, height, width. The same shape sizes the tensor and checks the model, for the
// image input and the output alike.
const std::array<int64_t, 4> kImageShape = {1, 3, modelSize, modelSize};
const std::array<int64_t, 4> kMaskShape = {1, 1, modelSize, modelSize};

using Clock = std::chrono::steady_clock;

// A float tensor over memory that the engine owns.
struct ortTensor {
  // Refers to the memory of data without copying it, so data must not be resized or reassigned
  // while value exists.
  OrtValue* value = nullptr;
  std::vector<float> data;

  // The value goes first because it points into data. Assigning a new vector gives the memory
  // back, which clear() would not, and a second call finds nothing to release.
  void Destroy() {
    if (value != nullptr) {
      ort::Api().ReleaseValue(value);
      value = nullptr;
    }
    data = std::vector<float>();
  }
};

// Allocates zeroed floats for the shape and wraps them in a runtime value: 1 × 3 × 512 × 512 gives
// 786432 floats, 3145728 bytes. On failure value stays null and data may be filled, a state
// Destroy accepts.
base::Status makeTensor(ortTensor& tensor, const std::array<int64_t, 4>& shape) {
  const OrtApi& api = ort::Api();
  size_t count = 1;
  for (int64_t dim : shape) {
    count *= static_cast<size_t>(dim);
  }
  tensor.data.assign(count, 0.0F);
  OrtMemoryInfo* memory = nullptr;
  QV_RETURN_IF_ERROR(
      ort::Check(api.CreateCpuMemoryInfo(OrtArenaAllocator, OrtMemTypeDefault, &memory)));
  base::Status status = ort::Check(api.CreateTensorWithDataAsOrtValue(
      memory, tensor.data.data(), count * sizeof(float), shape.data(), shape.size(),
      ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT, &tensor.value));
  // Needed only for the creating call, so it is released whether or not the tensor was made.
  api.ReleaseMemoryInfo(memory);
  return status;
}

// For error messages: {1, 3, 512, 512} becomes "[1,3,512,512]", and an empty shape "[]".
std::string formatShape(const std::vector<int64_t>& shape) {
  std::string out = "[";
  for (size_t i = 0; i < shape.size(); ++i) {
    out += (i > 0 ? "," : "") + std::to_string(shape[i]);
  }
  return out + "]";
}

// The element type and shape of one model input or output.
base::Status checkTensorInfo(const OrtTypeInfo* info, const char* role, const std::string& name,
                             const std::array<int64_t, 4>& want) {
  const OrtApi& api = ort::Api();
  const OrtTensorTypeAndShapeInfo* tensor = nullptr;
  QV_RETURN_IF_ERROR(ort::Check(api.CastTypeInfoToTensorInfo(info, &tensor)));
  ONNXTensorElementDataType type = ONNX_TENSOR_ELEMENT_DATA_TYPE_UNDEFINED;
  size_t rank = 0;
  // The cast succeeds with a null tensor when the value is a sequence, map or other non-tensor.
  // The type then stays undefined, so the check below returns before the null pointer is used for
  // the dimensions.
  if (tensor != nullptr) {
    QV_RETURN_IF_ERROR(ort::Check(api.GetTensorElementType(tensor, &type)));
    QV_RETURN_IF_ERROR(ort::Check(api.GetDimensionsCount(tensor, &rank)));
  }
  if (type != ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT) {
    return base::Error::Format("model {} {} is not a float tensor", role, base::Quote(name));
  }
  std::vector<int64_t> shape(rank);
  QV_RETURN_IF_ERROR(ort::Check(api.GetDimensions(tensor, shape.data(), rank)));
  bool matches = rank == want.size();
  // The loop ends at once when the rank differs, which also keeps i inside want. A model shape of
  // [-1,3,512,512] passes for the image, while [1,3,256,256] fails at the third dimension.
  for (size_t i = 0; matches && i < rank; ++i) {
    matches = shape[i] <= 0 || shape[i] == want[i];  // dynamic dimensions are accepted
  }
  if (!matches) {
    return base::Error::Format("model {} {} has shape {}, want {}", role, base::Quote(name),
                               formatShape(shape),
                               formatShape(std::vector<int64_t>(want.begin(), want.end())));
  }
  return base::Ok();
}

// The model must take "image" and "mask" and give "output" with the engine's shapes.
base::Status checkModelInterface(OrtSession* session) {
  const OrtApi& api = ort::Api();
  OrtAllocator* allocator = nullptr;
  QV_RETURN_IF_ERROR(ort::Check(api.GetAllocatorWithDefaultOptions(&allocator)));
  // Lists names with their indexes, since the type information is asked for by index while the
  // engine binds by name. The model may thus declare its inputs in either order.
  auto names = [&](bool inputs) -> base::Result<std::vector<std::pair<std::string, size_t>>> {
    size_t count = 0;
    QV_RETURN_IF_ERROR(ort::Check(inputs ? api.SessionGetInputCount(session, &count)
                                         : api.SessionGetOutputCount(session, &count)));
    std::vector<std::pair<std::string, size_t>> out;
    for (size_t i = 0; i < count; ++i) {
      char* name = nullptr;
      QV_RETURN_IF_ERROR(ort::Check(inputs
                                        ? api.SessionGetInputName(session, i, allocator, &name)
                                        : api.SessionGetOutputName(session, i, allocator, &name)));
      // The string copies the name before the allocator takes its memory back.
      out.emplace_back(name, i);
      (void)ort::Check(api.AllocatorFree(allocator, name));
    }
    return out;
  };
  auto check = [&](bool input, const char* name, const std::array<int64_t, 4>& shape,
                   const std::vector<std::pair<std::string, size_t>>& list) -> base::Status {
    const char* role = input ? "input" : "output";
    auto it =
        std::find_if(list.begin(), list.end(), [&](const auto& e) { return e.first == name; });
    if (it == list.end()) {
      return base::Error::Format("model has no {} {}", role, base::Quote(name));
    }
    OrtTypeInfo* info = nullptr;
    QV_RETURN_IF_ERROR(ort::Check(input
                                      ? api.SessionGetInputTypeInfo(session, it->second, &info)
                                      : api.SessionGetOutputTypeInfo(session, it->second, &info)));
    // The status is held so that the type information is released on success and failure alike;
    // checkTensorInfo only borrows from it.
    base::Status status = checkTensorInfo(info, role, name, shape);
    api.ReleaseTypeInfo(info);
    return status;
  };
  QV_ASSIGN_OR_RETURN(auto inputs, names(true));
  QV_ASSIGN_OR_RETURN(auto outputs, names(false));
  // Run feeds exactly two inputs, so a model with a third is refused here instead of failing at
  // the first inference. Extra outputs are accepted, because Run asks for "output" alone.
  if (inputs.size() != 2) {
    return base::Error::Format("model has {} inputs, want \"image\" and \"mask\"", inputs.size());
  }
  QV_RETURN_IF_ERROR(check(true, kImageName, kImageShape, inputs));
  QV_RETURN_IF_ERROR(check(true, kMaskName, kMaskShape, inputs));
  return check(false, kOutputName, kImageShape, outputs);
}

// The session with its inputs and output fixed to the engine's three tensors.
class advancedSession {
 public:
  // Takes over the session but only borrows the three values, which belong to the engine's tensors
  // and must outlive every run. There is no releasing destructor: the owner has to call Destroy.
  advancedSession(OrtSession* session, OrtValue* image, OrtValue* mask, OrtValue* output)
      : session_(session), inputs_{image, mask}, output_(output) {}

  void Destroy() {
    if (session_ != nullptr) {
      ort::Api().ReleaseSession(session_);
      session_ = nullptr;
    }
  }

  // One run that the context can stop; a stopped run returns the context's error.
  base::Status Run(const base::Context& ctx) {
    const OrtApi& api = ort::Api();
    OrtRunOptions* options = nullptr;
    if (base::Status created = ort::Check(api.CreateRunOptions(&options)); !created.ok()) {
      return base::Error::Wrap(created.error(), "create LaMa run options: {}", created.error());
    }
    // A child of ctx, so it ends either when the caller cancels or when the run is over and Cancel
    // is called below. Both wake the watcher, which then asks ctx itself which of the two happened
    // and stops the run only for the first.
    base::Context watch = base::Context::WithCancel(ctx);
    std::thread watcher([&] {
      watch.Wait();
      if (ctx.Done()) {
        (void)ort::Check(api.RunOptionsSetTerminate(options));
      }
    });
    // The order must match inputs_, image then mask, as the runtime pairs names and values by
    // position.
    const char* inputNames[] = {kImageName, kMaskName};
    const char* outputNames[] = {kOutputName};
    // Passing an existing value makes the runtime write the result into the engine's output tensor
    // instead of allocating a new one.
    OrtValue* outputs[] = {output_};
    base::Status run =
        ort::Check(api.Run(session_, options, inputNames, inputs_, 2, outputNames, 1, outputs));
    // Without this the watcher would sleep on after a normal run and join would not return. The
    // join must come before the options are released, because the watcher may still be using them.
    watch.Cancel();
    watcher.join();
    api.ReleaseRunOptions(options);
    // Checked before the run's own status, since a terminated run also fails and the caller should
    // see the cancellation. A run that finished just as the context ended is reported as cancelled
    // too.
    if (std::optional<base::Error> err = ctx.Err()) {
      return *err;
    }
    if (!run.ok()) {
      return base::Error::Wrap(run.error(), "run LaMa inference: {}", run.error());
    }
    return base::Ok();
  }

 private:
  OrtSession* session_;
  const OrtValue* inputs_[2];
  OrtValue* output_;
};

class runtimeEngine final : public Engine {
 public:
  ~runtimeEngine() override { (void)Close(); }

  base::Status Close() override {
    {
      std::unique_lock<std::mutex> lock(gateMu_);
      // From here on no call takes the token before this one: the calls already waiting for it
      // and every later one fail as closed.
      closing_ = true;
      gateCv_.notify_all();
      // Waits for a running inference, or for another Close that is still releasing. In the latter
      // case closed_ is set by then and this call returns without taking the token.
      gateCv_.wait(lock, [this] { return tokenFree_; });
      if (closed_) {
        return base::Ok();
      }
      closed_ = true;
      // The token is held during the release, which happens outside the mutex, so a second Close
      // cannot return before the resources are gone.
      tokenFree_ = false;
    }
    base::Status released = destroyResources();
    giveToken();
    return released;
  }

  base::Result<Result> Inpaint(const base::Context& ctx, const imaging::RGBAImage& source,
                               const imaging::GrayImage& mask) override {
    if (std::optional<base::Error> err = ctx.Err()) {
      return *err;
    }
    Result result;
    auto started = Clock::now();
    // Done before taking the token, so several callers can prepare their input while another one's
    // inference runs.
    QV_ASSIGN_OR_RETURN(modelInput input, preprocess(source, mask));
    result.Timings.Preprocessing = Clock::now() - started;

    QV_RETURN_IF_ERROR(takeToken(ctx));
    if (closed_) {
      giveToken();
      return closedError();
    }
    // Copies into the existing buffers because the runtime values point at them; assigning the
    // vectors could move the memory. The sizes agree: 3 × planeSize and planeSize floats.
    std::copy(input.image.begin(), input.image.end(), image_.data.begin());
    std::copy(input.mask.begin(), input.mask.end(), mask_.data.begin());
    // The clock restarts here, so time spent waiting for the token is in none of the timings.
    started = Clock::now();
    base::Status run = session_->Run(ctx);
    result.Timings.Inference = Clock::now() - started;
    if (!run.ok()) {
      giveToken();
      return run.error();
    }
    // A private copy, since the next caller may overwrite the tensor as soon as the token is given
    // back. Postprocessing then runs without holding up other calls.
    std::vector<float> output = output_.data;
    giveToken();
    if (std::optional<base::Error> err = ctx.Err()) {
      return *err;
    }

    started = Clock::now();
    QV_ASSIGN_OR_RETURN(result.Image, postprocess(output, input.transform, source, mask));
    result.Timings.Postprocessing = Clock::now() - started;
    return result;
  }

  // Releases the session, the tensors and the lease, joining their errors.
  base::Status destroyResources() {
    std::vector<base::Error> errors;
    if (session_) {
      session_->Destroy();
      session_.reset();
    }
    output_.Destroy();
    mask_.Destroy();
    image_.Destroy();
    // The lease goes last because the releases above still call into the runtime.
    if (environment_.Valid()) {
      if (base::Status closed = environment_.Close(); !closed.ok()) {
        errors.push_back(closed.error());
      }
      environment_ = onnxruntime::Lease();
    }
    if (errors.empty()) {
      return base::Ok();
    }
    return base::Error::Join(errors);
  }

  onnxruntime::Lease environment_;
  ortTensor image_;
  ortTensor mask_;
  ortTensor output_;
  std::optional<advancedSession> session_;

 private:
  // Waits for the one token or the end of the context, whichever comes first; a Close that
  // has begun ends the wait with the closed error.
  base::Status takeToken(const base::Context& ctx) {
    // Wakes the waiter when the context is cancelled. Taking and dropping the mutex before
    // notifying means the waiter has either not yet checked the context or is already asleep, so
    // the wake-up cannot fall between its check and its wait.
    const uint64_t id = ctx.OnCancel([this] {
      { std::lock_guard<std::mutex> lock(gateMu_); }
      gateCv_.notify_all();
    });
    std::unique_lock<std::mutex> lock(gateMu_);
    const std::optional<base::Clock::time_point> deadline = ctx.Deadline();
    std::optional<base::Error> err;
    // The context is tested first, so an ended context gives its own error even when the token is
    // free or the engine is closing. Every wake-up, spurious or not, tests all three conditions
    // again.
    while (!(err = ctx.Err()) && !tokenFree_ && !closing_) {
      if (deadline) {
        gateCv_.wait_until(lock, *deadline);
      } else {
        gateCv_.wait(lock);
      }
    }
    if (!err && closing_) {
      err = closedError();
    }
    if (!err) {
      tokenFree_ = false;
    }
    // The cancel callback locks gateMu_ as well, so the mutex is not held while unregistering.
    lock.unlock();
    ctx.Unregister(id);
    if (err) {
      return *err;
    }
    return base::Ok();
  }

  static base::Error closedError() { return base::Error("LaMa inpaint engine is closed"); }

  void giveToken() {
    {
      std::lock_guard<std::mutex> lock(gateMu_);
      tokenFree_ = true;
    }
    // Inpaint calls and Close wait on the same condition variable. Waking just one could pick a
    // waiter that is about to leave with an error, and the others would sleep on.
    gateCv_.notify_all();
  }

  // Guards the flags for short moments only. Inference runs under the token, not under this mutex,
  // so waiting calls can still be cancelled.
  std::mutex gateMu_;
  std::condition_variable gateCv_;
  // False from takeToken or Close until giveToken; whoever made it false has to give the token
  // back on every path.
  bool tokenFree_ = true;
  bool closed_ = false;   // written and read only while the token is held
  bool closing_ = false;  // set under gateMu_ by the first Close, before it waits for the token
};

// The error of a failed construction step, joined with the release of what was made so far.
base::Error failConstruction(runtimeEngine& engine, const base::Error& err) {
  base::Status released = engine.destroyResources();
  if (released.ok()) {
    return err;
  }
  return base::Error::Join({err, released.error()});
}

}  // namespace

std::string ModelPath(const std::string& executableDir) {
  return (fs::path(executableDir) / "bin" / "inpaint" / "inpainting_lama.onnx").string();
}

base::Status requireRegularFile(const std::string& path) {
  struct stat info {};
  // stat follows symbolic links, so a link to a regular file is accepted and a directory is not.
  if (::stat(path.c_str(), &info) != 0) {
    return base::Error::Format("stat {}: {}", path, std::strerror(errno));
  }
  if (!S_ISREG(info.st_mode)) {
    return base::Error("path is not a regular file");
  }
  return base::Ok();
}

base::Status RequireModel(const std::string& executableDir) {
  const std::string path = ModelPath(executableDir);
  if (base::Status regular = requireRegularFile(path); !regular.ok()) {
    return base::Error::Wrap(regular.error(), "LaMa model {} is unavailable: {}", base::Quote(path),
                             regular.error());
  }
  return base::Ok();
}

base::Result<std::unique_ptr<Engine>> NewEngine(const std::string& executableDir) {
  if (executableDir.empty()) {
    return base::Error("inpaint executable directory is empty");
  }
  const std::string library = onnxruntime::DLLPath(executableDir);
  if (base::Status regular = requireRegularFile(library); !regular.ok()) {
    return base::Error::Wrap(regular.error(), "ONNX Runtime DLL {} is unavailable: {}",
                             base::Quote(library), regular.error());
  }
  QV_RETURN_IF_ERROR(RequireModel(executableDir));
  // Comes after the file checks, so a missing library or model is reported by its path before the
  // runtime is touched. Once the lease is moved into the engine, each later failure has to go
  // through failConstruction.
  QV_ASSIGN_OR_RETURN(onnxruntime::Lease lease, onnxruntime::Acquire(executableDir));

  auto engine = std::make_unique<runtimeEngine>();
  engine->environment_ = std::move(lease);
  // Gives nothing when the step succeeded; otherwise releases all that was made so far and gives
  // the error to return, prefixed with the operation.
  auto step = [&](const base::Status& status, const char* operation) -> std::optional<base::Error> {
    if (status.ok()) {
      return std::nullopt;
    }
    return failConstruction(*engine,
                            base::Error::Wrap(status.error(), "{}: {}", operation, status.error()));
  };
  if (auto err = step(makeTensor(engine->image_, kImageShape), "create LaMa image tensor")) {
    return *err;
  }
  if (auto err = step(makeTensor(engine->mask_, kMaskShape), "create LaMa mask tensor")) {
    return *err;
  }
  if (auto err = step(makeTensor(engine->output_, kImageShape), "create LaMa output tensor")) {
    return *err;
  }

  const OrtApi& api = ort::Api();
  OrtSessionOptions* options = nullptr;
  if (auto err =
          step(ort::Check(api.CreateSessionOptions(&options)), "create LaMa session options")) {
    return *err;
  }
  std::vector<base::Error> settings;
  // All three setters run before the loop starts, so every status is checked and the errors are
  // joined rather than stopping at the first. Operators run one after another, hence one
  // inter-operator thread.
  for (OrtStatus* status :
       {api.SetSessionExecutionMode(options, ORT_SEQUENTIAL), api.SetInterOpNumThreads(options, 1),
        api.SetSessionGraphOptimizationLevel(options, ORT_ENABLE_ALL)}) {
    if (base::Status checked = ort::Check(status); !checked.ok()) {
      settings.push_back(checked.error());
    }
  }
  if (!settings.empty()) {
    api.ReleaseSessionOptions(options);
    const base::Error joined = base::Error::Join(settings);
    return failConstruction(*engine,
                            base::Error::Wrap(joined, "configure LaMa CPU session: {}", joined));
  }

  const std::string model = ModelPath(executableDir);
  OrtSession* session = nullptr;
  base::Status loaded = ort::Check(api.CreateSession(ort::Env(), model.c_str(), options, &session));
  // The session does not need the options once it is created, so they are released whether or not
  // loading worked.
  api.ReleaseSessionOptions(options);
  if (loaded.ok()) {
    loaded = checkModelInterface(session);
    if (!loaded.ok()) {
      // The engine does not own the session until emplace below, so failConstruction would not
      // release it.
      api.ReleaseSession(session);
    }
  }
  if (!loaded.ok()) {
    return failConstruction(*engine, base::Error::Wrap(loaded.error(), "load LaMa model {}: {}",
                                                       base::Quote(model), loaded.error()));
  }
  engine->session_.emplace(session, engine->image_.value, engine->mask_.value,
                           engine->output_.value);
  return std::unique_ptr<Engine>(std::move(engine));
}

base::Result<resizeTransform> newResizeTransform(int width, int height) {
  if (width < 1 || height < 1) {
    return base::Error("LaMa source image is empty");
  }
  // The smaller ratio makes the longer side fill the square and keeps the proportions. A 1024 ×
  // 768 source gives min(0.5, 0.667) = 0.5, so 512 × 384 with 64 rows of padding above and below;
  // a 256 × 128 source is enlarged to 512 × 256.
  const double scale =
      std::min(static_cast<double>(modelSize) / width, static_cast<double>(modelSize) / height);
  auto side = [&](int value) {
    // The lower bound keeps very thin pictures alive: 2000 × 1 has a scale of 0.256, and its
    // height would round to 0.
    return std::clamp(static_cast<int>(std::round(value * scale)), 1, modelSize);
  };
  resizeTransform t;
  t.sourceWidth = width;
  t.sourceHeight = height;
  t.resizedWidth = side(width);
  t.resizedHeight = side(height);
  // When the spare space is odd, the extra pixel goes right or below: a height of 1 leaves 511
  // rows, 255 above and 256 below.
  t.padLeft = (modelSize - t.resizedWidth) / 2;
  t.padTop = (modelSize - t.resizedHeight) / 2;
  return t;
}

// Clamps each outside position to the rectangle and copies that pixel: with rows 64 to 447 inside,
// row 10 copies from row 64 and row 500 from row 447. The rectangle must be non-empty and lie
// within the canvas. Pixels inside are only read, so the order of filling does not matter.
void fillImagePadding(imaging::RGBAImage& canvas, const imaging::Rect& inside) {
  const imaging::Rect& b = canvas.Bounds;
  for (int y = b.MinY; y < b.MaxY; ++y) {
    const int sy = std::clamp(y, inside.MinY, inside.MaxY - 1);
    for (int x = b.MinX; x < b.MaxX; ++x) {
      if (inside.Contains(x, y)) {
        // The loop's own increment then moves to MaxX: for columns 128 to 383 inside, x jumps from
        // 128 to 383 and goes on at 384.
        x = inside.MaxX - 1;  // skip the inside of the row
        continue;
      }
      const int sx = std::clamp(x, inside.MinX, inside.MaxX - 1);
      std::memcpy(canvas.At(x, y), canvas.At(sx, sy), 4);
    }
  }
}

base::Result<modelInput> preprocess(const imaging::RGBAImage& source,
                                    const imaging::GrayImage& mask) {
  if (!hasPixels(source) || !hasPixels(mask)) {
    return base::Error("LaMa source and mask are required");
  }
  if (source.Bounds != mask.Bounds) {
    return base::Error("LaMa source and mask bounds differ");
  }
  QV_ASSIGN_OR_RETURN(resizeTransform t, newResizeTransform(source.Width(), source.Height()));
  const imaging::Rect rect = t.modelRect();

  imaging::RGBAImage canvas = imaging::RGBAImage::New(modelSize, modelSize);
  if (!resizeCatmullRom(source.Pix.data(), source.Width(), source.Height(), source.Stride,
                        canvas.At(rect.MinX, rect.MinY), t.resizedWidth, t.resizedHeight,
                        canvas.Stride)) {
    return base::Error("resample LaMa input image failed");
  }
  fillImagePadding(canvas, rect);
  imaging::GrayImage maskCanvas = imaging::GrayImage::New(modelSize, modelSize);
  // Picks existing mask values instead of blending them. Blended edges would be non-zero too, and
  // the test below would count them as masked.
  resizeNearest(mask.Pix.data(), mask.Width(), mask.Height(), mask.Stride,
                maskCanvas.Pix.data() + maskCanvas.Offset(rect.MinX, rect.MinY), t.resizedWidth,
                t.resizedHeight, maskCanvas.Stride);

  modelInput input;
  input.transform = t;
  input.image.resize(3 * planeSize);
  input.mask.resize(planeSize);
  // Splits interleaved pixels into separate planes, blue first. A pixel of red 255, green 100,
  // blue 0 gives 0 in the first plane, 0.392 in the second and 0.9996 in the third. Indexing by 4
  // * i relies on canvas rows of exactly 2048 bytes with no gap between them.
  for (size_t i = 0; i < planeSize; ++i) {
    const uint8_t* px = canvas.Pix.data() + 4 * i;
    input.image[i] = static_cast<float>(px[2]) * kInputScale;
    input.image[planeSize + i] = static_cast<float>(px[1]) * kInputScale;
    input.image[2 * planeSize + i] = static_cast<float>(px[0]) * kInputScale;
    input.mask[i] = maskCanvas.Pix[i] != 0 ? 1.0F : 0.0F;
  }
  return input;
}

uint8_t floatToByte(float value) {
  // Not-a-number fails every comparison, so it needs its own test. Together with the two bounds
  // this keeps the cast in range, as converting a float that does not fit is undefined.
  if (std::isnan(value) || value <= 0) {
    return 0;
  }
  if (value >= 255) {
    return 255;
  }
  // Rounds halves up: 127.4 gives 127 and 127.5 gives 128.
  return static_cast<uint8_t>(std::floor(value + 0.5F));
}

base::Result<imaging::RGBAImage> postprocess(const std::vector<float>& output,
                                             const resizeTransform& transform,
                                             const imaging::RGBAImage& source,
                                             const imaging::GrayImage& mask) {
  // The loop below reads all three planes by index, so a shorter output would be read past its
  // end.
  if (output.size() != 3 * planeSize) {
    return base::Error("LaMa output tensor has an unexpected size");
  }
  imaging::RGBAImage painted = imaging::RGBAImage::New(modelSize, modelSize);
  for (size_t i = 0; i < planeSize; ++i) {
    uint8_t* px = painted.Pix.data() + 4 * i;
    // Undoes the plane order of preprocess: the third plane is red and the first is blue.
    px[0] = floatToByte(output[2 * planeSize + i]);
    px[1] = floatToByte(output[planeSize + i]);
    px[2] = floatToByte(output[i]);
    px[3] = 255;
  }
  const imaging::Rect rect = transform.modelRect();
  imaging::RGBAImage scaled =
      imaging::RGBAImage::New(transform.sourceWidth, transform.sourceHeight);
  // Reads only the letterboxed rectangle, so the padding is left out and the picture returns to
  // the source's size.
  if (!resizeCatmullRom(painted.At(rect.MinX, rect.MinY), transform.resizedWidth,
                        transform.resizedHeight, painted.Stride, scaled.Pix.data(),
                        transform.sourceWidth, transform.sourceHeight, scaled.Stride)) {
    return base::Error("resample LaMa output image failed");
  }

  imaging::RGBAImage result = source;
  const imaging::Rect& b = source.Bounds;
  for (int y = b.MinY; y < b.MaxY; ++y) {
    for (int x = b.MinX; x < b.MaxX; ++x) {
      if (!mask.IsSet(x, y)) {
        continue;
      }
      // The scaled picture starts at 0,0 while the source's bounds may not: with MinX 10, column
      // 12 reads scaled column 2. Copying three bytes leaves the source's alpha in place.
      std::memcpy(result.At(x, y), scaled.At(x - b.MinX, y - b.MinY), 3);
    }
  }
  return result;
}

}  // namespace quorvanta::inpaint
