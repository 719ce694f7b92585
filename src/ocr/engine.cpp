/*
 * Builds and tears down the OCR engine and decides which recogniser families read a source
 * language. NewPaddleEngine checks the files on disk, takes the ONNX Runtime lease and loads the
 * detector; planFor turns a source into a list of families, and recognizer loads a family's
 * session when it is first asked for. mu_ guards the session map, the closed flag and the digest
 * cache. Close first bars new sessions, then takes a turn at each gate to release the existing
 * ones, and gives the lease back last.
 */
#include "ocr/engine.h"

#include <openssl/evp.h>
#include <sched.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <optional>
#include <system_error>
#include <thread>
#include <utility>

#include "base/format.h"
#include "ocr/session.h"

namespace quorvanta::ocr {
namespace fs = std::filesystem;

namespace {

constexpr const char* kAutoSource = "auto";
// planFor recognises an automatic plan by this value in Resolved.
constexpr const char* kAutoResolved = "auto:per-region-script-selection";
constexpr const char* kInvocationModeKey = "ocr.invocationMode";

struct languageFamily {
  std::string_view code;
  std::string_view family;
};

// Codes are matched after normalizedSource, so they are lower case without a region. The family
// names double as file stems: eslav leads to eslav_rec.onnx and eslav_rec.yml.
constexpr std::array<languageFamily, 14> kLanguageFamilies = {{
    {"ru", "eslav"},
    {"uk", "eslav"},
    {"en", "latin"},
    {"de", "latin"},
    {"fr", "latin"},
    {"es", "latin"},
    {"pl", "latin"},
    {"it", "latin"},
    {"pt", "latin"},
    {"tr", "latin"},
    {"zh", "cjk"},
    {"ja", "cjk"},
    {"ko", "korean"},
    {"ar", "arabic"},
}};

bool isRegularFile(const std::string& path) {
  std::error_code ec;
  return fs::is_regular_file(fs::status(path, ec)) && !ec;
}

std::string join(const std::string& dir, std::string_view name) {
  return (fs::path(dir) / name).string();
}

// Names the first file the family lacks, the model before the configuration, as its kind and file
// name; nullopt means both are there.
std::optional<std::pair<std::string_view, std::string>> missingRecognizerFile(
    const std::string& root, std::string_view family) {
  for (std::string_view kind : {"model", "config"}) {
    std::string name = std::string(family) + "_rec" + (kind == "model" ? ".onnx" : ".yml");
    if (!isRegularFile(join(root, name))) {
      return std::make_pair(kind, std::move(name));
    }
  }
  return std::nullopt;
}

// The SHA-256 digest of the files one after the other; empty when one cannot be read.
std::string filesDigest(const std::vector<std::string>& paths) {
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> sha(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  if (!sha || EVP_DigestInit_ex(sha.get(), EVP_sha256(), nullptr) != 1) {
    return {};
  }
  std::vector<char> buffer(1 << 16);
  for (const std::string& path : paths) {
    std::ifstream in(path, std::ios::binary);
    // The last read is usually short and sets eof and fail together, so gcount tells how many
    // bytes still have to be hashed. A file that did not open skips the loop without eof and ends
    // in the check below.
    while (in) {
      in.read(buffer.data(), static_cast<std::streamsize>(buffer.size()));
      EVP_DigestUpdate(sha.get(), buffer.data(), static_cast<size_t>(in.gcount()));
    }
    if (!in.eof()) {
      return {};
    }
    EVP_DigestUpdate(sha.get(), "", 1);  // the end of one file
  }
  std::string digest(EVP_MAX_MD_SIZE, '\0');
  unsigned int size = 0;
  if (EVP_DigestFinal_ex(sha.get(), reinterpret_cast<unsigned char*>(digest.data()), &size) != 1) {
    return {};
  }
  digest.resize(size);
  return digest;
}

}  // namespace

std::string_view paddleRecognizerByLanguage(std::string_view code) {
  for (const languageFamily& row : kLanguageFamilies) {
    if (row.code == code) {
      return row.family;
    }
  }
  return {};
}

// Later parts go too, so zh-Hant-TW gives zh; a leading separator leaves an empty code, which no
// family matches.
std::string normalizedSource(std::string_view source) {
  std::string lower = base::ToLowerASCII(source);
  size_t cut = lower.find_first_of("-_");
  if (cut != std::string::npos) {
    lower.resize(cut);
  }
  return lower;
}

base::Result<recognizerPlan> resolvePaddleRecognizerPlan(const std::string& source) {
  // Compared before normalising: AUTO falls through, is lowered to auto, and is refused because
  // the table has no such code.
  if (source == kAutoSource) {
    return recognizerPlan{
        kAutoSource,
        kAutoResolved,
        std::vector<std::string>(paddleRecognizerNames.begin(), paddleRecognizerNames.end()),
        {}};
  }
  std::string code = normalizedSource(source);
  std::string_view family = paddleRecognizerByLanguage(code);
  if (family.empty()) {
    return base::Error::Format("unsupported OCR source language {}", base::Quote(source));
  }
  return recognizerPlan{source, code, {std::string(family)}, {}};
}

paddleDocumentProfile defaultPaddleDocumentProfile() { return {"document", 1280, 160, 8, 9}; }

base::Context WithInvocationMode(const base::Context& ctx, const std::string& mode) {
  return base::Context::WithLabel(ctx, kInvocationModeKey, mode);
}

std::string invocationMode(const base::Context& ctx) {
  std::string mode = ctx.Label(kInvocationModeKey);
  return mode.empty() ? "single" : mode;
}

// 8 threads give 4 and 5 give 2; 1 would divide to 0, hence the floor of one.
int detectorPoolThreads(int threads) { return std::max(1, threads / kDetectorPassesSideBySide); }

int availableCPUs() {
  cpu_set_t set;
  CPU_ZERO(&set);
  // The call fails, for one, when the kernel's CPU mask does not fit cpu_set_t; one CPU is then
  // assumed.
  if (sched_getaffinity(0, sizeof(set), &set) != 0) {
    return 1;
  }
  return std::max(1, CPU_COUNT(&set));
}

base::Result<std::unique_ptr<PaddleEngine>> PaddleEngine::NewPaddleEngine(
    const std::string& executableDir, std::chrono::nanoseconds timeout, base::PrintLogger* log,
    int threads) {
  if (executableDir.empty()) {
    return base::Error("PaddleOCR executable directory is empty");
  }
  // The constructor is private, so make_unique cannot reach it.
  std::unique_ptr<PaddleEngine> engine(new PaddleEngine());
  engine->root_ = (fs::path(executableDir) / "bin" / "OCR").string();
  engine->runtimePath_ = onnxruntime::DLLPath(executableDir);
  engine->timeout_ = timeout > std::chrono::nanoseconds::zero() ? timeout : DefaultTimeout;
  engine->log_ = log;
  engine->threads_ = threads > 0 ? threads : availableCPUs();
  engine->documentProfile_ = defaultPaddleDocumentProfile();
  engine->closed_ = true;  // nothing to release until the lease is held

  // Needs root_ and runtimePath_ set, and comes before the lease so that a missing file is
  // reported by name.
  translation::ImageCapability capability = engine->Capability();
  if (!capability.Supported) {
    return base::Error(capability.Reason);
  }
  QV_ASSIGN_OR_RETURN(engine->environment_, onnxruntime::Acquire(executableDir));
  // From here a failure has to pass through Close to give the lease back.
  engine->closed_ = false;

  // The lambda gathers the loading failures into one status, so the clean-up is written once.
  base::Status loaded = [&]() -> base::Status {
    QV_ASSIGN_OR_RETURN(engine->detectorConfig_,
                        loadDetectorConfig(join(engine->root_, "det.yml")));
    std::string model = join(engine->root_, "det.onnx");
    if (base::Result<int64_t> width = validateModelInfo(model, 1); !width.ok()) {
      return base::Error::Wrap(width.error(), "PaddleOCR detector model: {}", width.error());
    }
    // The passes of a page run side by side, a few at a time, each with its share of the
    // threads; the pool's threads sleep while they wait, and a pass's intermediate tensors are
    // taken as they are needed, so that passes side by side stay small.
    base::Result<ortSession> session =
        newPaddleSession(model, detectorPoolThreads(engine->threads_), runMemory::asNeeded);
    if (!session.ok()) {
      return base::Error::Wrap(session.error(), "PaddleOCR detector model load failed: {}",
                               session.error());
    }
    engine->detector_ = std::make_unique<ortSession>(*session);
    return base::Ok();
  }();
  if (!loaded.ok()) {
    // Called here rather than left to the destructor, which drops the status, so that a failing
    // release is reported with the loading error.
    base::Status closed = engine->Close();
    return closed.ok() ? loaded.error() : base::Error::Join({loaded.error(), closed.error()});
  }
  if (log != nullptr) {
    log->Print("PaddleOCR detector loaded");
  }
  return engine;
}

PaddleEngine::~PaddleEngine() { (void)Close(); }

translation::ImageCapability PaddleEngine::Capability() {
  const std::pair<std::string, std::string_view> required[] = {
      {runtimePath_, "ONNX Runtime missing"},
      {join(root_, "det.onnx"), "PaddleOCR detector model missing"},
      {join(root_, "det.yml"), "PaddleOCR detector config missing"},
  };
  for (const auto& [path, label] : required) {
    if (!isRegularFile(path)) {
      return {false, fmt::format("{}: {}", label, fs::path(path).filename().string())};
    }
  }
  // Recognition runs with the families that are present; the others are named.
  std::vector<std::string_view> missing;
  std::string first;
  for (std::string_view family : paddleRecognizerNames) {
    if (auto file = missingRecognizerFile(root_, family)) {
      missing.push_back(family);
      if (first.empty()) {
        first = fmt::format("PaddleOCR recognizer {} missing: {}", file->first, file->second);
      }
    }
  }
  // One family is enough. With only latin and cjk present the engine is supported, and the reason
  // names eslav, korean and arabic.
  if (missing.size() == paddleRecognizerNames.size()) {
    return {false, first};
  }
  if (!missing.empty()) {
    return {true, fmt::format("PaddleOCR recognizers missing for {}", fmt::join(missing, ", "))};
  }
  return {true, ""};
}

base::Status PaddleEngine::ValidateSource(const std::string& source) {
  if (source == kAutoSource) {
    return base::Ok();
  }
  std::string_view family = paddleRecognizerByLanguage(normalizedSource(source));
  if (family.empty()) {
    return base::Error::Format("unsupported OCR source language {}", base::Quote(source));
  }
  if (auto file = missingRecognizerFile(root_, family)) {
    return base::Error::Format("PaddleOCR recognizer {} missing for source {}: {}", file->first,
                               base::Quote(source), file->second);
  }
  return base::Ok();
}

base::Result<recognizerPlan> PaddleEngine::planFor(const std::string& source) {
  QV_ASSIGN_OR_RETURN(recognizerPlan plan, resolvePaddleRecognizerPlan(source));
  // A single language goes back without a look at its files; recognizer reports what fails to
  // load.
  if (plan.Resolved != kAutoResolved) {
    return plan;
  }
  std::vector<std::string> present;
  for (const std::string& family : plan.Names) {
    if (!missingRecognizerFile(root_, family)) {
      present.push_back(family);
    }
  }
  if (present.empty()) {
    return base::Error(Capability().Reason);
  }
  plan.Names = std::move(present);
  std::vector<std::string> digests;
  {
    // Held while hashing, so that calls at the same time hash a family once; recognizer waits on
    // the same mutex.
    std::lock_guard lock(mu_);
    for (const std::string& family : plan.Names) {
      auto [it, added] = recognizerDigests_.try_emplace(family);
      if (added) {
        it->second =
            filesDigest({join(root_, family + "_rec.onnx"), join(root_, family + "_rec.yml")});
      }
      digests.push_back(it->second);
    }
  }
  // Each family points at the earliest one with equal files, or at itself: digests A, B, A give 0,
  // 1, 0. An empty digest matches nothing, so families whose files could not be read are not taken
  // for copies of each other.
  for (size_t i = 0; i < digests.size(); ++i) {
    size_t first = i;
    for (size_t j = 0; j < i; ++j) {
      if (!digests[i].empty() && digests[j] == digests[i]) {
        first = j;
        break;
      }
    }
    plan.ReadAs.push_back(first);
  }
  return plan;
}

base::Result<paddleSession*> PaddleEngine::recognizer(const std::string& family) {
  // The lock covers the whole load, so two threads cannot load one family twice; the second waits
  // and finds it in the map. The returned pointer stays valid after Close, which moves the session
  // to released_ instead of destroying it.
  std::lock_guard lock(mu_);
  if (closed_) {
    return base::Error("PaddleOCR engine is closed");
  }
  if (auto it = recognizers_.find(family); it != recognizers_.end()) {
    return it->second.get();
  }
  QV_ASSIGN_OR_RETURN(recognizerConfig config,
                      loadRecognizerConfig(join(root_, family + "_rec.yml")));
  // The model is read once: its check, its first session and the further sessions of the
  // family (made later, from these bytes) all see the same model.
  base::Result<std::string> model = readModelFile(join(root_, family + "_rec.onnx"));
  if (!model.ok()) {
    return base::Error::Wrap(model.error(), "PaddleOCR recognizer {}: {}", family, model.error());
  }
  // CTC has a blank class beside the characters, hence the extra one.
  base::Result<int64_t> width =
      validateModelBytes(*model, static_cast<int64_t>(config.Characters.size()) + 1);
  if (!width.ok()) {
    return base::Error::Wrap(width.error(), "PaddleOCR recognizer {}: {}", family, width.error());
  }
  // One thread a session: the regions of a recognition are read side by side by inferences of
  // their own, which this model's operations, too small to share out, run far faster than one
  // inference with a pool (measured: 3.4 times the regions a second on four threads against 1.2
  // with a pool of four).
  base::Result<ortSession> session = newPaddleSessionFromBytes(*model, 1);
  if (!session.ok()) {
    return base::Error::Wrap(session.error(), "PaddleOCR recognizer {} model load failed: {}",
                             family, session.error());
  }
  if (*width > 0) {
    config.MaxWidth = static_cast<int>(*width);
  }
  auto loaded = std::make_unique<paddleSession>();
  loaded->Session = *session;
  loaded->Family = family;
  loaded->Config = std::move(config);
  // The bytes are kept only while the recognition's further groups of workers may still take
  // sessions of their own.
  loaded->FurtherGroups =
      (static_cast<size_t>(std::max(threads_, 1)) - 1) / kRecognitionWorkersPerSession;
  // Up to kRecognitionWorkersPerSession threads the division gives 0 and the bytes are freed on
  // return; one thread more gives one further group.
  if (loaded->FurtherGroups > 0) {
    loaded->Model = std::move(model).value();
  }
  paddleSession* result = loaded.get();
  recognizers_.emplace(family, std::move(loaded));
  if (log_ != nullptr) {
    log_->Printf("PaddleOCR recognizer loaded: {}", family);
  }
  return result;
}

base::Status PaddleEngine::Close() {
  std::map<std::string, std::unique_ptr<paddleSession>> taken;
  {
    std::lock_guard lock(mu_);
    // A second call, such as the destructor's after an explicit Close, ends here.
    if (closed_) {
      return base::Ok();
    }
    // Set in the same locked step that empties the map, so recognizer cannot add a session that
    // would miss the release.
    closed_ = true;
    // Swapped out so that mu_ is not held while waiting at the gates for running inferences.
    taken.swap(recognizers_);
  }
  const int call = 0;  // Close's own turn at the gates, after the running inferences
  {
    callGateEntry gate(detectorGate_, &call);
    if (detector_) {
      // Only the session inside is released; the detector_ object stays for passes still waiting
      // at the gate.
      releasePaddleSession(*detector_);
    }
  }
  for (auto& [family, session] : taken) {
    callGateEntry gate(session->Gate, &call);
    releasePaddleSession(session->Session);
    std::lock_guard further(session->Mu);
    for (std::unique_ptr<ortSession>& group : session->Further) {
      if (group) {
        releasePaddleSession(*group);
      }
    }
    // Swapping with a fresh string gives the memory back; clear would usually keep the capacity.
    std::string().swap(session->Model);
  }
  {
    // A recognition that fetched a session before Close may still wait for its gate: keep the
    // (released) sessions until the engine goes away.
    std::lock_guard lock(mu_);
    for (auto& [family, session] : taken) {
      released_.push_back(std::move(session));
    }
  }
  // Comes after the sessions are released, since they run in the leased runtime.
  base::Status lease = environment_.Close();
  environment_ = onnxruntime::Lease();
  return lease;
}

}  // namespace quorvanta::ocr
