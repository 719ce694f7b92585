/*
 * Turns a PaddleOCR model, given as a file or as bytes, into an ONNX Runtime session and runs one
 * float tensor through it. Creation and validation both go through createSession, which pairs the
 * session with the custom operation domain it needs; that pair is freed by an explicit call to
 * releasePaddleSession. Recognition workers are spread over several sessions of one family, the
 * further ones made on first use under the family's mutex from the model bytes it keeps. ONNX
 * Runtime failures are turned into error results, and a run can be ended early through its
 * context.
 */
#include "ocr/session.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <string>
#include <thread>
#include <utility>

#include "base/format.h"
#include "ocr/fused_ops.h"
#include "onnxruntime/api.h"

namespace quorvanta::ocr {
namespace ort = quorvanta::onnxruntime;

namespace {

// Both names are passed to every run, and validateModel refuses a model whose single input or
// output is named otherwise.
constexpr const char* kInputName = "x";
constexpr const char* kOutputName = "fetch_name_0";

// Releases ONNX Runtime objects of one kind on every way out.
template <typename T, void (*OrtApi::*Release)(T*)>
struct ortOwned {
  // Create calls fill this through its address; it stays null when they fail, and then nothing is
  // released.
  T* ptr = nullptr;
  ortOwned() = default;
  // A copy would release the same object a second time.
  ortOwned(const ortOwned&) = delete;
  ortOwned& operator=(const ortOwned&) = delete;
  ~ortOwned() {
    if (ptr != nullptr) {
      (ort::Api().*Release)(ptr);
    }
  }
};

using sessionOptions = ortOwned<OrtSessionOptions, &OrtApi::ReleaseSessionOptions>;
using typeInfo = ortOwned<OrtTypeInfo, &OrtApi::ReleaseTypeInfo>;
using tensorTypeInfo = ortOwned<OrtTensorTypeAndShapeInfo, &OrtApi::ReleaseTensorTypeAndShapeInfo>;

// The statuses arrive already evaluated, so every option has been tried and all failures can be
// reported together instead of just the first.
std::vector<base::Error> collect(std::initializer_list<base::Status> statuses) {
  std::vector<base::Error> errors;
  for (const base::Status& status : statuses) {
    if (!status.ok()) {
      errors.push_back(status.error());
    }
  }
  return errors;
}

// Names and shapes run in parallel: entry i of a shape list belongs to entry i of the name list
// beside it.
struct ioInfo {
  std::vector<std::string> InputNames;
  std::vector<std::vector<int64_t>> InputShapes;
  std::vector<std::string> OutputNames;
  std::vector<std::vector<int64_t>> OutputShapes;
};

// The tensor view obtained by the cast belongs to `info` and must not be released on its own,
// which is why it is a plain pointer here. Dimensions the model leaves open are reported as -1.
base::Result<std::vector<int64_t>> tensorShape(const OrtTypeInfo* info) {
  const OrtApi& api = ort::Api();
  const OrtTensorTypeAndShapeInfo* tensor = nullptr;
  QV_RETURN_IF_ERROR(ort::Check(api.CastTypeInfoToTensorInfo(info, &tensor)));
  // For a type that is not a tensor the cast succeeds and leaves the pointer null, so the status
  // alone is not enough.
  if (tensor == nullptr) {
    return base::Error("not a tensor");
  }
  size_t count = 0;
  QV_RETURN_IF_ERROR(ort::Check(api.GetDimensionsCount(tensor, &count)));
  std::vector<int64_t> dims(count);
  QV_RETURN_IF_ERROR(ort::Check(api.GetDimensions(tensor, dims.data(), count)));
  return dims;
}

base::Result<ioInfo> sessionIO(OrtSession* session) {
  const OrtApi& api = ort::Api();
  // The default allocator is shared and is not released here; the names it hands out have to be
  // given back to it.
  OrtAllocator* allocator = nullptr;
  QV_RETURN_IF_ERROR(ort::Check(api.GetAllocatorWithDefaultOptions(&allocator)));
  ioInfo info;
  for (bool input : {true, false}) {
    size_t count = 0;
    QV_RETURN_IF_ERROR(ort::Check(input ? api.SessionGetInputCount(session, &count)
                                        : api.SessionGetOutputCount(session, &count)));
    for (size_t i = 0; i < count; ++i) {
      char* name = nullptr;
      QV_RETURN_IF_ERROR(ort::Check(input
                                        ? api.SessionGetInputName(session, i, allocator, &name)
                                        : api.SessionGetOutputName(session, i, allocator, &name)));
      // The name is copied before its memory is returned to the allocator, as the copy outlives
      // this round of the loop.
      std::string copy(name);
      QV_RETURN_IF_ERROR(ort::Check(api.AllocatorFree(allocator, name)));
      // Declared inside the loop, so each type description is released at the end of its round,
      // also when reading the shape fails.
      typeInfo type;
      QV_RETURN_IF_ERROR(ort::Check(input ? api.SessionGetInputTypeInfo(session, i, &type.ptr)
                                          : api.SessionGetOutputTypeInfo(session, i, &type.ptr)));
      QV_ASSIGN_OR_RETURN(std::vector<int64_t> dims, tensorShape(type.ptr));
      (input ? info.InputNames : info.OutputNames).push_back(std::move(copy));
      (input ? info.InputShapes : info.OutputShapes).push_back(std::move(dims));
    }
  }
  return info;
}

// The label and base name of the family's first recogniser file that is missing.
std::string formatDims(const std::vector<int64_t>& dims) {
  // Dimensions are separated by spaces, so a shape of 1, 40 and 7 reads [1 40 7].
  return fmt::format("[{}]", fmt::join(dims, " "));
}

}  // namespace

ortValue::~ortValue() {
  if (value_ != nullptr) {
    ort::Api().ReleaseValue(value_);
  }
}

// Releases the value held so far before taking over the other's. Without the self check, a value
// assigned to itself would be released and its dangling pointer kept.
ortValue& ortValue::operator=(ortValue&& other) noexcept {
  if (this != &other) {
    if (value_ != nullptr) {
      ort::Api().ReleaseValue(value_);
    }
    value_ = std::exchange(other.value_, nullptr);
  }
  return *this;
}

base::Result<std::vector<int64_t>> ortValue::Shape() const {
  const OrtApi& api = ort::Api();
  // Unlike the cast in tensorShape, this query allocates a description the caller owns, hence the
  // releasing wrapper.
  tensorTypeInfo info;
  QV_RETURN_IF_ERROR(ort::Check(api.GetTensorTypeAndShape(value_, &info.ptr)));
  size_t count = 0;
  QV_RETURN_IF_ERROR(ort::Check(api.GetDimensionsCount(info.ptr, &count)));
  std::vector<int64_t> dims(count);
  QV_RETURN_IF_ERROR(ort::Check(api.GetDimensions(info.ptr, dims.data(), count)));
  return dims;
}

// The pointer leads into the value's own memory and is valid only as long as that lives; null
// means the query failed. The element type is not checked here: runSession has done so for its
// outputs.
const float* ortValue::Data() const {
  void* data = nullptr;
  if (ort::Check(ort::Api().GetTensorMutableData(value_, &data)).ok()) {
    return static_cast<const float*>(data);
  }
  return nullptr;
}

// The tensor refers to `data` without copying it, so the buffer must outlive the value and stay
// unchanged during a run. The count is in elements: an input of 3 x 48 x 320 has 46080 floats,
// passed on as 184320 bytes.
base::Result<ortValue> floatTensor(float* data, size_t count, const std::vector<int64_t>& shape) {
  const OrtApi& api = ort::Api();
  OrtMemoryInfo* memory = nullptr;
  QV_RETURN_IF_ERROR(
      ort::Check(api.CreateCpuMemoryInfo(OrtArenaAllocator, OrtMemTypeDefault, &memory)));
  OrtValue* value = nullptr;
  base::Status status = ort::Check(api.CreateTensorWithDataAsOrtValue(
      memory, data, count * sizeof(float), shape.data(), shape.size(),
      ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT, &value));
  // Released before the status is looked at, so that the failing path frees it too.
  api.ReleaseMemoryInfo(memory);
  if (!status.ok()) {
    return status.error();
  }
  return ortValue(value);
}

namespace {

// A model as a file or as the bytes of one.
struct modelSource {
  // Set for a file, null for a model in memory; createSession chooses by this alone. Both members
  // only borrow, so the path or bytes must last through the call.
  const std::string* Path = nullptr;
  std::string_view Bytes;
};

// A session of the model with the options and the domain of the fused operations.
base::Result<ortSession> createSession(const modelSource& model, OrtSessionOptions* options) {
  const OrtApi& api = ort::Api();
  ortSession session;
  // The domain has to be registered in the options before the session is created, since the
  // model's operations are resolved during creation. It must also live as long as the session that
  // uses it.
  QV_ASSIGN_OR_RETURN(session.Domain, newFusedOpDomain());
  base::Status created = ort::Check(api.AddCustomOpDomain(options, session.Domain));
  if (created.ok()) {
    created = ort::Check(
        model.Path != nullptr
            ? api.CreateSession(ort::Env(), model.Path->c_str(), options, &session.Session)
            : api.CreateSessionFromArray(ort::Env(), model.Bytes.data(), model.Bytes.size(),
                                         options, &session.Session));
  }
  if (!created.ok()) {
    // The domain exists by now even when there is no session, and the release skips whichever
    // handle is null.
    releasePaddleSession(session);
    return created.error();
  }
  return session;
}

base::Result<ortSession> newSession(const modelSource& model, int intraOpThreads,
                                    runMemory memory) {
  const OrtApi& api = ort::Api();
  sessionOptions options;
  QV_RETURN_IF_ERROR(ort::Check(api.CreateSessionOptions(&options.ptr)));
  // Nodes run one after another, so one thread between operations is enough, and only the threads
  // within an operation are configurable; a count of 0 or less keeps the runtime's default. With
  // runMemory::asNeeded the runtime does not plan a run's memory ahead from earlier runs of the
  // same shape.
  std::vector<base::Error> errors = collect({
      ort::Check(api.SetSessionExecutionMode(options.ptr, ORT_SEQUENTIAL)),
      ort::Check(api.SetInterOpNumThreads(options.ptr, 1)),
      ort::Check(api.SetSessionGraphOptimizationLevel(options.ptr, ORT_ENABLE_ALL)),
      intraOpThreads > 0 ? ort::Check(api.SetIntraOpNumThreads(options.ptr, intraOpThreads))
                         : base::Ok(),
      // Threads of a pool that find no work sleep at once: spinning, they would take the cores
      // that the inferences running side by side need.
      ort::Check(api.AddSessionConfigEntry(options.ptr, "session.intra_op.allow_spinning", "0")),
      ort::Check(api.AddSessionConfigEntry(options.ptr, "session.inter_op.allow_spinning", "0")),
      memory == runMemory::asNeeded ? ort::Check(api.DisableMemPattern(options.ptr)) : base::Ok(),
  });
  if (!errors.empty()) {
    return base::Error::Join(errors);
  }
  return createSession(model, options.ptr);
}

}  // namespace

base::Result<ortSession> newPaddleSession(const std::string& path, int intraOpThreads,
                                          runMemory memory) {
  return newSession({&path, {}}, intraOpThreads, memory);
}

base::Result<ortSession> newPaddleSessionFromBytes(std::string_view model, int intraOpThreads) {
  return newSession({nullptr, model}, intraOpThreads, runMemory::planned);
}

base::Result<std::string> readModelFile(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    return base::Error::Format("read model {}: {}", path, base::ErrnoText(errno));
  }
  std::string data;
  char buffer[1 << 16];
  while (true) {
    const ssize_t n = ::read(fd, buffer, sizeof(buffer));
    // A signal interrupted the read before any data came; nothing is lost and the read is
    // repeated.
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n < 0) {
      // Saved first, because closing the file may overwrite errno.
      const int err = errno;
      ::close(fd);
      return base::Error::Format("read model {}: {}", path, base::ErrnoText(err));
    }
    if (n == 0) {
      break;
    }
    data.append(buffer, static_cast<size_t>(n));
  }
  ::close(fd);
  return data;
}

