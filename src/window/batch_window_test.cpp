// The Batch Images window and its page functions on the in-process window system, over a batch
// service whose selections are real and whose jobs the test sees.
#include "window/batch_window.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <vector>

#include "base/testing/files.h"
#include "platform/memory/memory_windows.h"
#include "window/popup.h"
#include "window/testing/fake_batch.h"
#include "window/testing/harness.h"

namespace quorvanta::window {
namespace {

using platform::memory::MemoryWebView;
using platform::memory::MemoryWindowSystem;
using testing::Args;
using testing::Await;
using testing::Shown;

// The members depend on their order: popup_ is built from windows_ and c_, so both must be
// declared, and thus constructed, before it and are destroyed after it. The popup is never started
// here; the tests only pass its address to the window.
class BatchWindowTest : public ::testing::Test {
 protected:
  // Waits for the page function's reply and turns it into one text, so a test can compare values
  // and failures alike: a value shows as its JSON, hence the quotes around strings and "null" for
  // no value, and an error as "error: " with its message.
  std::string Call(MemoryWebView& view, const std::string& name,
                   base::Json args = base::Json::array()) {
    return Shown(Await(view.Call(name, std::move(args))));
  }

  testing::Components c_;
  MemoryWindowSystem windows_;
  testing::FakeBatchService batch_;
  Popup popup_{windows_, c_.cfg, "", c_.service, c_.clip, c_.log};
};

TEST_F(BatchWindowTest, OpensOnlyWithAllComponentsAndHidesOnClose) {
  ImageBatchWindow window(windows_, c_.cfg, "<p>batch</p>", c_.service, batch_, c_.clip, &popup_,
                          c_.log);
  // Before Start there is no window to show, so Open answers with an error. The same message is
  // expected again after Close and after a failed Start.
  EXPECT_EQ(window.Open().error().Message(), "Batch Images window is unavailable");
  ASSERT_TRUE(window.Start().ok());
  auto view = windows_.WaitForPage("Batch Image Translation");
  ASSERT_NE(view, nullptr);
  const platform::WindowHandle hwnd = view->Handle();
  auto r = windows_.Record(hwnd);
  EXPECT_FALSE(r.Visible);
  EXPECT_EQ(r.Width, 720);
  EXPECT_EQ(r.Height, 540);
  EXPECT_EQ(r.Frame.MinWidth, 520);
  EXPECT_EQ(r.Frame.MinHeight, 380);
  std::vector<std::string> names = view->Names();
  // The 22 names are the 17 common page functions followed by the 5 batch functions. Names come
  // back in binding order, so skipping the first 17 leaves exactly what BindImageBatch added, and
  // moving a binding breaks this check.
  ASSERT_EQ(names.size(), 22U);
  EXPECT_EQ(
      std::vector<std::string>(names.begin() + 17, names.end()),
      (std::vector<std::string>{"SelectBatchImageFiles", "SelectBatchImageDirectory",
                                "StartImageBatch", "GetImageBatchStatus", "CancelImageBatch"}));
  EXPECT_EQ(Call(*view, "GetWindowMode"), "\"batch\"");

  // A component missing after start-up: refused, the window stays hidden; restored: it opens.
  batch_.SetMissing("FFmpeg (FFmpeg executable was not found at \"bin/ffmpeg/ffmpeg\")");
  // The service names the missing component and the expected text carries the prefix as well. The
  // visibility check below shows that a refusal happens before the window is touched.
  base::Status refused = window.Open();
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().Message(),
            "Batch Images requires unavailable components: FFmpeg (FFmpeg executable was not "
            "found at \"bin/ffmpeg/ffmpeg\")");
  EXPECT_FALSE(windows_.Record(hwnd).Visible);
  batch_.SetMissing("");
  // Maximizing and then hiding leaves a hidden window that still counts as maximized. Without this
  // step the Maximized check after Open would pass even if Open restored nothing.
  windows_.ShowWindow(hwnd, platform::ShowCommand::kMaximize);
  windows_.ShowWindow(hwnd, platform::ShowCommand::kHide);
  ASSERT_TRUE(window.Open().ok());
  r = windows_.Record(hwnd);
  EXPECT_TRUE(r.Visible);
  EXPECT_FALSE(r.Maximized) << "restored before it is shown";
  EXPECT_EQ(windows_.Foreground(), hwnd);

