// What the process sets up for the X11 desktop before anything else runs.
#pragma once

namespace quorvanta::platform::linux_x11 {

// Called first by main, while the process has one thread: Xlib's locking for the connections
// that the GTK thread, the hotkeys, the clipboard and the tray use at once (libX11 1.8 turns it
// on by itself, older ones only when asked before the first connection), and the web processes'
// drawing (PrepareWebProcesses).
void InitializePlatform();

}  // namespace quorvanta::platform::linux_x11
