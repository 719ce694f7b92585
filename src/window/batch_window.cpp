/*
 * Keeps a batch image window ready on a thread of its own. Start launches run() and blocks until
 * the window is ready or has failed; from then on Open and Hide only change its visibility, and
 * Close ends its loop and waits for the thread. The view, its handle, the closing flag and the end
 * signal pass between threads under mu_. BindImageBatch links the page's calls to the dialogs and
 * the batch service.
 */
#include "window/batch_window.h"

#include <mutex>
#include <utility>
#include <vector>

#include "window/bridge.h"
#include "window/frame.h"
#include "window/host.h"

namespace quorvanta::window {

namespace {

constexpr int kImageBatchMinWidth = 520;
constexpr int kImageBatchMinHeight = 380;

// The label and the extension list name the same seven endings, so a new format has to go into
// both.
platform::FilePickOptions ImageFilesDialog() {
  return {"Select images",
          "Images (*.png;*.jpg;*.jpeg;*.webp;*.tif;*.tiff;*.bmp)",
          {".png", ".jpg", ".jpeg", ".webp", ".tif", ".tiff", ".bmp"},
          true};
}

constexpr const char* kFolderDialogTitle = "Select a directory containing images";

// Passes a failed selection on as the error of the page's call, and a good one as JSON.
platform::Reply SelectionReply(const base::Result<imagebatch::BatchSelection>& selection) {
  if (!selection.ok()) {
    return selection.error();
  }
  return imagebatch::ToJson(*selection);
}

// What a cancelled dialog answers: a selection with no id, name or files.
base::Json EmptySelection(const char* kind) {
  imagebatch::BatchSelection none;
  // The kind is filled in even here, so the answer to a cancelled dialog still says which sort of
  // selection was asked for.
  none.Kind = kind;
  return imagebatch::ToJson(none);
}

}  // namespace

base::Status DecodeArgument(const base::Json& value, std::string_view /*path*/,
                            imagebatch::StartImageBatchRequest* out) {
  // The output is written only when decoding succeeds; on an error it keeps its old value.
  base::Result<imagebatch::StartImageBatchRequest> decoded =
      imagebatch::DecodeStartImageBatchRequest(value);
  if (!decoded.ok()) {
    return decoded.error();
  }
  *out = std::move(decoded).value();
  return base::Ok();
}

base::Status BindImageBatch(platform::WebView& view, platform::WindowSystem& windows,
                            platform::WindowHandle owner, imagebatch::Service* batch) {
  // Checked before the first Bind, so a missing service leaves the view without any of these
  // functions.
  if (batch == nullptr) {
    return base::Error("image batch service is unavailable");
  }
  // The bound functions keep this pointer and the batch pointer, so both objects must outlive the
  // view.
  platform::WindowSystem* system = &windows;
  const std::vector<std::pair<std::string, platform::BoundFunction>> functions = {
      {"SelectBatchImageFiles", Typed<>([system, owner, batch]() -> platform::Reply {
         // A dialog that fails returns its error to the page, whereas a cancelled one is a normal
         // answer with an empty selection.
         QV_ASSIGN_OR_RETURN(platform::PickResult picked,
                             system->PickFiles(owner, ImageFilesDialog()));
         if (picked.Cancelled) {
           return EmptySelection("files");
         }
         return SelectionReply(batch->Selections().CreateFiles(picked.Paths));
       })},
      {"SelectBatchImageDirectory", Typed<>([system, owner, batch]() -> platform::Reply {
         QV_ASSIGN_OR_RETURN(platform::PickResult picked,
                             system->PickFolder(owner, kFolderDialogTitle));
         // The second test protects front(), which must not be called on an empty list.
         if (picked.Cancelled || picked.Paths.empty()) {
           return EmptySelection("directory");
         }
         return SelectionReply(batch->Selections().CreateDirectory(picked.Paths.front()));
       })},
      {"StartImageBatch",
       Typed<imagebatch::StartImageBatchRequest>(
           [batch](const imagebatch::StartImageBatchRequest& request) -> platform::Reply {
             QV_ASSIGN_OR_RETURN(std::string id, batch->Start(request));
             return base::Json(id);
           })},
      {"GetImageBatchStatus", Typed<std::string>([batch](const std::string& id) -> platform::Reply {
         QV_ASSIGN_OR_RETURN(imagebatch::ImageBatchStatus status, batch->Status(id));
         return imagebatch::ToJson(status);
       })},
      {"CancelImageBatch",
       Typed<std::string>([batch](const std::string& id) { return NullReply(batch->Cancel(id)); })},
  };
  // Stops at the first failure and leaves the earlier bindings in place; run() then destroys the
  // view without entering its loop.
  for (const auto& [name, fn] : functions) {
    if (base::Status st = view.Bind(name, fn); !st.ok()) {
      return base::Error::Wrap(st.error(), "create binding {}: {}", name, st.error());
    }
  }
  return base::Ok();
}

// Creates no window yet; that is left to Start. The configuration and page text are kept as own
// copies, but the services, window system and logger are references and must outlive this object.
ImageBatchWindow::ImageBatchWindow(platform::WindowSystem& windows, config::Config cfg,
                                   std::string html, app::Service& service,
                                   imagebatch::Service& batch, clipboard::Manager& clip,
                                   Popup* popup, base::PrintLogger& logger)
    : windows_(windows),
      cfg_(std::move(cfg)),
      html_(std::move(html)),
      service_(service),
      batch_(batch),
      clip_(clip),
      popup_(popup),
      logger_(logger) {}

// The window's thread uses this object, so destruction has to wait until it has finished.
ImageBatchWindow::~ImageBatchWindow() { Close(); }

base::Status ImageBatchWindow::Start() {
  auto ready = std::make_shared<std::promise<base::Status>>();
  std::future<base::Status> result = ready->get_future();
  {
    std::unique_lock lock(mu_);
    // Set before the task starts, so run() and a later Close both find it. A Close without any
    // Start finds it empty and returns without waiting.
    done_ = std::make_shared<base::Signal>();
  }
  StartTask([this, ready] { run(ready); });
  // Each path through run() sets the promise, on success just before the message loop, so this
  // wait ends on failure too.
  return result.get();
}

// The window's task, on its own thread for its whole life: that thread is the window's UI
// thread, which runs its page functions (the modal pickers among them) and dispatched work.
void ImageBatchWindow::run(const std::shared_ptr<std::promise<base::Status>>& ready) {
  std::shared_ptr<base::Signal> done;
  {
    std::shared_lock lock(mu_);
    done = done_;
  }
  auto created = windows_.CreateWebView(
      WindowOptions("Batch Image Translation", kImageBatchWindowWidth, kImageBatchWindowHeight));
  if (!created.ok()) {
    ready->set_value(base::Error("failed to create image batch WebView2 window"));
    // Each way out of run() closes this signal; one that did not would leave Close waiting
    // forever.
    done->Close();
    return;
  }
  std::shared_ptr<platform::WebView> view = std::move(created).value();
  const platform::WindowHandle hwnd = view->Handle();
  if (hwnd == 0) {
    view->Destroy();
    ready->set_value(base::Error("the image batch WebView2 window did not provide an HWND"));
    done->Close();
    return;
  }
  {
    std::unique_lock lock(mu_);
    w_ = view;
    hwnd_ = hwnd;
    // Closing and publishing the view use the same lock, so a request to close is not lost: either
    // Close finds w_ set, or it came earlier and is noticed here.
    if (closing_) {
      view->Dispatch([view] { view->Terminate(); });
    }
  }
  SetTaskbarIconOrWarn(windows_, hwnd, logger_, "image batch window");

  // The page's close action only hides the window, so the page stays loaded for the next Open.
  base::Status st =
      BindCommon(*view, windows_, {"batch", cfg_, &service_, &clip_, popup_, [this] { Hide(); }});
  if (st.ok()) {
    st = BindImageBatch(*view, windows_, hwnd, &batch_);
  }
  if (st.ok()) {
    st = ApplyWindowChrome(*view, kImageBatchMinWidth, kImageBatchMinHeight, [this] { Hide(); });
  }
  if (st.ok()) {
    // The page loads while the window is hidden; Open is what shows it.
    windows_.ShowWindow(hwnd, platform::ShowCommand::kHide);
    view->LoadHTML(html_);
    // Has to come before Run, which holds this thread until the window terminates, or Start would
    // block all that time.
    ready->set_value(base::Ok());
    view->Run();
  } else {
    ready->set_value(st.error());
  }
  {
    // Cleared before Destroy, so that a later Open reports the window as unavailable and a later
    // Hide does nothing.
    std::unique_lock lock(mu_);
    w_ = nullptr;
    hwnd_ = 0;
  }
  view->Destroy();
  // Comes last and through the local copy, since Close may return at this point and the object may
  // then be destroyed.
  done->Close();
}

base::Status ImageBatchWindow::Open() {
  // Checked first, so an unmet prerequisite is returned as an error and the window stays as it
  // was.
  QV_RETURN_IF_ERROR(batch_.CheckPrerequisites());
  platform::WindowHandle hwnd = 0;
  {
    std::shared_lock lock(mu_);
    hwnd = hwnd_;
  }
  if (hwnd == 0) {
    return base::Error("Batch Images window is unavailable");
  }
  RestoreWindowIfNeeded(windows_, hwnd);
  windows_.ShowWindow(hwnd, platform::ShowCommand::kShow);
  windows_.SetForeground(hwnd, 0);
  return base::Ok();
}

void ImageBatchWindow::Hide() {
  platform::WindowHandle hwnd = 0;
  {
    // The lock covers only the copying of the handle, so it is not held during the call into the
    // window system. A handle of 0, before Start or after the end, makes this do nothing.
    std::shared_lock lock(mu_);
    hwnd = hwnd_;
  }
  if (hwnd != 0) {
    windows_.ShowWindow(hwnd, platform::ShowCommand::kHide);
  }
}

// Must not be called on the window's own thread, which would then wait for itself. A second call,
// such as the destructor's after an explicit Close, finds no view and a signal that is already
// closed.
void ImageBatchWindow::Close() {
  std::shared_ptr<platform::WebView> view;
  std::shared_ptr<base::Signal> done;
  {
    std::unique_lock lock(mu_);
    closing_ = true;
    view = w_;
    done = done_;
  }
  if (view) {
    // Runs on the window's thread; the captured pointer keeps the view alive until then.
    view->Dispatch([view] { view->Terminate(); });
    // A picker holds the window's thread until it answers: it goes with the window.
    windows_.CloseDialogs(view->Handle());
  }
  if (done) {
    // Waits without the lock, because run() needs mu_ to clear its fields before it closes the
    // signal.
    done->Wait();
  }
}

}  // namespace quorvanta::window
