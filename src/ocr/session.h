// The ONNX Runtime plumbing of the OCR engine: model sessions, float tensors, the model
// contract check and one cancellable inference. Only the ocr package includes it.
#pragma once

#include <onnxruntime_c_api.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/print_logger.h"
#include "base/result.h"
#include "ocr/call_gate.h"
#include "ocr/config.h"

namespace quorvanta::ocr {

// An ONNX Runtime session of one model, released with its owner, and the domain of the fused
// operations it was made with (released after the session).
struct ortSession {
  OrtSession* Session = nullptr;
  OrtCustomOpDomain* Domain = nullptr;
};

// The workers of a recognition that read side by side on one recogniser session; each further
// group of this many takes a session of its own. Inferences side by side on one session share
// its memory arena, and eight of them took about a twentieth more processor time than four on
// each of two sessions, for the same readings; a further session costs about 50 MiB.
inline constexpr size_t kRecognitionWorkersPerSession = 4;

// One loaded recogniser family: the session made when it loads, which serves the first group of
// workers, and the sessions of the further groups, made the first time a worker of that group
// reads (under the gate, so that Close, which releases them all, never meets one being made).
// Every session of a family is made from the bytes of the model file read when the family
// loaded, so that all read with one model even when the file has been replaced or removed since.
struct paddleSession {
  ortSession Session;  // released (null) after Close
  std::string Family;
  recognizerConfig Config;
  callGate Gate;  // the inferences of one call at a time, side by side
  std::mutex Mu;  // guards the fields below
  // The model's bytes while a further session may still be made; emptied once every further
  // group has its session, or once one could not be made.
  std::string Model;
  size_t FurtherGroups = 0;  // the groups beyond the first that the engine's workers make up
  std::vector<std::unique_ptr<ortSession>> Further;  // group g's at g - 1; null until made
  // A further session could not be made (logged once): the further groups read on the first
  // session from then on, and no further session is tried again.
  bool FurtherFailed = false;
};

// The session that `worker` of a recognition reads on (worker 0 when a region is read alone),
// made on first use; called under the family's gate with the session not closed. When a further
// session cannot be made, the worker reads on the first one, and the first such failure of the
// family is logged (log may be null).
const ortSession* workerSession(paddleSession& family, size_t worker, base::PrintLogger* log);

// An output tensor of a run, released with the object.
class ortValue {
 public:
  ortValue() = default;
  explicit ortValue(OrtValue* value) : value_(value) {}
  ~ortValue();
  ortValue(ortValue&& other) noexcept : value_(other.value_) { other.value_ = nullptr; }
  ortValue& operator=(ortValue&& other) noexcept;
  ortValue(const ortValue&) = delete;
  ortValue& operator=(const ortValue&) = delete;

  [[nodiscard]] OrtValue* get() const { return value_; }
  // The tensor's dimensions and data (float tensors).
  [[nodiscard]] base::Result<std::vector<int64_t>> Shape() const;
  [[nodiscard]] const float* Data() const;

 private:
  OrtValue* value_ = nullptr;
};

// Wraps caller memory as a float tensor (the memory must outlive the tensor).
base::Result<ortValue> floatTensor(float* data, size_t count, const std::vector<int64_t>& shape);

// How a session plans the memory of a run's intermediate tensors.
enum class runMemory {
  // One block per input shape, planned at the first run of that shape and kept in the arena.
  planned,
  // Each tensor taken from the arena when it is made and given back once it is consumed.
  asNeeded,
};

// Creates a model session: sequential execution, one inter-op thread, all graph optimisations,
// intraOpThreads threads within an operation (0: ONNX Runtime's default), pool threads that
// sleep rather than spin while they wait, the given planning of run memory and the OCR models'
// fused operations (fused_ops.h).
base::Result<ortSession> newPaddleSession(const std::string& path, int intraOpThreads,
                                          runMemory memory = runMemory::planned);
// The same from the bytes of a model file.
base::Result<ortSession> newPaddleSessionFromBytes(std::string_view model, int intraOpThreads);
void releasePaddleSession(ortSession& session);
// Checks the model contract and returns the input's fourth dimension (-1 when dynamic).
base::Result<int64_t> validateModelInfo(const std::string& path, int64_t classes);
base::Result<int64_t> validateModelBytes(std::string_view model, int64_t classes);
// The whole content of a model file ("read model <path>: <reason>").
base::Result<std::string> readModelFile(const std::string& path);
// One inference that the context can cancel.
base::Result<ortValue> runSession(const base::Context& ctx, const ortSession& session,
                                  const ortValue& input);

}  // namespace quorvanta::ocr
