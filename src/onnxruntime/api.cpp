/*
 * Opens the ONNX Runtime library with dlopen, takes its API table from OrtGetApiBase and keeps
 * library, table and environment in one process-wide Runtime. InitializeEnvironment fills the
 * three only after every step has succeeded, and DestroyEnvironment clears them together. Both
 * hold the mutex, as does HasEnvironment; Api, Env and Check read without it and rely on the
 * environment staying alive meanwhile.
 */
#include "onnxruntime/api.h"

#include <dlfcn.h>

#include <mutex>
#include <utility>

namespace quorvanta::onnxruntime {
namespace {

struct Runtime {
  std::mutex mu;
  void* library = nullptr;
  const OrtApi* api = nullptr;
  OrtEnv* env = nullptr;
};

Runtime& runtime() {
  static Runtime r;
  return r;
}

constexpr const char* kLogID = "quorvanta";

}  // namespace

base::Result<std::string> InitializeEnvironment(const std::string& path) {
  Runtime& r = runtime();
  std::lock_guard lock(r.mu);
  if (r.env != nullptr) {
    return base::Error("ONNX Runtime environment already exists");
  }
  // RTLD_NOW makes unresolved symbols fail here and not at a later call; RTLD_LOCAL keeps the
  // library's symbols from being used to resolve those of others.
  void* library = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (library == nullptr) {
    const char* reason = dlerror();
    return base::Error::Format("load {}: {}", path, reason != nullptr ? reason : "unknown error");
  }
  using GetApiBase = const OrtApiBase* (*)();
  auto get_base = reinterpret_cast<GetApiBase>(dlsym(library, "OrtGetApiBase"));
  const OrtApiBase* base = get_base != nullptr ? get_base() : nullptr;
  // GetApi returns null when the library is too old for the API version of the header compiled in.
  const OrtApi* api = base != nullptr ? base->GetApi(ORT_API_VERSION) : nullptr;
  if (api == nullptr) {
    dlclose(library);
    return base::Error::Format("{} offers no ONNX Runtime API version {}", path, ORT_API_VERSION);
  }
  OrtEnv* env = nullptr;
  if (OrtStatus* status = api->CreateEnv(ORT_LOGGING_LEVEL_ERROR, kLogID, &env)) {
    // The text belongs to the status and the release functions to the library, so the order is
    // copy, release, dlclose.
    std::string message = api->GetErrorMessage(status);
    api->ReleaseStatus(status);
    dlclose(library);
    return base::Error(std::move(message));
  }
  if (OrtStatus* status = api->UpdateEnvWithCustomLogLevel(env, ORT_LOGGING_LEVEL_ERROR)) {
    std::string message = api->GetErrorMessage(status);
    api->ReleaseStatus(status);
    api->ReleaseEnv(env);
    dlclose(library);
    return base::Error(std::move(message));
  }
  r.library = library;
  r.api = api;
  r.env = env;
  const char* version = base->GetVersionString();
  return std::string(version != nullptr ? version : "");
}

base::Status DestroyEnvironment() {
  Runtime& r = runtime();
  std::lock_guard lock(r.mu);
  if (r.env == nullptr) {
    return base::Ok();
  }
  // The environment's code lives in the library, so it goes before the unload.
  r.api->ReleaseEnv(r.env);
  r.env = nullptr;
  r.api = nullptr;
  // The state is already empty when dlclose runs: even if that fails, a new environment can be
  // created.
  void* library = std::exchange(r.library, nullptr);
  if (dlclose(library) != 0) {
    const char* reason = dlerror();
    return base::Error::Format("unload ONNX Runtime: {}", reason != nullptr ? reason : "unknown");
  }
  return base::Ok();
}

bool HasEnvironment() {
  Runtime& r = runtime();
  std::lock_guard lock(r.mu);
  return r.env != nullptr;
}

const OrtApi& Api() { return *runtime().api; }

OrtEnv* Env() { return runtime().env; }

base::Status Check(OrtStatus* status) {
  if (status == nullptr) {
    return base::Ok();
  }
  // A failed status needs the API table and so a living environment; the null case above does not.
  const OrtApi& api = Api();
  base::Error error(api.GetErrorMessage(status));
  api.ReleaseStatus(status);
  return error;
}

}  // namespace quorvanta::onnxruntime