  // The close button hides it (its close override); so does the frame's close request.
  EXPECT_EQ(Call(*view, "WindowClose"), "null");
  EXPECT_FALSE(windows_.Record(hwnd).Visible);
  ASSERT_TRUE(window.Open().ok());
  // The close request is only posted, so the hide happens later on the window's own task and has
  // to be polled for. WindowClose above needs no polling, because its reply arrives after the
  // override has run.
  windows_.PostClose(hwnd);
  ASSERT_TRUE(app::testing::Eventually([&] { return !windows_.Record(hwnd).Visible; }));
  window.Close();
  // This can be checked at once, without polling, because Close waits for the window's task to
  // end.
  EXPECT_FALSE(windows_.Record(hwnd).Alive);
  EXPECT_EQ(window.Open().error().Message(), "Batch Images window is unavailable");
  // Closing twice must return instead of waiting for a task that has already ended.
  window.Close();
}

TEST_F(BatchWindowTest, PickersRegisterSelectionsAndJobsReachTheService) {
  base::testing::TempDir dir("batch-pick");
  // Three supported images, one with an upper-case extension, and one text file. The counts below
  // depend on this mix: the folder gives 3 and the picked files give 2.
  for (const char* name : {"b.png", "a10.jpg", "a9.PNG", "notes.txt"}) {
    std::ofstream(dir.path() / name) << "x";
  }
  ImageBatchWindow window(windows_, c_.cfg, "<p>batch</p>", c_.service, batch_, c_.clip, &popup_,
                          c_.log);
  ASSERT_TRUE(window.Start().ok());
  auto view = windows_.WaitForPage("Batch Image Translation");
  ASSERT_NE(view, nullptr);
  auto path = [&](const char* name) { return (dir.path() / name).string(); };

  // The scripted result answers the next dialog, so it has to be set before the page function is
  // called. Of the three chosen paths notes.txt is dropped, which makes fileCount 2.
  windows_.ScriptPick(platform::PickResult{{path("b.png"), path("a10.jpg"), path("notes.txt")}});
  platform::Reply files = Await(view->Call("SelectBatchImageFiles", Args({})));
  ASSERT_TRUE(files.ok()) << files.error().Message();
  EXPECT_EQ((*files)["kind"], "files");
  EXPECT_EQ((*files)["displayName"], "Selected images");
  EXPECT_EQ((*files)["fileCount"], 2);
  auto picks = windows_.FilePicks();
  // One dialog so far. Its owner, title, filter and multiple choice are read from this record,
  // since the reply to the page carries none of them.
  ASSERT_EQ(picks.size(), 1U);
  EXPECT_EQ(picks[0].first, view->Handle()) << "the dialog belongs to the window";
  EXPECT_EQ(picks[0].second.Title, "Select images");
  EXPECT_EQ(picks[0].second.FilterName, "Images (*.png;*.jpg;*.jpeg;*.webp;*.tif;*.tiff;*.bmp)");
  EXPECT_TRUE(picks[0].second.Multiple);

  // For a folder the service does the looking: b.png, a10.jpg and a9.PNG count and notes.txt does
  // not, so extensions match regardless of case.
  windows_.ScriptPick(platform::PickResult{{dir.path().string()}});
  platform::Reply folder = Await(view->Call("SelectBatchImageDirectory", Args({})));
  ASSERT_TRUE(folder.ok()) << folder.error().Message();
  EXPECT_EQ((*folder)["kind"], "directory");
  EXPECT_EQ((*folder)["displayName"], dir.path().filename().string());
  EXPECT_EQ((*folder)["fileCount"], 3);

  // Cancelled dialogs answer empty selections; refusals and dialog failures reject.
  windows_.ScriptPick(platform::PickResult{{}, true});
  EXPECT_EQ(Call(*view, "SelectBatchImageFiles"),
            R"({"id":"","kind":"files","displayName":"","fileCount":0})");
  windows_.ScriptPick(platform::PickResult{{}, true});
  EXPECT_EQ(Call(*view, "SelectBatchImageDirectory"),
            R"({"id":"","kind":"directory","displayName":"","fileCount":0})");
  // A choice with no supported image is an error, unlike a cancelled dialog, which resolves with
  // an empty id and a count of 0.
  windows_.ScriptPick(platform::PickResult{{path("notes.txt")}});
  EXPECT_EQ(Call(*view, "SelectBatchImageFiles"), "error: no supported images were selected");
  windows_.ScriptPick(base::Error("the dialog failed"));
  EXPECT_EQ(Call(*view, "SelectBatchImageDirectory"), "error: the dialog failed");

  // The id comes from the first pick, so the start request refers to a selection that the service
  // really registered, even though a folder was picked after it.
  base::Json request = {
      {"selectionId", (*files)["id"]}, {"source", "auto"}, {"target", "en"}, {"debug", true}};
  EXPECT_EQ(Call(*view, "StartImageBatch", Args({request})), "\"batch-000000000000000000000001\"");
  ASSERT_EQ(batch_.Starts().size(), 1U);
  EXPECT_EQ(batch_.Starts()[0].SelectionID, (*files)["id"].get<std::string>());
  EXPECT_TRUE(batch_.Starts()[0].Debug);
  // "debug" must be a boolean, so the text "yes" is refused while decoding. Calling rfind with
  // position 0 tests only for the prefix, which leaves the decoder's exact wording open.
  EXPECT_EQ(
      Call(*view, "StartImageBatch", Args({base::Json{{"debug", "yes"}}})).rfind("error: ", 0), 0U);
  EXPECT_EQ(Call(*view, "GetImageBatchStatus", Args({"batch-000000000000000000000001"})),
            R"({"id":"batch-000000000000000000000001","state":"processing","total":2,)"
            R"("processed":0,"translated":0,"rendered":0,"partial":0,"warnings":0,"noText":0,)"
            R"("failed":0,"currentFile":"a\ufffd.png"})");
  EXPECT_EQ(Call(*view, "GetImageBatchStatus", Args({"batch-x"})),
            "error: image batch \"batch-x\" not found");
  EXPECT_EQ(Call(*view, "CancelImageBatch", Args({"batch-000000000000000000000001"})), "null");
  EXPECT_EQ(batch_.Cancels(), std::vector<std::string>{"batch-000000000000000000000001"});
  window.Close();
}

// Each case breaks a different step of Start: creating the view, binding a common function,
// binding a batch function and applying the frame. The step's own message must come back from
// Start.
TEST_F(BatchWindowTest, StartFailures) {
  struct Case {
    std::function<void(MemoryWindowSystem&)> arrange;
    std::string error;
  };
  const Case cases[] = {
      {[](MemoryWindowSystem& w) { w.FailCreate(true); },
       "failed to create image batch WebView2 window"},
      {[](MemoryWindowSystem& w) { w.FailBind("GetPopupState", "refused"); },
       "create binding GetPopupState: refused"},
      {[](MemoryWindowSystem& w) { w.FailBind("StartImageBatch", "refused"); },
       "create binding StartImageBatch: refused"},
      {[](MemoryWindowSystem& w) { w.FailNextFrame("no frame"); },
       "failed to apply custom frame: no frame"},
  };
  for (const Case& c : cases) {
    // A new window system for each case keeps an arranged failure from reaching the next one.
    MemoryWindowSystem windows;
    c.arrange(windows);
    ImageBatchWindow window(windows, c_.cfg, "<p>batch</p>", c_.service, batch_, c_.clip, &popup_,
                            c_.log);
    base::Status st = window.Start();
    ASSERT_FALSE(st.ok()) << c.error;
    EXPECT_EQ(st.error().Message(), c.error);
    // Close must also return after a failed Start, and the window must stay unavailable
    // afterwards.
    window.Close();
    EXPECT_EQ(window.Open().error().Message(), "Batch Images window is unavailable");
  }
  MemoryWindowSystem windows;
  auto view = windows.CreateWebView({}).value();
  // The service is checked before the first binding, so the view ends up with no functions at all
  // rather than some of them.
  EXPECT_EQ(BindImageBatch(*view, windows, view->Handle(), nullptr).error().Message(),
            "image batch service is unavailable");
  EXPECT_TRUE(dynamic_cast<MemoryWebView*>(view.get())->Names().empty());
}

}  // namespace
}  // namespace quorvanta::window
