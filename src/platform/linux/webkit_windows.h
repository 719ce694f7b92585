// Web-view windows on GTK 3 and WebKitGTK 4.1, all of whose objects live on the one GTK thread.
//
// How the guarantees of the program's windows hold on one GTK thread (each window of the
// program had a UI thread of its own):
// - A web view's UI thread is the thread that created it (the window's task). Its loop
//   (ViewLoop) runs there the dispatched work and the page's calls, so calls into one window run
//   one at a time in the order the page made them, and a slow bound function holds up only its
//   own window: the GTK thread only hands a call over and later sends the reply back.
// - Scripts evaluated for one window are posted to the GTK thread in the order its UI thread
//   evaluates them, and the GTK thread runs posted work in order, so its events arrive in the
//   order pushed.
// - Window calls from other threads (show, hide, place, raise, pushed events) are posted to the
//   GTK thread and never wait for it; the cursor and the work areas are read without it.
// - Work dispatched before a window's loop starts waits in its queue; work dispatched after the
//   loop ended is dropped, and a page call that can no longer be answered is rejected.
//
// The pages are held to the built-in document: the bridge is injected into the top frame only
// and answers only calls that carry the document's own key, every navigation away from the
// document (links, location, form posts, dropped files, window.open, frames of another address)
// is refused, and clipboard reading is granted to that document alone: a picture on the clipboard
// reaches its paste events as a File, which WebKitGTK itself does not give, and no other frame
// can ask for it.
//
// All views share one web context without storage on disk (the pages keep nothing), and every
// view is made related to a living one so that they share one web process; each keeps a user
// content manager of its own, so one window's functions never answer another window's page.
#pragma once

#include <memory>

#include "base/result.h"
#include "platform/webview.h"

namespace quorvanta::platform::linux_x11 {

// Chooses how the web processes draw; called while the process has one thread, before GTK
// starts. They draw into shared memory that the UI process shows rather than into GPU buffers
// handed over as DMA-BUF: the pages are forms and text, and drawn this way the web process of
// the program's windows needs about 100 MiB less. A choice the user made in the environment
// (WEBKIT_DISABLE_DMABUF_RENDERER) is kept.
void PrepareWebProcesses();

class WebKitWindowSystem : public WindowSystem {
 public:
  // Starts the GTK thread when it does not run.
  static base::Result<std::unique_ptr<WebKitWindowSystem>> Open();
};

}  // namespace quorvanta::platform::linux_x11
