// The origin-target tracker: remembers the window and control a selection came from, tells
// whether they are still there, and brings them back to the front before a paste.
#pragma once

#include <chrono>
#include <string>

#include "app/quick.h"
#include "platform/desktop.h"

namespace quorvanta::window {

inline constexpr std::chrono::milliseconds originActivationPoll{15};
inline constexpr std::chrono::milliseconds originActivationTimeout{600};

class OriginTargetManager final : public app::OriginTargets {
 public:
  explicit OriginTargetManager(platform::Windows& windows);

  base::Result<app::OriginTarget> Capture() override;
  bool Exists(const app::OriginTarget& target) override;
  bool IsActive(const app::OriginTarget& target) override;
  base::Status Activate(const base::Context& ctx, const app::OriginTarget& target) override;
  [[nodiscard]] std::string String() const;

 private:
  bool owned(platform::WindowHandle handle, const app::OriginTarget& target);

  platform::Windows& windows_;
};

}  // namespace quorvanta::window
