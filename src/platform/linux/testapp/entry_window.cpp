// A small GTK window with one text entry, used by the desktop tests as the application whose
// selection is copied and replaced. It starts with its text (the first argument) selected, selects
// all of it again whenever the window becomes active (another window's selection takes it away),
// and writes "READY <window id>" once it is shown and "TEXT <text>" whenever the text changes.
#include <gdk/gdkx.h>
#include <gtk/gtk.h>

#include <cstdio>

namespace {

void Report(GtkEditable* editable, gpointer /*unused*/) {
  std::printf("TEXT %s\n", gtk_entry_get_text(GTK_ENTRY(editable)));
  std::fflush(stdout);
}

gboolean Shown(GtkWidget* window, GdkEvent* /*event*/, gpointer entry) {
  gtk_widget_grab_focus(GTK_WIDGET(entry));
  gtk_editable_select_region(GTK_EDITABLE(entry), 0, -1);
  std::printf("READY %lu\n",
              static_cast<unsigned long>(GDK_WINDOW_XID(gtk_widget_get_window(window))));
  std::fflush(stdout);
  return FALSE;
}

gboolean SelectAll(gpointer entry) {
  gtk_editable_select_region(GTK_EDITABLE(entry), 0, -1);
  return G_SOURCE_REMOVE;
}

gboolean Activated(GtkWidget* /*window*/, GdkEvent* /*event*/, gpointer entry) {
  g_idle_add(SelectAll, entry);
  return FALSE;
}

}  // namespace

int main(int argc, char** argv) {
  gtk_init(&argc, &argv);
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(window), "entry");
  gtk_window_set_default_size(GTK_WINDOW(window), 400, 60);
  GtkWidget* entry = gtk_entry_new();
  gtk_entry_set_text(GTK_ENTRY(entry), argc > 1 ? argv[1] : "");
  gtk_container_add(GTK_CONTAINER(window), entry);
  g_signal_connect(entry, "changed", G_CALLBACK(Report), nullptr);
  g_signal_connect(window, "map-event", G_CALLBACK(Shown), entry);
  g_signal_connect(window, "focus-in-event", G_CALLBACK(Activated), entry);
  g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
  gtk_widget_show_all(window);
  gtk_main();
  return 0;
}
