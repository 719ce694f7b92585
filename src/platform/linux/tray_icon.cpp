// The notification area is a StatusNotifierItem host where the session bus has an
// org.kde.StatusNotifierWatcher that reports a registered host (status_notifier.h), and else the
// freedesktop system-tray protocol of X11:
// - The area is the tray host that owns the selection _NET_SYSTEM_TRAY_S<screen>. An icon is
//   an XEmbed client window (a GtkPlug) that asks the host to embed it with the message
//   SYSTEM_TRAY_REQUEST_DOCK.
// - Windows' "TaskbarCreated" (Explorer started again) becomes a host taking the selection: a
//   new owner announces itself with a MANAGER client message on the root window, and the icon
//   is added again (OnAreaRestarted).
// - With no host running, adding the icon succeeds and the icon waits: it is docked as soon as
//   a host announces itself.
// - When the host ends, the X server hands the embedded window back to the root window (hosts
//   keep it in their save-set); the icon's window is then destroyed until a new host comes.
// A watcher with a host that comes later takes the icon over from the tray; when the watcher or
// its last host goes, the icon goes back to the tray. A watcher without a host (one that runs
// outside its desktop, or whose bar has ended) is no host: the icon stays in the tray. With
// neither, the icon waits and reports that no host shows it.
#include "platform/linux/tray_icon.h"

#include <algorithm>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "platform/linux/gtk_thread.h"
#include "platform/linux/pixbuf.h"
#include "platform/linux/status_notifier.h"

// Last: GDK's X11 header brings Xlib, whose macro Status is a name of ours.
#include <gdk/gdkx.h>
#include <gtk/gtk.h>
#include <gtk/gtkx.h>
#undef Status

namespace quorvanta::platform::linux_x11 {
namespace {

// The size an icon is made with until the tray host gives it one.
constexpr int kDefaultIconSize = 24;
constexpr long kSystemTrayRequestDock = 0;
// The sizes of the pictures a StatusNotifierItem host chooses from.
constexpr int kItemSizes[] = {16, 22, 24, 32, 48};

class GtkTrayIcon final : public TrayIcon {
 public:
  explicit GtkTrayIcon(TrayIconOptions options) : options_(std::move(options)) {}

  GtkTrayIcon(const GtkTrayIcon&) = delete;
  GtkTrayIcon& operator=(const GtkTrayIcon&) = delete;

  ~GtkTrayIcon() override {
    Delete();
    if (trayOwner_ != nullptr) {
      g_signal_handlers_disconnect_by_data(trayOwner_, this);
    }
    if (menu_ != nullptr) {
      gtk_widget_destroy(menu_);
    }
    if (root_ != nullptr) {
      gdk_window_remove_filter(root_, rootFilter, this);
    }
    if (pixbuf_ != nullptr) {
      g_object_unref(pixbuf_);
    }
  }

  base::Status Init() {
    QV_RETURN_IF_ERROR(choosePicture(kDefaultIconSize, kDefaultIconSize));
    GdkDisplay* display = gdk_display_get_default();
    GdkScreen* screen = gdk_display_get_default_screen(display);
    const std::string selection =
        "_NET_SYSTEM_TRAY_S" + std::to_string(gdk_x11_screen_get_screen_number(screen));
    selection_ = gdk_x11_get_xatom_by_name_for_display(display, selection.c_str());
    manager_ = gdk_x11_get_xatom_by_name_for_display(display, "MANAGER");
    opcode_ = gdk_x11_get_xatom_by_name_for_display(display, "_NET_SYSTEM_TRAY_OPCODE");
    // A new host announces itself to the clients that listen on the root window.
    root_ = gdk_screen_get_root_window(screen);
    gdk_window_set_events(
        root_, static_cast<GdkEventMask>(gdk_window_get_events(root_) | GDK_STRUCTURE_MASK));
    gdk_window_add_filter(root_, rootFilter, this);
    // The selection's owner changes when a tray host comes or goes.
    trayOwner_ = gtk_clipboard_get_for_display(display, gdk_atom_intern(selection.c_str(), FALSE));
    g_signal_connect_swapped(trayOwner_, "owner-change",
                             G_CALLBACK(+[](GtkTrayIcon* self) { self->update(); }), this);
    return base::Ok();
  }

