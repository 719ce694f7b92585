// Reference-counted leases on the one ONNX Runtime environment of the process. The first lease
// loads the library from runtime/onnx below the executable's folder, creates the environment
// and checks the library's version; the last lease released destroys the environment.
#pragma once

#include <memory>
#include <string>

#include "base/result.h"

namespace quorvanta::onnxruntime {

// The release the program is built for, compared exactly with the loaded library's version.
inline constexpr const char* kRequiredVersion = "1.26.0";

// The library path below the executable folder: <dir>/runtime/onnx/libonnxruntime.so.
std::string DLLPath(const std::string& executable_dir);

// A share of the environment. A default-constructed lease is the null lease. Copies share one
// release: the first Close of any of them releases the share, later calls do nothing.
class Lease {
 public:
  Lease() = default;

  // Releases the share; the last one destroys the environment and returns that error.
  base::Status Close() const;

  [[nodiscard]] bool Valid() const { return once_ != nullptr; }

 private:
  struct Once;
  explicit Lease(std::shared_ptr<Once> once) : once_(std::move(once)) {}
  friend base::Result<Lease> Acquire(const std::string& executable_dir);

  std::shared_ptr<Once> once_;
};

// Takes a lease, creating the environment when none is outstanding.
base::Result<Lease> Acquire(const std::string& executable_dir);

}  // namespace quorvanta::onnxruntime
