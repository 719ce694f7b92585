// The CLIPBOARD selection on an X connection and thread of its own: reading what another
// program offers, owning and serving what this program puts there, and handing it to a clipboard
// manager before the program ends; and reading the PRIMARY selection that a given client holds.
// Used by the X11 desktop only.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "platform/desktop.h"

namespace quorvanta::platform::linux_x11 {

class X11Clipboard {
 public:
  // Connects to the display (nullptr: $DISPLAY) and starts the thread that serves the clipboard.
  static base::Result<std::unique_ptr<X11Clipboard>> Open(const char* display);
  virtual ~X11Clipboard() = default;

  virtual uint64_t SequenceNumber() = 0;
  virtual uint64_t DeliveriesToFocus() = 0;
  virtual base::Result<std::optional<std::string>> ReadText(const base::Context& ctx,
                                                            base::Clock::time_point deadline) = 0;
  virtual base::Result<ClipboardData> ReadAll(const base::Context& ctx,
                                              base::Clock::time_point deadline) = 0;
  virtual base::Status Write(ClipboardData contents) = 0;
  virtual base::Status HandOff(const base::Context& ctx) = 0;
  virtual base::Result<std::optional<std::string>> PrimaryTextOf(
      const base::Context& ctx, unsigned long window, base::Clock::time_point deadline) = 0;
  // Incremental transfers to other programs still under way.
  virtual size_t PendingTransfers() = 0;
};

}  // namespace quorvanta::platform::linux_x11
