// The page functions of the React windows on the in-process window system: argument checks,
// replies, the frame operations and the popup functions.
#include "window/bridge.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/memory/memory_windows.h"
#include "window/popup.h"
#include "window/testing/harness.h"

namespace quorvanta::window {
namespace {

using platform::memory::MemoryWebView;
using platform::memory::MemoryWindowSystem;
using testing::Args;
using testing::Await;
using testing::Shown;

// Names and order must match the table in BindCommon exactly. A function added there has to be
// added here, and the Batch Images window test, which skips 17 names, has to change with it.
const std::vector<std::string> kCommon = {"Translate",
                                          "GetTranslation",
                                          "TranslateImage",
                                          "GetImageTranslation",
                                          "GetConfig",
                                          "GetSupportedLanguages",
                                          "GetWindowMode",
                                          "WindowMinimize",
                                          "WindowToggleMaximize",
                                          "WindowClose",
                                          "WindowDrag",
                                          "WindowResize",
                                          "CopyText",
                                          "HidePopup",
                                          "SetQuickTranslationTarget",
                                          "ReplaceQuickTranslation",
                                          "GetPopupState"};

// Runs the functions through a real Popup rather than a bare view, so the bindings under test are
// those the popup installs for itself, in "popup" mode. popup_ is declared after c_ and windows_
// because it is constructed from them.
class BridgeTest : public ::testing::Test {
 protected:
  // Start has to succeed before the page can be looked up by its title. The fatal checks here keep
  // a test body from running with a null view_.
  void SetUp() override {
    ASSERT_TRUE(popup_.Start().ok());
    view_ = windows_.WaitForPage("Quick Translation");
    ASSERT_NE(view_, nullptr);
  }
  // Ends the popup while the window system and components it refers to still exist.
  void TearDown() override { popup_.Close(); }

  std::string Call(const std::string& name, base::Json args = base::Json::array()) {
    return Shown(Await(view_->Call(name, std::move(args))));
  }
  // Fetches a fresh record each time, so a check after a call sees the effect of that call.
  platform::memory::WindowRecord Window() { return windows_.Record(view_->Handle()); }