// Consecutive workers share a session. If four shared one, workers 0 to 3 would use the family's
// first session and workers 4 to 7 would be group 1, kept in Further[0]. The caller gets a
// borrowed pointer, and any failure falls back to the first session, so it is never null.
const ortSession* workerSession(paddleSession& family, size_t worker, base::PrintLogger* log) {
  const size_t group = worker / kRecognitionWorkersPerSession;
  if (group == 0) {
    return &family.Session;
  }
  // Held while a session is being built, so two workers of one group cannot both build it. Group 0
  // has returned before this and never waits.
  std::lock_guard lock(family.Mu);
  if (family.Further.size() < group) {
    // Groups can arrive out of order, leaving empty slots in between. Growing the vector moves the
    // owning pointers but not the sessions, so pointers handed out earlier stay valid.
    family.Further.resize(group);
  }
  std::unique_ptr<ortSession>& further = family.Further[group - 1];
  if (further) {
    return further.get();
  }
  // One failure ends all further attempts, but sessions made before it are still found by the
  // lookup above.
  if (family.FurtherFailed) {
    return &family.Session;
  }
  base::Result<ortSession> made = family.Model.empty() ? base::Error("the model's bytes are gone")
                                                       : newPaddleSessionFromBytes(family.Model, 1);
  if (!made.ok()) {
    family.FurtherFailed = true;
    // Swapping with an empty string gives the memory back, whereas clear() may keep the capacity.
    std::string().swap(family.Model);
    if (log != nullptr) {
      log->Printf(
          "PaddleOCR recognizer {}: a further session could not be made, its workers read on "
          "the first: {}",
          family.Family, made.error().Message());
    }
    return &family.Session;
  }
  further = std::make_unique<ortSession>(*made);
  // Counts sessions, not slots: if group 3 comes first, the vector has three slots but only one
  // session, and the bytes are still needed for the other two.
  const size_t madeCount = static_cast<size_t>(
      std::count_if(family.Further.begin(), family.Further.end(),
                    [](const std::unique_ptr<ortSession>& s) { return s != nullptr; }));
  if (madeCount >= family.FurtherGroups) {
    std::string().swap(family.Model);  // no further session is to be made
  }
  return further.get();
}