  base::Status Add() override {
    destroyPlug();
    added_ = true;
    if (!item_) {
      item_ = StatusNotifierItem::Connect(itemOptions());
    }
    update();
    return base::Ok();
  }

  void Delete() override {
    added_ = false;
    item_.reset();
    destroyPlug();
  }

  // The icon's window for the X11 tray, docked when a tray host runs.
  void makePlug() {
    plug_ = gtk_plug_new(0);
    gtk_window_set_title(GTK_WINDOW(plug_), options_.Title.c_str());
    gtk_widget_set_tooltip_text(plug_, options_.Tooltip.c_str());
    GtkWidget* area = gtk_drawing_area_new();
    gtk_widget_set_size_request(area, kDefaultIconSize, kDefaultIconSize);
    gtk_widget_add_events(area, GDK_BUTTON_PRESS_MASK | GDK_BUTTON_RELEASE_MASK);
    g_signal_connect(area, "draw", G_CALLBACK(onDraw), this);
    g_signal_connect(area, "button-press-event", G_CALLBACK(onButtonPress), this);
    g_signal_connect(area, "button-release-event", G_CALLBACK(onButtonRelease), this);
    gtk_container_add(GTK_CONTAINER(plug_), area);
    g_signal_connect(plug_, "delete-event", G_CALLBACK(onHostGone), this);
    g_signal_connect(plug_, "destroy", G_CALLBACK(onDestroyed), this);
    // Shown before it is docked: an unembedded plug only marks itself mapped for the host.
    gtk_widget_show_all(plug_);
    dock();
  }

  void destroyPlug() {
    if (plug_ != nullptr) {
      gtk_widget_destroy(plug_);  // the host drops a window that is gone
      gdk_display_flush(gdk_display_get_default());
    }
  }

  void ShowMenu(const std::vector<TrayMenuItem>& items, int defaultID,
                std::function<void(int)> chosen) override {
    if (menu_ != nullptr) {
      gtk_widget_destroy(menu_);
    }
    chosen_ = std::move(chosen);
    menu_ = gtk_menu_new();
    for (const TrayMenuItem& item : items) {
      GtkWidget* entry = gtk_menu_item_new_with_label(item.Label.c_str());
      if (item.ID == defaultID) {
        gchar* escaped = g_markup_escape_text(item.Label.c_str(), -1);
        const std::string markup = std::string("<b>") + escaped + "</b>";
        g_free(escaped);
        gtk_label_set_markup(GTK_LABEL(gtk_bin_get_child(GTK_BIN(entry))), markup.c_str());
      }
      g_object_set_data(G_OBJECT(entry), "qv-item-id", GINT_TO_POINTER(item.ID));
      g_signal_connect(entry, "activate", G_CALLBACK(onItemActivated), this);
      gtk_menu_shell_append(GTK_MENU_SHELL(menu_), entry);
    }
    gtk_widget_show_all(menu_);
    popUp(GTK_MENU(menu_));
  }

 private:
  // Shows the icon as a StatusNotifierItem while a watcher's host has it, else in the X11 tray, and
  // reports whether a host is there to show it.
  void update() {
    const bool item = item_ && item_->Shown();
    if (item) {
      destroyPlug();
    } else if (added_ && plug_ == nullptr) {
      makePlug();
    }
    Display* xdisplay = gdk_x11_display_get_xdisplay(gdk_display_get_default());
    const bool present = item || XGetSelectionOwner(xdisplay, selection_) != None;
    if (added_ && present != hostPresent_) {
      hostPresent_ = present;
      if (options_.OnHostChanged) {
        options_.OnHostChanged(present);
      }
    }
  }

  StatusNotifierItem::Options itemOptions() {
    StatusNotifierItem::Options item;
    item.Title = options_.Title;
    item.Tooltip = options_.Tooltip;
    for (int size : kItemSizes) {
      base::Result<imaging::RGBAImage> picture = options_.Image(size, size);
      if (picture.ok() && !picture->Empty()) {
        item.Pictures.push_back(std::move(picture).value());
      }
    }
    item.Menu = options_.Menu;
    item.OnActivate = [this] { options_.OnEvent(TrayIconEvent::kActivate); };
    item.OnContextMenu = [this](int x, int y) {
      menuAt_ = GdkPoint{x, y};
      options_.OnEvent(TrayIconEvent::kContextMenu);
      menuAt_.reset();
    };
    item.OnMenuItem = [this](int id) {
      if (options_.OnMenuItem) {
        options_.OnMenuItem(id);
      }
    };
    item.OnShownChanged = [this] { update(); };
    return item;
  }

