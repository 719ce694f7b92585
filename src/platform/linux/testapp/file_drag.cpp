// A small GTK window that offers something for dragging, as another program of the desktop
// does: "qv_file_drag FILE..." offers the files' URIs as "text/uri-list" (as a file manager
// does), "qv_file_drag --text TEXT" offers the text as "text/plain" (as an editor does). Among
// the files, an argument that is not an absolute path is a URI, offered as it is (another host's
// file, a web address, as a browser offers a link). A drag
// starts with the first mouse button. It writes "READY <window id>" once it is shown and
// "DROPPED" when a drag ends.
#include <gdk/gdkx.h>
#include <gtk/gtk.h>

#include <cstdio>
#include <cstring>

namespace {

struct Offer {
  gchar** uris = nullptr;  // NULL-terminated
  const char* text = nullptr;
};

void DataGet(GtkWidget* /*widget*/, GdkDragContext* /*context*/, GtkSelectionData* data,
             guint /*info*/, guint /*time*/, gpointer p) {
  const auto* offer = static_cast<const Offer*>(p);
  if (offer->text != nullptr) {
    gtk_selection_data_set_text(data, offer->text, -1);
  } else {
    gtk_selection_data_set_uris(data, offer->uris);
  }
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
  if (argc < 2 || (std::strcmp(argv[1], "--text") == 0 && argc != 3)) {
    std::fprintf(stderr, "usage: qv_file_drag FILE|URI... | qv_file_drag --text TEXT\n");
    return 2;
  }
  Offer offer;
  const bool text = std::strcmp(argv[1], "--text") == 0;
  if (text) {
    offer.text = argv[2];
  } else {
    offer.uris = g_new0(gchar*, argc);
    for (int i = 1; i < argc; ++i) {
      offer.uris[i - 1] =
          argv[i][0] == '/' ? g_filename_to_uri(argv[i], nullptr, nullptr) : g_strdup(argv[i]);
      if (offer.uris[i - 1] == nullptr) {
        std::fprintf(stderr, "not a file name: %s\n", argv[i]);
        return 2;
      }
    }
  }
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(window), "drag source");
  gtk_window_set_default_size(GTK_WINDOW(window), 160, 80);
  GtkWidget* box = gtk_event_box_new();
  gtk_container_add(GTK_CONTAINER(box), gtk_label_new(text ? "text" : "files"));
  gtk_container_add(GTK_CONTAINER(window), box);
  GtkTargetEntry target = {const_cast<gchar*>(text ? "text/plain" : "text/uri-list"), 0, 0};
  gtk_drag_source_set(box, GDK_BUTTON1_MASK, &target, 1, GDK_ACTION_COPY);
  if (text) {
    gtk_drag_source_add_text_targets(box);
  }
  g_signal_connect(box, "drag-data-get", G_CALLBACK(DataGet), &offer);
  g_signal_connect(box, "drag-end", G_CALLBACK(Ended), nullptr);
  g_signal_connect(window, "map-event", G_CALLBACK(Shown), nullptr);
  g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
  gtk_widget_show_all(window);
  gtk_main();
  g_strfreev(offer.uris);
  return 0;
}
