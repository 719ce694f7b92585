// The layer around the ONNX Runtime C API: the library loaded at run time, its API table and
// the one environment of the process. Engines reach ONNX Runtime only through Api() and Env()
// while they hold a lease (environment.h).
#pragma once

#include <onnxruntime_c_api.h>

#include <string>

#include "base/result.h"

namespace quorvanta::onnxruntime {

// Loads the library at `path`, creates the environment with the log level ERROR and returns
// the version string the library reports. Fails when an environment exists already.
base::Result<std::string> InitializeEnvironment(const std::string& path);
// Releases the environment and unloads the library; returns the release error, if any.
base::Status DestroyEnvironment();
// Whether an environment exists in this process.
bool HasEnvironment();

// The API table and the environment; valid only while an environment exists.
const OrtApi& Api();
OrtEnv* Env();

// Turns a failed ONNX Runtime call into an error (and releases the status); nullptr is no error.
base::Status Check(OrtStatus* status);

}  // namespace quorvanta::onnxruntime
