// A batch service for the window tests: real selections, and a component check and jobs as the
// test sets them.
#pragma once

#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "imagebatch/service.h"

namespace quorvanta::window::testing {

// One lock covers the settings and the recorded calls, so a test can read them while a window
// calls in from another thread.
class FakeBatchService final : public imagebatch::Service {
 public:
  base::Status CheckPrerequisites() override {
    std::lock_guard lock(mu_);
    // Empty means that nothing is missing; otherwise the text is appended as it stands, so
    // SetMissing("x") gives "Batch Images requires unavailable components: x".
    if (missing_.empty()) {
      return base::Ok();
    }
    return base::Error("Batch Images requires unavailable components: " + missing_);
  }
  imagebatch::SelectionStore& Selections() override { return selections_; }
  base::Result<std::string> Start(const imagebatch::StartImageBatchRequest& request) override {
    std::lock_guard lock(mu_);
    // Succeeds for any request and does not consult missing_. Repeated starts all get the same id,
    // the only one Status knows.
    starts_.push_back(request);
    return std::string("batch-000000000000000000000001");
  }
  base::Result<imagebatch::ImageBatchStatus> Status(const std::string& id) override {
    if (id != "batch-000000000000000000000001") {
      return base::Error::Format("image batch \"{}\" not found", id);
    }
    imagebatch::ImageBatchStatus status;
    status.ID = id;
    status.State = "processing";
    status.Total = 2;
    // The byte 0xFF never occurs in valid UTF-8, so whoever turns this status into JSON has to
    // cope with a broken file name.
    status.CurrentFile = "a\xFF.png";
    return status;
  }
  base::Status Cancel(const std::string& id) override {
    std::lock_guard lock(mu_);
    // The id is recorded unchecked, so cancelling an unknown job also succeeds.
    cancels_.push_back(id);
    return base::Ok();
  }
  void Close() override {}
  void Wait() override {}

  void SetMissing(std::string missing) {
    std::lock_guard lock(mu_);
    missing_ = std::move(missing);
  }
  std::vector<imagebatch::StartImageBatchRequest> Starts() {
    std::lock_guard lock(mu_);
    return starts_;
  }
  std::vector<std::string> Cancels() {
    std::lock_guard lock(mu_);
    return cancels_;
  }

 private:
  imagebatch::SelectionStore selections_{imagebatch::DefaultSelectionTTL};
  std::mutex mu_;
  std::string missing_;
  std::vector<imagebatch::StartImageBatchRequest> starts_;
  std::vector<std::string> cancels_;
};

}  // namespace quorvanta::window::testing