// The session goes first because it uses the domain. Nulling the handles makes a repeated call on
// the same object do nothing, but an ortSession can be copied and the copies keep their old
// handles, so only one of them may be released.
void releasePaddleSession(ortSession& session) {
  if (session.Session != nullptr) {
    ort::Api().ReleaseSession(session.Session);
    session.Session = nullptr;
  }
  if (session.Domain != nullptr) {
    ort::Api().ReleaseCustomOpDomain(session.Domain);
    session.Domain = nullptr;
  }
}

namespace {

// Returns the input's fourth dimension, its width, which is -1 when the model accepts varying
// widths. Default session options are enough, since the model is only inspected and not run.
base::Result<int64_t> validateModel(const modelSource& model, int64_t classes) {
  const OrtApi& api = ort::Api();
  // The lambda confines the session and its options, so both are gone before the checks begin, and
  // gives every failure inside the same error prefix.
  base::Result<ioInfo> info = [&]() -> base::Result<ioInfo> {
    sessionOptions options;
    QV_RETURN_IF_ERROR(ort::Check(api.CreateSessionOptions(&options.ptr)));
    QV_ASSIGN_OR_RETURN(ortSession session, createSession(model, options.ptr));
    base::Result<ioInfo> io = sessionIO(session.Session);
    releasePaddleSession(session);
    return io;
  }();
  if (!info.ok()) {
    return base::Error::Wrap(info.error(), "inspect model metadata: {}", info.error());
  }
  // The size is tested first, so the element accesses after it are reached only when there is
  // exactly one input.
  if (info->InputNames.size() != 1 || info->InputNames[0] != kInputName ||
      info->InputShapes[0].size() != 4) {
    return base::Error("model input has unexpected name or shape");
  }
  if (info->OutputNames.size() != 1 || info->OutputNames[0] != kOutputName) {
    return base::Error("model output has unexpected name");
  }
  const std::vector<int64_t>& output = info->OutputShapes[0];
  // A class count below 2 skips this check. Otherwise the output must have three dimensions with
  // the classes last, and a class dimension left open (-1) is refused as well.
  if (classes >= 2 && (output.size() != 3 || output[2] != classes)) {
    return base::Error::Format(
        "model output has unexpected shape {}; dictionary requires {} classes", formatDims(output),
        classes);
  }
  return info->InputShapes[0][3];
}

}  // namespace