  // Pops the menu up at the pointer of the click that asked for it. A host's request over the
  // bus comes with no event of the program's own but with the place for the menu: the menu is
  // popped up there with an event made for it, as a menu takes its pointer grab for an event.
  void popUp(GtkMenu* menu) {
    GdkEvent* current = gtk_get_current_event();
    if (current != nullptr && !menuAt_) {
      gtk_menu_popup_at_pointer(menu, current);
      gdk_event_free(current);
      return;
    }
    if (current != nullptr) {
      gdk_event_free(current);
    }
    GdkDisplay* display = gdk_display_get_default();
    GdkDevice* pointer = gdk_seat_get_pointer(gdk_display_get_default_seat(display));
    GdkPoint at{};
    if (menuAt_) {
      at = *menuAt_;
    } else {
      gdk_device_get_position(pointer, nullptr, &at.x, &at.y);
    }
    GdkEvent* trigger = gdk_event_new(GDK_BUTTON_RELEASE);
    trigger->button.window = GDK_WINDOW(g_object_ref(root_));
    trigger->button.send_event = TRUE;
    trigger->button.time = GDK_CURRENT_TIME;
    trigger->button.x = at.x;
    trigger->button.y = at.y;
    trigger->button.x_root = at.x;
    trigger->button.y_root = at.y;
    trigger->button.button = GDK_BUTTON_SECONDARY;
    gdk_event_set_device(trigger, pointer);
    const GdkRectangle place{at.x, at.y, 1, 1};
    gtk_menu_popup_at_rect(menu, root_, &place, GDK_GRAVITY_NORTH_WEST, GDK_GRAVITY_NORTH_WEST,
                           trigger);
    gdk_event_free(trigger);
  }

  // Asks the host that owns the selection to embed the icon's window. Without a host, or when
  // it went away meanwhile, the icon waits for the next host's announcement.
  void dock() const {
    GdkDisplay* display = gdk_display_get_default();
    Display* xdisplay = gdk_x11_display_get_xdisplay(display);
    const Window host = XGetSelectionOwner(xdisplay, selection_);
    if (host == None) {
      return;
    }
    XEvent event{};
    event.xclient.type = ClientMessage;
    event.xclient.window = host;
    event.xclient.message_type = opcode_;
    event.xclient.format = 32;
    event.xclient.data.l[0] = CurrentTime;
    event.xclient.data.l[1] = kSystemTrayRequestDock;
    event.xclient.data.l[2] = static_cast<long>(gtk_plug_get_id(GTK_PLUG(plug_)));
    gdk_x11_display_error_trap_push(display);
    XSendEvent(xdisplay, host, False, NoEventMask, &event);
    // A host that went away meanwhile is no error: its successor announces itself.
    const int error = gdk_x11_display_error_trap_pop(display);
    static_cast<void>(error);
  }

  // Chooses the picture for an icon of this size; fails when there is none.
  base::Status choosePicture(int width, int height) {
    QV_ASSIGN_OR_RETURN(imaging::RGBAImage picture, options_.Image(width, height));
    if (picture.Empty()) {
      return base::Error("tray icon picture is empty");
    }
    GdkPixbuf* frame = PixbufOf(picture);
    GdkPixbuf* shown = frame;
    if (picture.Width() != width || picture.Height() != height) {
      shown = gdk_pixbuf_scale_simple(frame, width, height, GDK_INTERP_BILINEAR);
      g_object_unref(frame);
    }
    if (pixbuf_ != nullptr) {
      g_object_unref(pixbuf_);
    }
    pixbuf_ = shown;
    width_ = width;
    height_ = height;
    return base::Ok();
  }

