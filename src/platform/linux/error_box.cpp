/*
 * Puts a modal error dialog on the GTK thread and blocks the calling thread until it is gone. The
 * caller starts that thread, posts a task that builds the dialog, then waits on a future that the
 * dialog's destroy handler fulfils. Calling it from the GTK thread itself would deadlock, since
 * the wait would stall the loop that handles the click.
 */
#include "platform/linux/error_box.h"

#include <gtk/gtk.h>

#include <future>
#include <string>

#include "platform/linux/gtk_thread.h"

namespace quorvanta::platform::linux_x11 {

base::Status ShowErrorBox(std::string_view caption, std::string_view text) {
  QV_RETURN_IF_ERROR(GtkThread::Start());
  const std::string title(caption);
  const std::string message(text.find('\0') == std::string_view::npos ? text : "");
  auto dismissed = std::make_shared<std::promise<void>>();
  std::future<void> done = dismissed->get_future();
  const bool posted = GtkThread::Post([title, message, dismissed] {
    // The "%s" keeps percent signs in the message from being read as format directives.
    GtkWidget* dialog = gtk_message_dialog_new(nullptr, GTK_DIALOG_MODAL, GTK_MESSAGE_ERROR,
                                               GTK_BUTTONS_OK, "%s", message.c_str());
    gtk_window_set_title(GTK_WINDOW(dialog), title.c_str());
    gtk_window_set_keep_above(GTK_WINDOW(dialog), TRUE);
    // The promise travels with the dialog and is kept once, whichever way the box goes.
    auto* keep = new std::shared_ptr<std::promise<void>>(dismissed);
    // Any response only destroys the dialog; the destroy handler below then releases the waiting
    // caller.
    g_signal_connect(dialog, "response",
                     G_CALLBACK(+[](GtkDialog* self, gint /*response*/, gpointer /*data*/) {
                       gtk_widget_destroy(GTK_WIDGET(self));
                     }),
                     nullptr);
    g_signal_connect_data(
        dialog, "destroy", G_CALLBACK(+[](GtkWidget* /*self*/, gpointer data) {
          (*static_cast<std::shared_ptr<std::promise<void>>*>(data))->set_value();
        }),
        keep,
        +[](gpointer data, GClosure* /*closure*/) {
          // Runs when GLib drops the closure, so the heap-held reference outlives the handler that
          // uses it.
          delete static_cast<std::shared_ptr<std::promise<void>>*>(data);
        },
        static_cast<GConnectFlags>(0));
    gtk_widget_show_all(dialog);
    gtk_window_present(GTK_WINDOW(dialog));
  });
  // Must come before the wait: with no task queued, no dialog would ever fulfil the promise.
  if (!posted) {
    return base::Error::Format("GTK thread is not running");
  }
  done.wait();
  return base::Ok();
}

}  // namespace quorvanta::platform::linux_x11
