// A small GTK window that offers one file for dragging, as a file manager does: a drag started in
// it with the first mouse button carries the file's URI as "text/uri-list". It writes
// "READY <window id>" once it is shown and "DROPPED" when a drag ends.
#include <gdk/gdkx.h>
#include <gtk/gtk.h>

#include <cstdio>

namespace {

void DataGet(GtkWidget* /*widget*/, GdkDragContext* /*context*/, GtkSelectionData* data,
             guint /*info*/, guint /*time*/, gpointer uri) {
  gchar* uris[] = {static_cast<gchar*>(uri), nullptr};
  gtk_selection_data_set_uris(data, uris);
}

void Ended(GtkWidget* /*widget*/, GdkDragContext* /*context*/, gpointer /*unused*/) {
  std::printf("DROPPED\n");
  std::fflush(stdout);
}

gboolean Shown(GtkWidget* window, GdkEvent* /*event*/, gpointer /*unused*/) {
  std::printf("READY %lu\n",
              static_cast<unsigned long>(GDK_WINDOW_XID(gtk_widget_get_window(window))));
  std::fflush(stdout);
  return FALSE;
}

}  // namespace

int main(int argc, char** argv) {
  gtk_init(&argc, &argv);
  if (argc < 2) {
    std::fprintf(stderr, "usage: qv_file_drag FILE\n");
    return 2;
  }
  gchar* uri = g_filename_to_uri(argv[1], nullptr, nullptr);
  if (uri == nullptr) {
    std::fprintf(stderr, "not an absolute path: %s\n", argv[1]);
    return 2;
  }
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(window), "file");
  gtk_window_set_default_size(GTK_WINDOW(window), 160, 80);
  GtkWidget* box = gtk_event_box_new();
  gtk_container_add(GTK_CONTAINER(box), gtk_label_new(argv[1]));
  gtk_container_add(GTK_CONTAINER(window), box);
  GtkTargetEntry target = {const_cast<gchar*>("text/uri-list"), 0, 0};
  gtk_drag_source_set(box, GDK_BUTTON1_MASK, &target, 1, GDK_ACTION_COPY);
  g_signal_connect(box, "drag-data-get", G_CALLBACK(DataGet), uri);
  g_signal_connect(box, "drag-end", G_CALLBACK(Ended), nullptr);
  g_signal_connect(window, "map-event", G_CALLBACK(Shown), nullptr);
  g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
  gtk_widget_show_all(window);
  gtk_main();
  g_free(uri);
  return 0;
}
