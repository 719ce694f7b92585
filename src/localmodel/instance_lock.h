// The single-instance lock of the local provider: one per executable folder, so that two
// copies started from the same folder never run two model servers on one model.
#pragma once

#include <memory>
#include <string>

#include "base/result.h"
#include "platform/instance_lock.h"

namespace quorvanta::localmodel {

class InstanceLock {
 public:
  // Fails with "the portable version of Quorvanta is already running from this directory"
  // when another instance holds the lock of this folder.
  static base::Result<std::unique_ptr<InstanceLock>> AcquireInstanceLock(
      const std::string& executableDir);

  // Releases the lock; may be called any number of times and returns the first result.
  base::Status Close() { return lock_->Close(); }

 private:
  explicit InstanceLock(std::unique_ptr<platform::InstanceLock> lock) : lock_(std::move(lock)) {}
  std::unique_ptr<platform::InstanceLock> lock_;
};

// "QuorvantaPortable-" and 32 hexadecimal digits of the SHA-256 of the cleaned absolute folder
// path. Letter case is kept: folders that differ only in case are different folders here.
std::string instanceLockName(const std::string& executableDir);

}  // namespace quorvanta::localmodel