  static gboolean onDraw(GtkWidget* widget, cairo_t* cr, gpointer data) {
    auto* self = static_cast<GtkTrayIcon*>(data);
    const int width = gtk_widget_get_allocated_width(widget);
    const int height = gtk_widget_get_allocated_height(widget);
    // The icon is the largest square in the space the host gives (hosts need not give a
    // square); an icon without a picture for a new size keeps the old one.
    const int size = std::min(width, height);
    if (size != self->width_ && size > 0) {
      (void)self->choosePicture(size, size);
    }
    const int x = (width - gdk_pixbuf_get_width(self->pixbuf_)) / 2;
    const int y = (height - gdk_pixbuf_get_height(self->pixbuf_)) / 2;
    gdk_cairo_set_source_pixbuf(cr, self->pixbuf_, x, y);
    cairo_paint(cr);
    return TRUE;
  }

  static gboolean onButtonPress(GtkWidget* /*widget*/, GdkEventButton* event, gpointer data) {
    auto* self = static_cast<GtkTrayIcon*>(data);
    if (event->type == GDK_2BUTTON_PRESS && event->button == GDK_BUTTON_PRIMARY) {
      self->options_.OnEvent(TrayIconEvent::kDoubleClick);
    }
    return TRUE;
  }

  static gboolean onButtonRelease(GtkWidget* /*widget*/, GdkEventButton* event, gpointer data) {
    auto* self = static_cast<GtkTrayIcon*>(data);
    if (event->button == GDK_BUTTON_SECONDARY) {
      self->options_.OnEvent(TrayIconEvent::kContextMenu);
    }
    return TRUE;
  }

  static void onItemActivated(GtkMenuItem* item, gpointer data) {
    auto* self = static_cast<GtkTrayIcon*>(data);
    const int id = GPOINTER_TO_INT(g_object_get_data(G_OBJECT(item), "qv-item-id"));
    if (self->chosen_) {
      self->chosen_(id);
    }
  }

  // A plug hands itself a delete request when it is put back on the root window: its host
  // has ended.
  static gboolean onHostGone(GtkWidget* widget, GdkEvent* /*event*/, gpointer /*data*/) {
    gtk_widget_destroy(widget);
    return TRUE;
  }

  static void onDestroyed(GtkWidget* widget, gpointer data) {
    auto* self = static_cast<GtkTrayIcon*>(data);
    if (self->plug_ == widget) {
      self->plug_ = nullptr;
    }
  }

  static GdkFilterReturn rootFilter(GdkXEvent* xevent, GdkEvent* /*event*/, gpointer data) {
    auto* self = static_cast<GtkTrayIcon*>(data);
    const auto* event = static_cast<const XEvent*>(xevent);
    if (event->type == ClientMessage && event->xclient.message_type == self->manager_ &&
        static_cast<Atom>(event->xclient.data.l[1]) == self->selection_) {
      self->options_.OnAreaRestarted();
    }
    return GDK_FILTER_CONTINUE;
  }

  TrayIconOptions options_;
  bool added_ = false;
  std::optional<bool> hostPresent_;  // none until the first answer after Add
  std::unique_ptr<StatusNotifierItem> item_;
  GtkClipboard* trayOwner_ = nullptr;
  Atom selection_ = None;
  Atom manager_ = None;
  Atom opcode_ = None;
  GdkWindow* root_ = nullptr;
  GtkWidget* plug_ = nullptr;
  GtkWidget* menu_ = nullptr;
  std::function<void(int)> chosen_;
  // Where a host asked for the menu, while its request is handled.
  std::optional<GdkPoint> menuAt_;
  GdkPixbuf* pixbuf_ = nullptr;  // the picture at the size shown
  int width_ = 0;
  int height_ = 0;
};

class GtkTrayIconSystem final : public TrayIconSystem {
 public:
  base::Status StartUI() override { return GtkThread::Start(); }
  bool PostUI(std::function<void()> work) override { return GtkThread::Post(std::move(work)); }
  base::Result<std::unique_ptr<TrayIcon>> CreateIcon(TrayIconOptions options) override {
    auto icon = std::make_unique<GtkTrayIcon>(std::move(options));
    QV_RETURN_IF_ERROR(icon->Init());
    return std::unique_ptr<TrayIcon>(std::move(icon));
  }
};

}  // namespace

TrayIconSystem& GtkTrayIcons() {
  static auto* system = new GtkTrayIconSystem();  // used until the process ends
  return *system;
}

}  // namespace quorvanta::platform::linux_x11
