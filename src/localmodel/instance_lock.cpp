/*
 * Turns the executable's folder into a fixed-length name and takes the platform lock of that name.
 * Since the path is made absolute and cleaned before hashing, different spellings of one path lead
 * to the same lock.
 */
#include "localmodel/instance_lock.h"

#include <openssl/evp.h>

#include <filesystem>
#include <system_error>

#include "base/format.h"

namespace quorvanta::localmodel {

std::string instanceLockName(const std::string& executableDir) {
  std::error_code ec;  // a relative folder whose base cannot be found is hashed as written
  std::filesystem::path absolute = std::filesystem::absolute(executableDir, ec);
  if (ec) {
    absolute = executableDir;
  }
  std::string path = absolute.lexically_normal().string();
  // Normalising keeps a trailing slash, so "/opt/q/" would otherwise hash differently from
  // "/opt/q"; the size test leaves the root "/" whole.
  while (path.size() > 1 && path.back() == '/') {
    path.pop_back();
  }
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_Digest(path.data(), path.size(), digest, &length, EVP_sha256(), nullptr);
  std::string name = "QuorvantaPortable-";
  for (unsigned int i = 0; i < 16 && i < length; ++i) {
    name += fmt::format("{:02x}", digest[i]);
  }
  return name;
}

base::Result<std::unique_ptr<InstanceLock>> InstanceLock::AcquireInstanceLock(
    const std::string& executableDir) {
  auto lock = platform::InstanceLock::Acquire(instanceLockName(executableDir));
  if (!lock.ok()) {
    // A held lock gets a message for the user; other failures keep their cause.
    if (lock.error().Is(platform::kLockHeld)) {
      return base::Error(
          "the portable version of Quorvanta is already running from this directory");
    }
    return base::Error::Wrap(lock.error(), "create single-instance mutex: {}", lock.error());
  }
  return std::unique_ptr<InstanceLock>(new InstanceLock(std::move(lock).value()));
}

}  // namespace quorvanta::localmodel