base::Result<int64_t> validateModelInfo(const std::string& path, int64_t classes) {
  return validateModel({&path, {}}, classes);
}

base::Result<int64_t> validateModelBytes(std::string_view model, int64_t classes) {
  return validateModel({nullptr, model}, classes);
}

base::Result<ortValue> runSession(const base::Context& ctx, const ortSession& session,
                                  const ortValue& input) {
  const OrtApi& api = ort::Api();
  OrtRunOptions* run_options = nullptr;
  QV_RETURN_IF_ERROR(ort::Check(api.CreateRunOptions(&run_options)));

  // The watcher ends the run when the context ends first; this call ends the watch after the run.
  base::Context watch = base::Context::WithCancel(ctx);
  std::thread watcher([&] {
    // Wakes in both cases, and only the caller's own context tells them apart: the run is
    // terminated if that has ended, not if the watch was merely cancelled after a finished run.
    watch.Wait();
    if (ctx.Done()) {
      (void)ort::Check(api.RunOptionsSetTerminate(run_options));
    }
  });

  const char* input_names[] = {kInputName};
  const char* output_names[] = {kOutputName};
  const OrtValue* inputs[] = {input.get()};
  OrtValue* output_raw = nullptr;
  base::Status run = ort::Check(
      api.Run(session.Session, run_options, input_names, inputs, 1, output_names, 1, &output_raw));
  // Takes ownership at once, so each return below releases the output; after a failed run it holds
  // null.
  ortValue output(output_raw);
  // The order matters: without the cancel, the join would wait until the caller's context ends,
  // and releasing the run options before the join could leave the watcher using freed memory.
  watch.Cancel();
  watcher.join();
  api.ReleaseRunOptions(run_options);

  // Asked before the run's status, because a terminated run fails with a runtime message while the
  // caller should see why the context ended. A result that was completed anyway is dropped too.
  if (std::optional<base::Error> err = ctx.Err()) {
    return *err;
  }
  if (!run.ok()) {
    return run.error();
  }
  ONNXTensorElementDataType type = ONNX_TENSOR_ELEMENT_DATA_TYPE_UNDEFINED;
  {
    tensorTypeInfo info;
    // If this query fails, the type stays undefined and is refused below like any other type that
    // is not float.
    if (ort::Check(api.GetTensorTypeAndShape(output.get(), &info.ptr)).ok()) {
      (void)ort::Check(api.GetTensorElementType(info.ptr, &type));
    }
  }
  if (type != ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT) {
    return base::Error("PaddleOCR model output has unexpected tensor type");
  }
  return output;
}

}  // namespace quorvanta::ocr
