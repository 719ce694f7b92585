/*
 * Counts the leases on one ONNX Runtime environment and remembers the library path it came from.
 * Acquire either joins the living environment, if the path matches, or creates one and checks its
 * version; Lease::Close gives one share back and destroys the environment at zero. Both change the
 * shared State under its mutex, which stays held during creation and destruction, so two first
 * callers cannot both initialize.
 */
#include "onnxruntime/environment.h"

#include <filesystem>
#include <mutex>
#include <optional>
#include <system_error>

#include "base/format.h"
#include "onnxruntime/api.h"

namespace quorvanta::onnxruntime {
namespace fs = std::filesystem;

namespace {

struct State {
  std::mutex mu;
  std::string path;
  int refs = 0;
};

State& state() {
  static State s;
  return s;
}

base::Status requireRegularFile(const std::string& path) {
  std::error_code ec;
  // fs::status follows links, so a link to a regular file passes. An absent file gives the same
  // text whether it shows up in ec or in the status.
  fs::file_status status = fs::status(path, ec);
  std::optional<base::Error> cause;
  if (ec) {
    cause = base::Error(ec.message());
  } else if (!fs::is_regular_file(status)) {
    cause = base::Error(fs::exists(status)
                            ? "path is not a regular file"
                            : std::make_error_code(std::errc::no_such_file_or_directory).message());
  }
  if (cause) {
    return base::Error::Wrap(*cause, "ONNX Runtime missing at {}: {}", base::Quote(path), *cause);
  }
  return base::Ok();
}

// Works on the text alone and does not resolve links: "/opt/app/./x" and "/opt/app/x" match, two
// links to one file do not.
std::string cleanAbsolute(const std::string& path) {
  std::error_code ec;
  fs::path absolute = fs::absolute(path, ec);
  if (ec) {
    absolute = path;
  }
  std::string cleaned = absolute.lexically_normal().string();
  while (cleaned.size() > 1 && cleaned.back() == '/') {
    cleaned.pop_back();
  }
  return cleaned;
}

bool samePath(const std::string& a, const std::string& b) {
  return cleanAbsolute(a) == cleanAbsolute(b);
}

}  // namespace

struct Lease::Once {
  std::once_flag flag;
};

std::string DLLPath(const std::string& executable_dir) {
  return (fs::path(executable_dir) / "runtime" / "onnx" / "libonnxruntime.so").string();
}

base::Result<Lease> Acquire(const std::string& executable_dir) {
  std::string path = DLLPath(executable_dir);
  QV_RETURN_IF_ERROR(requireRegularFile(path));

  State& s = state();
  std::lock_guard lock(s.mu);
  if (s.refs > 0) {
    if (!samePath(s.path, path)) {
      return base::Error("ONNX Runtime already initialized from a different location");
    }
    ++s.refs;
    return Lease(std::make_shared<Lease::Once>());
  }
  // With no lease counted, a living environment was made by a direct InitializeEnvironment call
  // and is not for leases to share or destroy.
  if (HasEnvironment()) {
    return base::Error("ONNX Runtime environment was initialized outside the shared lifecycle");
  }
  base::Result<std::string> version = InitializeEnvironment(path);
  if (!version.ok()) {
    return base::Error::Wrap(version.error(), "initialize ONNX Runtime: {}", version.error());
  }
  // A refused version is destroyed before path and refs are set, so the next Acquire starts
  // afresh.
  if (*version != kRequiredVersion) {
    (void)DestroyEnvironment();
    return base::Error::Format("ONNX Runtime version unsupported: got {}, expected {}",
                               base::Quote(*version), kRequiredVersion);
  }
  s.path = path;
  s.refs = 1;
  return Lease(std::make_shared<Lease::Once>());
}

base::Status Lease::Close() const {
  if (once_ == nullptr) {
    return base::Ok();
  }
  base::Status result;
  // Copies of a lease share the flag, so the count drops once for all of them. Only the call that
  // runs the release can return its error.
  std::call_once(once_->flag, [&result] {
    State& s = state();
    std::lock_guard lock(s.mu);
    if (s.refs <= 0) {
      return;
    }
    if (--s.refs == 0) {
      s.path.clear();
      result = DestroyEnvironment();
    }
  });
  return result;
}

}  // namespace quorvanta::onnxruntime
