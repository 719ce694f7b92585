/*
 * Checks the parser against a table and drives the manager on an in-memory desktop that stands in
 * for both the hotkey system and the keyboard. The manager tests press keys, fire a combination
 * and watch counters that the callbacks raise on other threads, so they poll or sleep before they
 * assert. The rest cover the ways a press or a start ends early: timeout, Close, and a combination
 * already taken.
 */
#include "hotkeys/hotkeys.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>

#include "platform/memory/memory_desktop.h"

namespace quorvanta::hotkeys {
namespace {

using platform::memory::MemoryDesktop;

TEST(ParseTest, Table) {
  // An empty error marks a text that must parse; otherwise the message must match exactly and the
  // two numbers are ignored.
  struct Case {
    std::string text;
    uint32_t modifiers;
    uint32_t key;
    std::string error;
  };
  // Keys are written as plain codes, which checks the arithmetic as well: F12 is 0x70 + 11 = 0x7B.
  // Error rows show that modifiers are quoted as typed, spaces included, but keys in upper case.
  const Case cases[] = {
      {"Ctrl+Win+X", ModControl | ModWin | ModNoRepeat, 0x58, ""},
      {" ctrl + win + x ", ModControl | ModWin | ModNoRepeat, 0x58, ""},
      {"Alt+Shift+Windows+7", ModAlt | ModShift | ModWin | ModNoRepeat, 0x37, ""},
      {"Ctrl+Control+X", ModControl | ModNoRepeat, 0x58, ""},
      {"Ctrl+F12", ModControl | ModNoRepeat, 0x7B, ""},
      {"Ctrl+F01", ModControl | ModNoRepeat, 0x70, ""},
      {"Ctrl+esc", ModControl | ModNoRepeat, 0x1B, ""},
      {"Ctrl+Escape", ModControl | ModNoRepeat, 0x1B, ""},
      {"Ctrl+space", ModControl | ModNoRepeat, 0x20, ""},
      {"Ctrl+Enter", ModControl | ModNoRepeat, 0x0D, ""},
      {"Ctrl+Tab", ModControl | ModNoRepeat, 0x09, ""},
      {"Ctrl+\u017F", ModControl | ModNoRepeat, 0x53, ""},  // long s upper-cases to S
      {"X", 0, 0, "hotkey must contain a modifier and a key"},
      {"Ctrl", 0, 0, "hotkey must contain a modifier and a key"},
      {"", 0, 0, "hotkey must contain a modifier and a key"},
      {"Ctrl+", 0, 0, "unsupported key \"\""},
      {"Ctrl++X", 0, 0, "unknown modifier \"\""},
      {"Ctrl+Alt+Ctrl+X", 0, 0, "duplicate modifier \"Ctrl\""},
      {"ctrl+ CTRL +X", 0, 0, "duplicate modifier \" CTRL \""},
      {"Ctrl+F13", 0, 0, "unsupported key \"F13\""},
      {"Ctrl+F0", 0, 0, "unsupported key \"F0\""},
      {"Ctrl+PageUp", 0, 0, "unsupported key \"PAGEUP\""},
      {"Ctrl+\u00E9", 0, 0, "unsupported key \"\u00C9\""},
      {"Hyper+X", 0, 0, "unknown modifier \"Hyper\""},
  };
  for (const Case& c : cases) {
    auto got = Parse(c.text);
    if (!c.error.empty()) {
      ASSERT_FALSE(got.ok()) << c.text;
      EXPECT_EQ(got.error().Message(), c.error) << c.text;
      continue;
    }
    ASSERT_TRUE(got.ok()) << c.text << ": " << got.error().Message();
    EXPECT_EQ(got->Modifiers, c.modifiers) << c.text;
    EXPECT_EQ(got->VirtualKey, c.key) << c.text;
    // Display keeps the text untouched, with its spaces and letter case.
    EXPECT_EQ(got->Display, c.text);
  }
}

// The text names the modifiers in another order than the result, which shows that the order comes
// from ReleaseKeys.
TEST(ReleaseTest, KeysInOrder) {
  auto combo = Parse("Win+Shift+Alt+Ctrl+X").value();
  EXPECT_EQ(ReleaseKeys(combo), (std::vector<uint32_t>{17, 18, 16, 91, 92, 0x58}));
}

// The manager is declared last and so destroyed first; its destructor waits for tasks that still
// use the desktop and the counters.
struct Fixture {
  MemoryDesktop desktop;
  std::atomic<int> shows{0};
  std::atomic<int> replaces{0};
  std::atomic<uint32_t> replaceTime{0};
  Manager manager{desktop,
                  desktop,
                  Parse("Ctrl+Win+X").value(),
                  Parse("Ctrl+Win+R").value(),
                  [this](const Press&) { ++shows; },
                  [this](const Press& press) {
                    // Stored before the counter rises, so a test that has seen the count can read
                    // the time.
                    replaceTime = press.Time;
                    ++replaces;
                  }};
};

// Gives up after 500 rounds of 5 ms, about 2.5 seconds, without failing; the caller has to assert
// the condition afterwards.
void WaitFor(const std::function<bool()>& cond) {
  for (int i = 0; i < 500 && !cond(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

TEST(ManagerTest, PressCallsBackAfterRelease) {
  Fixture f;
  ASSERT_TRUE(f.manager.Start().ok());
  ASSERT_TRUE(f.manager.Start().ok());  // a second start does nothing
  f.desktop.PressKey(platform::kVkControl);
  // The right Windows key is used, so the wait has to cover more than the left one.
  f.desktop.PressKey(platform::kVkRWin);
  ASSERT_TRUE(f.desktop.FireHotkey(ModControl | ModWin, 'X'));
  // Long enough for several 10 ms polls, so a callback that ignored the held keys would show up.
  std::this_thread::sleep_for(std::chrono::milliseconds(60));
  EXPECT_EQ(f.shows.load(), 0);  // keys still held
  f.desktop.ReleaseKey(platform::kVkControl);
  f.desktop.ReleaseKey(platform::kVkRWin);
  WaitFor([&] { return f.shows.load() == 1; });
  EXPECT_EQ(f.shows.load(), 1);

  // No key is down now, so the callback needs no release first.
  ASSERT_TRUE(f.desktop.FireHotkey(ModControl | ModWin, 'R', 4242));
  WaitFor([&] { return f.replaces.load() == 1; });
  EXPECT_EQ(f.replaces.load(), 1);
  EXPECT_EQ(f.replaceTime.load(), 4242u);  // the press's time reaches the callback
  f.manager.Close();
  EXPECT_FALSE(f.desktop.FireHotkey(ModControl | ModWin, 'X'));  // unregistered
  // A second Close must be harmless.
  f.manager.Close();
}

TEST(ManagerTest, HeldPressIsDroppedAfterTimeout) {
  Fixture f;
  ASSERT_TRUE(f.manager.Start().ok());
  f.desktop.PressKey('X');
  ASSERT_TRUE(f.desktop.FireHotkey(ModControl | ModWin, 'X'));
  // Sleeps 2300 ms, past the 2000 ms timeout, before the key comes up. A task still waiting then
  // would see the release and call back.
  std::this_thread::sleep_for(Manager::releaseTimeout + std::chrono::milliseconds(300));
  f.desktop.ReleaseKey('X');
  f.manager.Close();
  EXPECT_EQ(f.shows.load(), 0);
}

TEST(ManagerTest, CloseDropsWaitingPress) {
  Fixture f;
  ASSERT_TRUE(f.manager.Start().ok());
  f.desktop.PressKey(platform::kVkControl);
  ASSERT_TRUE(f.desktop.FireHotkey(ModControl | ModWin, 'X'));
  // Gives the task time to begin its wait, so that Close has a waiting press to drop.
  std::this_thread::sleep_for(std::chrono::milliseconds(30));
  f.manager.Close();  // returns without waiting for the release
  f.desktop.ReleaseKey(platform::kVkControl);
  EXPECT_EQ(f.shows.load(), 0);
}

// Repeated because the two threads can meet in a different order each round. Start must succeed
// whether Close finds nothing started, a thread without a source yet, or one already reading
// events.
TEST(ManagerTest, CloseDuringStartEndsTheThread) {
  for (int i = 0; i < 20; ++i) {
    Fixture f;
    auto started = std::async(std::launch::async, [&] { return f.manager.Start(); });
    f.manager.Close();
    EXPECT_TRUE(started.get().ok());
    f.manager.Close();  // waits for a thread that a late start may have left
    EXPECT_FALSE(f.desktop.FireHotkey(ModControl | ModWin, 'X'));
  }
}

TEST(ManagerTest, TakenCombinationFailsStartAndLeavesNothingRegistered) {
  Fixture f;
  // R belongs to the replace hotkey, which is registered second, so the failure comes when the
  // show hotkey is already held.
  f.desktop.TakeHotkey(ModControl | ModWin, 'R');
  auto status = f.manager.Start();
  ASSERT_FALSE(status.ok());
  EXPECT_EQ(status.error().Message(),
            "register Ctrl+Win+R: hotkey is already registered or unavailable: the combination "
            "is registered by another program");
  // The cause is the middle layer of the error, without the "register" prefix.
  const base::Error* unavailable = status.error().Cause();
  ASSERT_NE(unavailable, nullptr);
  EXPECT_EQ(unavailable->Message(),
            "hotkey is already registered or unavailable: the combination is registered by "
            "another program");
  // The show combination no longer fires, so its registration was undone.
  EXPECT_FALSE(f.desktop.FireHotkey(ModControl | ModWin, 'X'));
  f.manager.Close();
}

}  // namespace
}  // namespace quorvanta::hotkeys
