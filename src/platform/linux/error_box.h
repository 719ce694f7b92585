// The system message box for an error that ends the program: a modal GTK message dialog with
// the error icon and a single OK button, owned by no window (MessageBoxW with MB_ICONERROR).
#pragma once

#include <string_view>

#include "base/result.h"

namespace quorvanta::platform::linux_x11 {

// Shows the box on the GTK thread (started when it does not run) and returns once the user has
// dismissed it. Fails when no display can be opened. A text that holds a NUL character is shown
// as no text.
base::Status ShowErrorBox(std::string_view caption, std::string_view text);

}  // namespace quorvanta::platform::linux_x11
