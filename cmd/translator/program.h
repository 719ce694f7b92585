// The program as a whole: start-up and wiring, the main loop and the ordered shutdown (run),
// and what main does with run's outcome (restart, error box).
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/result.h"

namespace quorvanta::translator {

inline constexpr std::string_view version = "0.4.3.14";

// What run returns after the main window asked for a restart; recognised also when wrapped.
inline constexpr base::ErrorKind kRestartRequested{"application restart requested"};
base::Error errRestartRequested();

// Starts the program, runs it until Quit or a restart request, and stops it in order. No error
// after Quit or a quiet end of start-up (the user closed the start-up window).
base::Status run(bool debugMode);

// The error box "Quorvanta — Error" with the error's text, which also goes to standard error.
// Returns once the user has dismissed it.
void showError(const base::Error& err);

// Starts the running executable again with these arguments (those after the program name).
base::Status restartApplication(const std::vector<std::string>& args);

}  // namespace quorvanta::translator