  testing::Components c_;
  MemoryWindowSystem windows_;
  Popup popup_{windows_, c_.cfg, "<p>popup</p>", c_.service, c_.clip, c_.log};
  std::shared_ptr<MemoryWebView> view_;
};

TEST_F(BridgeTest, ChecksArgumentsBeforeTheFunctionRuns) {
  EXPECT_EQ(view_->Names(), kCommon);
  struct Case {
    const char* name;
    base::Json args;
    std::string shown;
  };
  // The first two cases give too few and too many arguments, the next two fail in decoding, and
  // the following two decode but are refused by the function itself. The last two succeed, which
  // shows that an empty argument list is right for a function without parameters.
  const Case cases[] = {
      {"Translate", Args({}), "error: function arguments mismatch"},
      {"GetConfig", Args({1}), "error: function arguments mismatch"},
      {"GetTranslation", Args({5}),
       "error: json: cannot decode number 5 into argument 1 of type string"},
      {"Translate", Args({base::Json{{"text", "x"}, {"model", "y"}}}),
       "error: json: unknown field \"model\""},
      {"GetTranslation", Args({"job-9"}), "error: translation job \"job-9\" not found"},
      {"CopyText", Args({""}), "error: nothing to copy"},
      {"GetWindowMode", Args({}), "\"popup\""},
      {"WindowDrag", Args({}), "null"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Call(c.name, c.args), c.shown) << c.name << " " << base::Write(c.args);
  }
  // None of the refused calls may have started a translation.
  EXPECT_EQ(c_.translator.Calls(), 0U);
  EXPECT_TRUE(c_.desktop.ClipboardNow().Formats.empty()) << "nothing to copy left it alone";
}

TEST_F(BridgeTest, StartsAJobAndHandsOutItsStatusOnce) {
  base::Json request = {{"text", "привет"}, {"source", "ru"}, {"target", "en"}};
  platform::Reply id = Await(view_->Call("Translate", Args({request})));
  ASSERT_TRUE(id.ok()) << id.error().Message();
  EXPECT_EQ(c_.translator.Request(0).Text, "привет");
  // Text from the model that is not valid UTF-8 reaches the page with U+FFFD in its place.
  c_.translator.AnswerText(0, "hel\xFFlo");
  std::string status;
  // The status is saved inside the loop because the first finished answer is also the last one:
  // asking again after the loop would only find the job gone.
  ASSERT_TRUE(app::testing::Eventually([&] {
    status = Call("GetTranslation", Args({*id}));
    return status.find("pending") == std::string::npos;
  }));
  EXPECT_EQ(status, R"({"state":"done","result":{"text":"hel\ufffdlo","targetLanguage":"en"}})");
  // Reading the finished status removed the job. base::Write puts the id in quotes, just as the
  // message does.
  EXPECT_EQ(Call("GetTranslation", Args({*id})),
            "error: translation job " + base::Write(*id) + " not found");
}

TEST_F(BridgeTest, AnswersConfigurationAndLanguages) {
  // Compares the whole text, so an extra setting that reaches the page fails here as well as a
  // missing or changed one.
  EXPECT_EQ(Call("GetConfig"),
            R"({"defaultLanguagePair":{"first":"ru","second":"en"},"fallbackTargetLanguage":"ru",)"
            R"("maxInputCharacters":131072,"maxImageBytes":10485760,)"
            R"("maxImageBase64Characters":13981016})");
  platform::Reply languages = Await(view_->Call("GetSupportedLanguages", Args({})));
  ASSERT_TRUE(languages.ok());
  ASSERT_TRUE(languages->is_array());
  // The "auto" entry comes first in the list.
  EXPECT_EQ((*languages)[0]["code"], "auto");
}

TEST_F(BridgeTest, FrameOperationsActOnTheirOwnWindow) {
  // The reply is the state after the toggle, so the first call answers true and the second false.
  EXPECT_EQ(Call("WindowToggleMaximize"), "true");
  EXPECT_TRUE(Window().Maximized);
  EXPECT_EQ(Call("WindowToggleMaximize"), "false");
  EXPECT_FALSE(Window().Maximized);
  EXPECT_EQ(Call("WindowMinimize"), "null");
  EXPECT_TRUE(Window().Minimized);
  // Every code resolves with null, but only one resize is recorded. 13.7 is cut to 13; 9 and 18
  // pass the range check but are not edge codes; -1 and 1e300 fail the range check.
  for (double code : {9.0, 18.0, 13.7, -1.0, 1e300}) {
    EXPECT_EQ(Call("WindowResize", Args({code})), "null");
  }
  EXPECT_EQ(Window().Resizes, std::vector<uint32_t>{13});
  // A number written as text is not converted but refused while decoding, so the list of resizes
  // stays as it was.
  EXPECT_EQ(Call("WindowResize", Args({"13"})),
            "error: json: cannot decode string into argument 1 of type number");
  EXPECT_EQ(Call("WindowDrag"), "null");
  EXPECT_EQ(Window().Moves, 1);
}

TEST_F(BridgeTest, CopiesTextToTheClipboard) {
  EXPECT_EQ(Call("CopyText", Args({"copied"})), "null");
  EXPECT_EQ(c_.desktop.ClipboardNow().Text(), "copied");
}

TEST_F(BridgeTest, PopupFunctionsNeedTheController) {
  // The popup exists here but has no handler yet, so this message comes from the popup. A window
  // without a popup gives a different one, tested further down.
  EXPECT_EQ(Call("SetQuickTranslationTarget", Args({"de"})),
            "error: quick translation handler is not configured");
  EXPECT_EQ(Call("ReplaceQuickTranslation"), "error: quick translation handler is not configured");
  EXPECT_EQ(Call("GetPopupState"), R"({"source":"","target":"","loading":false})");

  // Counts the calls and refuses only the target "xx", so one handler covers both success and an
  // error passed through to the page.
  struct Handler : app::QuickTranslationHandler {
    base::Status ChangeQuickTranslationTarget(const std::string& target) override {
      targets.push_back(target);
      return target == "xx" ? base::Status(base::Error("unsupported target")) : base::Ok();
    }
    void EndQuickTranslation() override { ++ended; }
    void ReplaceSelection() override { ++replaced; }
    std::vector<std::string> targets;
    int ended = 0;
    int replaced = 0;
  } handler;
  popup_.SetQuickTranslationHandler(&handler);
  EXPECT_EQ(Call("SetQuickTranslationTarget", Args({"de"})), "null");
  EXPECT_EQ(Call("SetQuickTranslationTarget", Args({"xx"})), "error: unsupported target");
  EXPECT_EQ(Call("ReplaceQuickTranslation"), "null");
  EXPECT_EQ(handler.replaced, 1);
  // The popup's close button and HidePopup both hide it and end the quick translation.
  popup_.Show({"ru", "en", "", "", true, ""}, {});
  ASSERT_TRUE(Window().Visible);
  EXPECT_EQ(Call("WindowClose"), "null");
  EXPECT_FALSE(Window().Visible);
  // The window is already hidden, yet HidePopup still tells the handler, which makes two ends in
  // all.
  EXPECT_EQ(Call("HidePopup"), "null");
  EXPECT_EQ(handler.ended, 2);
  // The handler is a local that is destroyed before TearDown closes the popup, so the popup must
  // forget it first.
  popup_.SetQuickTranslationHandler(nullptr);
}

// A window that knows no popup and has a close override.
TEST(BridgeWithoutPopupTest, AnswersTheUnavailablePopupAndClosesThroughTheOverride) {
  testing::Components c;
  MemoryWindowSystem windows;
  auto view = windows.CreateWebView({}).value();
  // The cast gives access to Call, which the platform interface lacks. `view` keeps ownership, so
  // this pointer is valid only as long as it.
  auto* memory = dynamic_cast<MemoryWebView*>(view.get());
  int closes = 0;
  ASSERT_TRUE(
      BindCommon(*view, windows, {"batch", c.cfg, &c.service, &c.clip, nullptr, [&] { ++closes; }})
          .ok());
  // Run occupies its thread until Terminate, so it gets one of its own while this thread waits for
  // the replies.
  std::thread loop([&] { view->Run(); });
  EXPECT_EQ(Shown(Await(memory->Call("GetPopupState", Args({})))),
            R"({"source":"","target":"","loading":false})");
  EXPECT_EQ(Shown(Await(memory->Call("SetQuickTranslationTarget", Args({"de"})))),
            "error: quick translation popup is unavailable");
  EXPECT_EQ(Shown(Await(memory->Call("ReplaceQuickTranslation", Args({})))),
            "error: quick translation popup is unavailable");
  EXPECT_EQ(Shown(Await(memory->Call("HidePopup", Args({})))), "null");
  EXPECT_EQ(Shown(Await(memory->Call("WindowClose", Args({})))), "null");
  // The counter can be read here because the reply to WindowClose arrives only after the override
  // has run.
  EXPECT_EQ(closes, 1);
  EXPECT_EQ(Shown(Await(memory->Call("NotBound", Args({})))),
            "error: NotBound is not a bound function");
  // Terminate is sent to the loop's own thread, and the join must follow before `view` and the
  // locals captured by reference are destroyed. Destroying a thread that is still joinable would
  // end the whole process.
  view->Dispatch([&] { view->Terminate(); });
  loop.join();
}

TEST(BridgeEventTest, ScriptsCarryTheirDetailAsJson) {
  EXPECT_EQ(ViewEventScript("settings"),
            "window.dispatchEvent(new CustomEvent('quorvanta-view',{detail:'settings'}))");
  app::PopupState state{"ru", "en", "ru", "a</script>\xC3", false, ""};
  EXPECT_EQ(
      PopupEventScript(app::ToJson(state)),
      "window.dispatchEvent(new CustomEvent('translator-popup',{detail:"
      R"({"source":"ru","target":"en","detectedLanguage":"ru","translatedText":"a\u003c/script\u003e\ufffd","loading":false})"
      "}))");
  EXPECT_EQ(UpdateCheckEventScript({{"ok", true}, {"updateAvailable", false}}),
            "window.dispatchEvent(new CustomEvent(\"application-update-check-result\", "
            R"({ detail: {"ok":true,"updateAvailable":false} }));)");
}

}  // namespace
}  // namespace quorvanta::window
