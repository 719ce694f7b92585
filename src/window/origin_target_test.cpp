/*
 * Drives the manager against an in-memory desktop, where a test decides which window is in front,
 * what has the focus and how an activation request turns out. Beyond the capture tests, a target
 * is captured first, then the desktop is changed under it and the answer or the exact error text
 * is checked. Changes meant to happen during Activate are scheduled beforehand, because that call
 * blocks until it has a result.
 */
#include "window/origin_target.h"

#include <gtest/gtest.h>

#include "platform/memory/memory_desktop.h"

namespace quorvanta::window {
namespace {

using platform::memory::MemoryDesktop;
using std::chrono::milliseconds;

// A success gives an empty string, so an unexpected one shows as a text mismatch instead of a read
// of an error that is not there.
std::string ErrorOf(const base::Status& s) { return s.ok() ? "" : s.error().Message(); }

TEST(OriginTargetTest, CaptureFailures) {
  MemoryDesktop desktop;
  OriginTargetManager targets(desktop);
  EXPECT_EQ(targets.Capture().error().Message(), "failed to determine the active source window");

  auto w = desktop.AddWindow();
  desktop.SetForeground(w);
  // A focus of 0 and a focus that cannot be read are separate conditions in Capture that share one
  // message, so both are tried.
  desktop.SetFocus(w, 0);
  EXPECT_EQ(targets.Capture().error().Message(), "failed to determine the source input field");
  desktop.SetFocusUnreadable(w, true);
  EXPECT_EQ(targets.Capture().error().Message(), "failed to determine the source input field");
}

// A window is a terminal's by either part of its class, in any case; a class that cannot be read
// is none.
TEST(OriginTargetTest, CaptureTellsTerminals) {
  struct Case {
    std::optional<platform::WindowClass> windowClass;
    bool terminal;
  };
  const Case cases[] = {
      {platform::WindowClass{"xterm", "XTerm"}, true},
      {platform::WindowClass{"uxterm", "UXTerm"}, true},
      {platform::WindowClass{"gnome-terminal-server", "Gnome-terminal"}, true},
      {platform::WindowClass{"lxterminal", "Lxterminal"}, true},
      {platform::WindowClass{"st-256color", "St"}, true},
      {platform::WindowClass{"Alacritty", "Alacritty"}, true},
      {platform::WindowClass{"org.wezfurlong.wezterm", "org.wezfurlong.wezterm"}, true},
      {platform::WindowClass{"my-shell", "URXVT"}, true},
      // An editor with a terminal panel, a browser, names that only contain a terminal's.
      {platform::WindowClass{"code", "Code"}, false},
      {platform::WindowClass{"Navigator", "firefox-esr"}, false},
      {platform::WindowClass{"xterm-like", "Stx"}, false},
      {platform::WindowClass{"", ""}, false},
      {std::nullopt, false},
  };
  for (const Case& c : cases) {
    MemoryDesktop desktop;
    OriginTargetManager targets(desktop);
    auto w = desktop.AddWindow();
    // With nullopt no class is set at all; the capture must still succeed, with Terminal false.
    if (c.windowClass) {
      desktop.SetClass(w, *c.windowClass);
    }
    desktop.SetForeground(w);
    auto captured = targets.Capture();
    const std::string name =
        c.windowClass ? c.windowClass->Instance + "/" + c.windowClass->Class : "unreadable";
    ASSERT_TRUE(captured.ok()) << name;
    EXPECT_EQ(captured->Terminal, c.terminal) << name;
  }
}

TEST(OriginTargetTest, ExistsFollowsWindowAndControl) {
  MemoryDesktop desktop;
  OriginTargetManager targets(desktop);
  auto w = desktop.AddWindow(7);
  desktop.SetForeground(w);
  auto captured = targets.Capture();
  ASSERT_TRUE(captured.ok());
  EXPECT_EQ(captured->Window, w);
  EXPECT_EQ(captured->Focus, desktop.Control(w));
  EXPECT_EQ(captured->ProcessID, 7u);
  EXPECT_TRUE(targets.Exists(*captured));

  // Only the process differs in this copy; both handles are still alive, so the refusal comes from
  // the ID comparison alone.
  app::OriginTarget foreign = *captured;
  foreign.ProcessID = 8;  // the handle now names another program's window
  EXPECT_FALSE(targets.Exists(foreign));

  // The window stays open here: losing the control is enough, as Exists needs both handles.
  desktop.DestroyControl(captured->Focus);
  EXPECT_FALSE(targets.Exists(*captured));
  // The first target is already dead, so closing a whole window is tried on a fresh one.
  auto other = desktop.AddWindow();
  desktop.SetForeground(other);
  auto second = targets.Capture();
  ASSERT_TRUE(second.ok());
  desktop.CloseWindow(other);
  EXPECT_FALSE(targets.Exists(*second));
  EXPECT_EQ(targets.String(), "origin-target(timeout=600ms)");
}

TEST(OriginTargetTest, Activate) {
  MemoryDesktop desktop;
  OriginTargetManager targets(desktop);
  auto w = desktop.AddWindow();
  auto other = desktop.AddWindow();
  desktop.SetForeground(w);
  auto target = targets.Capture().value();
  auto ctx = base::Context::Background();

  // Already in front: no request to the system.
  EXPECT_TRUE(targets.Activate(ctx, target).ok());
  EXPECT_EQ(desktop.ActivationRequests(), 0);

  desktop.SetForeground(other);
  // The request is accepted but takes effect after 40 ms, so Activate has to poll; the tick at
  // about 45 ms is the first that can see it.
  desktop.SetActivation(w, true, milliseconds(40));
  EXPECT_TRUE(targets.Activate(ctx, target).ok());
  EXPECT_EQ(desktop.ForegroundWindow(), w);

  desktop.SetForeground(other);
  // A refused request returns at once, without entering the polling loop.
  desktop.SetActivation(w, false, milliseconds(0));
  EXPECT_EQ(ErrorOf(targets.Activate(ctx, target)),
            "Windows rejected activation of the source window");

  // The window comes up but its thread focuses another control.
  desktop.SetForeground(other);
  // Both handles stay alive and the window is in front, so only the focus comparison fails and the
  // call runs its full 600 ms.
  desktop.SetActivation(w, true, milliseconds(0), desktop.AddControl(w));
  EXPECT_EQ(ErrorOf(targets.Activate(ctx, target)),
            "timed out waiting to restore focus to the source field");

  // Gives the captured control its focus back, so the previous case does not decide this one.
  desktop.SetFocus(w, target.Focus);
  desktop.SetForeground(other);
  desktop.SetActivation(w, true, milliseconds(300));
  // The window closes at 50 ms, long before the activation due at 300 ms, so the tick at about 60
  // ms finds it gone.
  desktop.After(milliseconds(50), [&] { desktop.CloseWindow(w); });
  EXPECT_EQ(ErrorOf(targets.Activate(ctx, target)),
            "source window or input field was closed during activation");
  // The same call now fails in the check made before any request, which has its own wording.
  EXPECT_EQ(ErrorOf(targets.Activate(ctx, target)), "source window or input field is closed");
}

TEST(OriginTargetTest, ActivateEndsWithContext) {
  MemoryDesktop desktop;
  OriginTargetManager targets(desktop);
  auto w = desktop.AddWindow();
  desktop.SetForeground(w);
  auto target = targets.Capture().value();
  desktop.SetForeground(desktop.AddWindow());
  // The activation is due far beyond the 600 ms limit, so the cancel at 30 ms is what ends the
  // wait, and the context's own error must come back instead of the timeout's.
  desktop.SetActivation(w, true, milliseconds(5000));
  auto ctx = base::Context::WithCancel(base::Context::Background());
  desktop.After(milliseconds(30), [&] { ctx.Cancel(); });
  EXPECT_EQ(ErrorOf(targets.Activate(ctx, target)), "context canceled");
}

}  // namespace
}  // namespace quorvanta::window
