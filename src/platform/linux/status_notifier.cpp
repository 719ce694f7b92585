#include "platform/linux/status_notifier.h"

#include <gio/gio.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace quorvanta::platform::linux_x11 {
namespace {

constexpr const char* kWatcherName = "org.kde.StatusNotifierWatcher";
constexpr const char* kWatcherPath = "/StatusNotifierWatcher";
constexpr const char* kItemInterface = "org.kde.StatusNotifierItem";
constexpr const char* kItemPath = "/StatusNotifierItem";
constexpr const char* kMenuInterface = "com.canonical.dbusmenu";
constexpr const char* kMenuPath = "/MenuBar";
// Generous: a watcher on a loaded machine answers late, and only start-up waits for it.
constexpr int kCallTimeoutMs = 10000;
// The menu never changes, so its layout keeps its first revision.
constexpr guint32 kMenuRevision = 1;
constexpr guint32 kDbusNameDoNotQueue = 4;
// A watcher that has just come may not serve its object yet.
constexpr int kRegisterAttempts = 60;
constexpr guint kRegisterRetryMs = 500;
constexpr guint32 kDbusNamePrimaryOwner = 1;
// A watcher may drop a host that left the bus only after it answered a read that the host's
// departure set off; the host's presence is read once more this long after each change.
constexpr guint kHostRecheckMs = 1000;
// Every name that leaves the bus: a watcher may drop a host that goes without saying so.
constexpr const char* kNameGoneRule =
    "type='signal',sender='org.freedesktop.DBus',interface='org.freedesktop.DBus',"
    "member='NameOwnerChanged',arg2=''";

constexpr const char* kIntrospection = R"xml(<node>
  <interface name="org.kde.StatusNotifierItem">
    <property name="Category" type="s" access="read"/>
    <property name="Id" type="s" access="read"/>
    <property name="Title" type="s" access="read"/>
    <property name="Status" type="s" access="read"/>
    <property name="WindowId" type="i" access="read"/>
    <property name="IconName" type="s" access="read"/>
    <property name="IconPixmap" type="a(iiay)" access="read"/>
    <property name="OverlayIconName" type="s" access="read"/>
    <property name="OverlayIconPixmap" type="a(iiay)" access="read"/>
    <property name="AttentionIconName" type="s" access="read"/>
    <property name="AttentionIconPixmap" type="a(iiay)" access="read"/>
    <property name="AttentionMovieName" type="s" access="read"/>
    <property name="ToolTip" type="(sa(iiay)ss)" access="read"/>
    <property name="ItemIsMenu" type="b" access="read"/>
    <property name="Menu" type="o" access="read"/>
    <method name="ContextMenu">
      <arg name="x" type="i" direction="in"/>
      <arg name="y" type="i" direction="in"/>
    </method>
    <method name="Activate">
      <arg name="x" type="i" direction="in"/>
      <arg name="y" type="i" direction="in"/>
    </method>
    <method name="SecondaryActivate">
      <arg name="x" type="i" direction="in"/>
      <arg name="y" type="i" direction="in"/>
    </method>
    <method name="Scroll">
      <arg name="delta" type="i" direction="in"/>
      <arg name="orientation" type="s" direction="in"/>
    </method>
    <signal name="NewTitle"/>
    <signal name="NewIcon"/>
    <signal name="NewAttentionIcon"/>
    <signal name="NewOverlayIcon"/>
    <signal name="NewToolTip"/>
    <signal name="NewStatus">
      <arg name="status" type="s"/>
    </signal>
  </interface>
  <interface name="com.canonical.dbusmenu">
    <property name="Version" type="u" access="read"/>
    <property name="TextDirection" type="s" access="read"/>
    <property name="Status" type="s" access="read"/>
    <property name="IconThemePath" type="as" access="read"/>
    <method name="GetLayout">
      <arg name="parentId" type="i" direction="in"/>
      <arg name="recursionDepth" type="i" direction="in"/>
      <arg name="propertyNames" type="as" direction="in"/>
      <arg name="revision" type="u" direction="out"/>
      <arg name="layout" type="(ia{sv}av)" direction="out"/>
    </method>
    <method name="GetGroupProperties">
      <arg name="ids" type="ai" direction="in"/>
      <arg name="propertyNames" type="as" direction="in"/>
      <arg name="properties" type="a(ia{sv})" direction="out"/>
    </method>
    <method name="GetProperty">
      <arg name="id" type="i" direction="in"/>
      <arg name="name" type="s" direction="in"/>
      <arg name="value" type="v" direction="out"/>
    </method>
    <method name="Event">
      <arg name="id" type="i" direction="in"/>
      <arg name="eventId" type="s" direction="in"/>
      <arg name="data" type="v" direction="in"/>
      <arg name="timestamp" type="u" direction="in"/>
    </method>
    <method name="EventGroup">
      <arg name="events" type="a(isvu)" direction="in"/>
      <arg name="idErrors" type="ai" direction="out"/>
    </method>
    <method name="AboutToShow">
      <arg name="id" type="i" direction="in"/>
      <arg name="needUpdate" type="b" direction="out"/>
    </method>
    <method name="AboutToShowGroup">
      <arg name="ids" type="ai" direction="in"/>
      <arg name="updatesNeeded" type="ai" direction="out"/>
      <arg name="idErrors" type="ai" direction="out"/>
    </method>
    <signal name="ItemsPropertiesUpdated">
      <arg name="updatedProps" type="a(ia{sv})"/>
      <arg name="removedProps" type="a(ias)"/>
    </signal>
    <signal name="LayoutUpdated">
      <arg name="revision" type="u"/>
      <arg name="parent" type="i"/>
    </signal>
    <signal name="ItemActivationRequested">
      <arg name="id" type="i"/>
      <arg name="timestamp" type="u"/>
    </signal>
  </interface>
</node>)xml";

GDBusNodeInfo* introspection() {
  static GDBusNodeInfo* info = g_dbus_node_info_new_for_xml(kIntrospection, nullptr);
  return info;
}

// The icon's pictures as the item's pixmaps: ARGB32 pixels in network byte order.
GVariant* pixmaps(const std::vector<imaging::RGBAImage>& pictures) {
  GVariantBuilder all;
  g_variant_builder_init(&all, G_VARIANT_TYPE("a(iiay)"));
  for (const imaging::RGBAImage& picture : pictures) {
    std::vector<uint8_t> argb;
    argb.reserve(static_cast<size_t>(picture.Width()) * picture.Height() * 4);
    for (int y = 0; y < picture.Height(); ++y) {
      for (int x = 0; x < picture.Width(); ++x) {
        const uint8_t* p = picture.At(x, y);
        argb.insert(argb.end(), {p[3], p[0], p[1], p[2]});
      }
    }
    g_variant_builder_add(
        &all, "(ii@ay)", picture.Width(), picture.Height(),
        g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, argb.data(), argb.size(), 1));
  }
  return g_variant_builder_end(&all);
}

class Item final : public StatusNotifierItem {
 public:
  Item(Options options, GDBusConnection* bus)
      : options_(std::move(options)), bus_(bus), cancel_(g_cancellable_new()) {}
  Item(const Item&) = delete;
  Item& operator=(const Item&) = delete;

  ~Item() override {
    if (watch_ != 0) {
      g_bus_unwatch_name(watch_);
    }
    if (retry_ != 0) {
      g_source_remove(retry_);
    }
    if (recheck_ != 0) {
      g_source_remove(recheck_);
    }
    for (guint subscription : subscriptions_) {
      g_dbus_connection_signal_unsubscribe(bus_, subscription);
    }
    g_cancellable_cancel(cancel_);
    g_object_unref(cancel_);
    for (guint object : objects_) {
      g_dbus_connection_unregister_object(bus_, object);
    }
    // The item's name goes with the connection, and the watcher drops the item. Closing does not
    // send what is still queued: the answer to the menu click that quit the program went
    // unsent, and the host that clicked was told the item had left without replying.
    g_dbus_connection_flush_sync(bus_, nullptr, nullptr);
    g_dbus_connection_close_sync(bus_, nullptr, nullptr);
    g_object_unref(bus_);
  }

  // A watcher without a host draws nothing: the item is shown only while its watcher reports a
  // host.
  [[nodiscard]] bool Shown() const override { return !registeredWith_.empty() && hostSeen_; }

  // Exports the item and its menu under a name of their own and registers them with the
  // watcher that runs now; then follows the watcher and its hosts as they come and go.
  bool Init() {
    static const GDBusInterfaceVTable vtable = {onMethod, onGetProperty, nullptr, {}};
    for (const auto& [path, interface] :
         {std::pair{kItemPath, kItemInterface}, std::pair{kMenuPath, kMenuInterface}}) {
      GDBusInterfaceInfo* info = g_dbus_node_info_lookup_interface(introspection(), interface);
      const guint object =
          g_dbus_connection_register_object(bus_, path, info, &vtable, this, nullptr, nullptr);
      if (object == 0) {
        return false;
      }
      objects_.push_back(object);
    }
    static int items = 0;
    name_ =
        "org.kde.StatusNotifierItem-" + std::to_string(getpid()) + "-" + std::to_string(++items);
    GVariant* owned =
        callBus("RequestName", g_variant_new("(su)", name_.c_str(), kDbusNameDoNotQueue),
                G_VARIANT_TYPE("(u)"));
    if (owned == nullptr) {
      return false;
    }
    guint32 reply = 0;
    g_variant_get(owned, "(u)", &reply);
    g_variant_unref(owned);
    if (reply != kDbusNamePrimaryOwner) {
      return false;
    }
    if (!followHosts()) {
      return false;
    }
    // The watcher of this moment, so that start-up knows at once whether the icon is shown.
    if (GVariant* owner =
            callBus("GetNameOwner", g_variant_new("(s)", kWatcherName), G_VARIANT_TYPE("(s)"))) {
      const gchar* unique = nullptr;
      g_variant_get(owner, "(&s)", &unique);
      watcher_ = unique;
      g_variant_unref(owner);
      GVariant* registered = g_dbus_connection_call_sync(
          bus_, watcher_.c_str(), kWatcherPath, kWatcherName, "RegisterStatusNotifierItem",
          g_variant_new("(s)", name_.c_str()), nullptr, G_DBUS_CALL_FLAGS_NO_AUTO_START,
          kCallTimeoutMs, nullptr, nullptr);
      if (registered != nullptr) {
        g_variant_unref(registered);
        registeredWith_ = watcher_;
        hostSeen_ = readHostSync();
      }
    }
    watch_ = g_bus_watch_name_on_connection(bus_, kWatcherName, G_BUS_NAME_WATCHER_FLAGS_NONE,
                                            onWatcherAppeared, onWatcherVanished, this, nullptr);
    return true;
  }

 private:
  GVariant* callBus(const char* method, GVariant* args, const GVariantType* reply) {
    return g_dbus_connection_call_sync(bus_, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                       "org.freedesktop.DBus", method, args, reply,
                                       G_DBUS_CALL_FLAGS_NONE, kCallTimeoutMs, nullptr, nullptr);
  }

  // A watcher came (or another took over): the item registers with it.
  static void onWatcherAppeared(GDBusConnection* /*bus*/, const gchar* /*name*/, const gchar* owner,
                                gpointer data) {
    auto* self = static_cast<Item*>(data);
    if (self->watcher_ == owner && !self->registeredWith_.empty()) {
      return;
    }
    self->watcher_ = owner;
    self->setState("", false);
    self->registerWith(owner, kRegisterAttempts);
  }

  void registerWith(const std::string& watcher, int attempts) {
    struct Pending {
      Item* self;
      std::string watcher;
      int attempts;
    };
    g_dbus_connection_call(
        bus_, watcher.c_str(), kWatcherPath, kWatcherName, "RegisterStatusNotifierItem",
        g_variant_new("(s)", name_.c_str()), nullptr, G_DBUS_CALL_FLAGS_NO_AUTO_START,
        kCallTimeoutMs, cancel_,
        [](GObject* source, GAsyncResult* result, gpointer data) {
          auto* pending = static_cast<Pending*>(data);
          GError* err = nullptr;
          GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &err);
          if (reply != nullptr) {
            g_variant_unref(reply);
            if (pending->self->watcher_ == pending->watcher) {
              pending->self->setState(pending->watcher, false);
              pending->self->checkHost();
            }
          } else if (!g_error_matches(err, G_IO_ERROR, G_IO_ERROR_CANCELLED)) {
            // A watcher takes its name before it serves its object: asked again a moment later
            // while it is still the one. (A cancelled call belongs to an item that is gone.)
            pending->self->retryLater(pending->watcher, pending->attempts - 1);
          }
          g_clear_error(&err);
          delete pending;
        },
        new Pending{this, watcher, attempts});
  }

  void retryLater(const std::string& watcher, int attempts) {
    if (attempts <= 0 || watcher_ != watcher) {
      return;
    }
    if (retry_ != 0) {
      g_source_remove(retry_);
    }
    retryWatcher_ = watcher;
    retryAttempts_ = attempts;
    retry_ = g_timeout_add(
        kRegisterRetryMs,
        [](gpointer data) -> gboolean {
          auto* self = static_cast<Item*>(data);
          self->retry_ = 0;
          if (self->watcher_ == self->retryWatcher_) {
            self->registerWith(self->retryWatcher_, self->retryAttempts_);
          }
          return G_SOURCE_REMOVE;
        },
        this);
  }

  static void onWatcherVanished(GDBusConnection* /*bus*/, const gchar* /*name*/, gpointer data) {
    auto* self = static_cast<Item*>(data);
    self->watcher_.clear();
    self->setState("", false);
  }

  // The watcher the item is registered with and whether it reports a host; Shown follows.
  void setState(const std::string& registeredWith, bool hostSeen) {
    const bool shown = Shown();
    registeredWith_ = registeredWith;
    hostSeen_ = hostSeen;
    if (Shown() != shown && options_.OnShownChanged) {
      options_.OnShownChanged();
    }
  }

  // Hosts come and go without the item: a watcher announces a new one
  // (StatusNotifierHostRegistered), may announce one that went (StatusNotifierHostUnregistered,
  // or a change of IsStatusNotifierHostRegistered), or may drop a host that left the bus without
  // a word. Each of these, from anyone, only sets off a read of the watcher's own
  // IsStatusNotifierHostRegistered.
  bool followHosts() {
    const auto subscribe = [this](const char* sender, const char* interface, const char* member,
                                  const char* path, const char* arg0, GDBusSignalFlags flags) {
      subscriptions_.push_back(
          g_dbus_connection_signal_subscribe(bus_, sender, interface, member, path, arg0, flags,
                                             onHostsMayHaveChanged, this, nullptr));
    };
    for (const char* member : {"StatusNotifierHostRegistered", "StatusNotifierHostUnregistered"}) {
      subscribe(nullptr, kWatcherName, member, kWatcherPath, nullptr, G_DBUS_SIGNAL_FLAGS_NONE);
    }
    subscribe(nullptr, "org.freedesktop.DBus.Properties", "PropertiesChanged", kWatcherPath,
              kWatcherName, G_DBUS_SIGNAL_FLAGS_NONE);
    // Only names that go are asked of the bus (the subscription's own rule would bring all).
    subscribe("org.freedesktop.DBus", "org.freedesktop.DBus", "NameOwnerChanged",
              "/org/freedesktop/DBus", nullptr, G_DBUS_SIGNAL_FLAGS_NO_MATCH_RULE);
    GVariant* added = callBus("AddMatch", g_variant_new("(s)", kNameGoneRule), nullptr);
    if (added == nullptr) {
      return false;
    }
    g_variant_unref(added);
    return true;
  }

  static void onHostsMayHaveChanged(GDBusConnection* /*bus*/, const gchar* /*sender*/,
                                    const gchar* /*path*/, const gchar* /*interface*/,
                                    const gchar* signal, GVariant* args, gpointer data) {
    auto* self = static_cast<Item*>(data);
    if (g_strcmp0(signal, "NameOwnerChanged") == 0) {
      const gchar* newOwner = nullptr;
      if (!g_variant_is_of_type(args, G_VARIANT_TYPE("(sss)"))) {
        return;
      }
      g_variant_get(args, "(&s&s&s)", nullptr, nullptr, &newOwner);
      if (newOwner[0] != '\0') {
        return;  // a name that came or changed hands
      }
    }
    self->checkHost();
  }

  // Reads whether the watcher has a host now, and once more a moment later.
  void checkHost() {
    if (registeredWith_.empty()) {
      return;
    }
    readHost();
    if (recheck_ != 0) {
      g_source_remove(recheck_);
    }
    recheck_ = g_timeout_add(
        kHostRecheckMs,
        [](gpointer data) -> gboolean {
          auto* self = static_cast<Item*>(data);
          self->recheck_ = 0;
          if (!self->registeredWith_.empty()) {
            self->readHost();
          }
          return G_SOURCE_REMOVE;
        },
        this);
  }

  // The watcher's answer (taken, may be none): true only for a watcher that says it has a host.
  static bool hostRegistered(GVariant* reply) {
    if (reply == nullptr) {
      return false;
    }
    GVariant* value = nullptr;
    g_variant_get(reply, "(v)", &value);
    const bool registered =
        g_variant_is_of_type(value, G_VARIANT_TYPE_BOOLEAN) && g_variant_get_boolean(value) == TRUE;
    g_variant_unref(value);
    g_variant_unref(reply);
    return registered;
  }

  [[nodiscard]] GVariant* hostArgs() const {
    return g_variant_new("(ss)", kWatcherName, "IsStatusNotifierHostRegistered");
  }

  bool readHostSync() {
    return hostRegistered(g_dbus_connection_call_sync(
        bus_, registeredWith_.c_str(), kWatcherPath, "org.freedesktop.DBus.Properties", "Get",
        hostArgs(), G_VARIANT_TYPE("(v)"), G_DBUS_CALL_FLAGS_NO_AUTO_START, kCallTimeoutMs, nullptr,
        nullptr));
  }

  // Only the answer to the latest read, from the watcher the item is still registered with,
  // counts.
  void readHost() {
    struct Pending {
      Item* self;
      std::string watcher;
      guint64 read;
    };
    g_dbus_connection_call(
        bus_, registeredWith_.c_str(), kWatcherPath, "org.freedesktop.DBus.Properties", "Get",
        hostArgs(), G_VARIANT_TYPE("(v)"), G_DBUS_CALL_FLAGS_NO_AUTO_START, kCallTimeoutMs, cancel_,
        [](GObject* source, GAsyncResult* result, gpointer data) {
          std::unique_ptr<Pending> pending(static_cast<Pending*>(data));
          GError* err = nullptr;
          GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &err);
          // A cancelled call belongs to an item that is gone.
          const bool cancelled = g_error_matches(err, G_IO_ERROR, G_IO_ERROR_CANCELLED);
          g_clear_error(&err);
          const bool registered = hostRegistered(reply);
          Item* self = pending->self;
          if (!cancelled && pending->read == self->hostReads_ &&
              self->registeredWith_ == pending->watcher) {
            self->setState(pending->watcher, registered);
          }
        },
        new Pending{this, registeredWith_, ++hostReads_});
  }

  // The menu's entries: the menu itself, id 0, and its items, which hold nothing. An item whose
  // id is 0 as well is still one of the items: it is laid out as one and never taken for the
  // menu.
  [[nodiscard]] bool known(int id) const {
    for (const TrayMenuItem& item : options_.Menu) {
      if (item.ID == id) {
        return true;
      }
    }
    return id == 0;
  }
  [[nodiscard]] size_t entries() const { return options_.Menu.size() + 1; }

  [[nodiscard]] static GVariant* itemProperties(const TrayMenuItem& item) {
    GVariantBuilder props;
    g_variant_builder_init(&props, G_VARIANT_TYPE("a{sv}"));
    g_variant_builder_add(&props, "{sv}", "label", g_variant_new_string(item.Label.c_str()));
    g_variant_builder_add(&props, "{sv}", "enabled", g_variant_new_boolean(TRUE));
    g_variant_builder_add(&props, "{sv}", "visible", g_variant_new_boolean(TRUE));
    return g_variant_builder_end(&props);
  }
  [[nodiscard]] static GVariant* menuProperties() {
    GVariantBuilder props;
    g_variant_builder_init(&props, G_VARIANT_TYPE("a{sv}"));
    g_variant_builder_add(&props, "{sv}", "children-display", g_variant_new_string("submenu"));
    return g_variant_builder_end(&props);
  }
  // The properties of an entry as GetGroupProperties and GetProperty tell them: 0 is the menu.
  [[nodiscard]] GVariant* entryProperties(int id) const {
    if (id == 0) {
      return menuProperties();
    }
    for (const TrayMenuItem& item : options_.Menu) {
      if (item.ID == id) {
        return itemProperties(item);
      }
    }
    return menuProperties();  // not reached: ids are checked with known first
  }

  // The layout from an entry down. The menu is one level deep, so no depth asked for goes
  // further: the menu holds its items (unless the depth is 0), and an item holds nothing.
  [[nodiscard]] static GVariant* itemLayout(const TrayMenuItem& item) {
    return g_variant_new("(i@a{sv}@av)", item.ID, itemProperties(item),
                         g_variant_new_array(G_VARIANT_TYPE_VARIANT, nullptr, 0));
  }
  [[nodiscard]] GVariant* layout(int id, int depth) const {
    if (id != 0) {
      for (const TrayMenuItem& item : options_.Menu) {
        if (item.ID == id) {
          return itemLayout(item);
        }
      }
    }
    GVariantBuilder children;
    g_variant_builder_init(&children, G_VARIANT_TYPE("av"));
    if (depth != 0) {
      for (const TrayMenuItem& item : options_.Menu) {
        g_variant_builder_add(&children, "v", itemLayout(item));
      }
    }
    return g_variant_new("(i@a{sv}av)", 0, menuProperties(), &children);
  }

  // A click on one of the items; the menu's own events (opened, closed) do nothing.
  void menuEvent(int id, const char* event) const {
    if (id == 0 || g_strcmp0(event, "clicked") != 0 || !options_.OnMenuItem) {
      return;
    }
    for (const TrayMenuItem& item : options_.Menu) {
      if (item.ID == id) {
        options_.OnMenuItem(id);
        return;
      }
    }
  }

  static void refuse(GDBusMethodInvocation* invocation, const char* message) {
    g_dbus_method_invocation_return_dbus_error(invocation, "com.canonical.dbusmenu.Error", message);
  }

  // Any client of the session bus may call these. Each call is answered at once, and none makes
  // more work than the menu holds: a reply names each entry at most once and a request for more
  // entries than there are is refused, so that no reply outgrows the bus's limit on a message
  // (the bus would drop the connection, and the icon with it); the clicks of one call are one
  // click per item.
  static void onMethod(GDBusConnection* /*bus*/, const gchar* /*sender*/, const gchar* /*path*/,
                       const gchar* interface, const gchar* method, GVariant* args,
                       GDBusMethodInvocation* invocation, gpointer data) {
    auto* self = static_cast<Item*>(data);
    if (g_strcmp0(interface, kItemInterface) == 0) {
      // Answered first: the host does not wait for what the click does.
      g_dbus_method_invocation_return_value(invocation, nullptr);
      if (g_strcmp0(method, "Activate") == 0 && self->options_.OnActivate) {
        self->options_.OnActivate();
      } else if (g_strcmp0(method, "ContextMenu") == 0 && self->options_.OnContextMenu) {
        gint32 x = 0;
        gint32 y = 0;
        g_variant_get(args, "(ii)", &x, &y);
        self->options_.OnContextMenu(x, y);
      }
      return;
    }
    if (g_strcmp0(method, "GetLayout") == 0) {
      gint32 parent = 0;
      gint32 depth = 0;
      g_variant_get(args, "(ii@as)", &parent, &depth, nullptr);
      if (!self->known(parent)) {
        refuse(invocation, "no such menu item");
        return;
      }
      g_dbus_method_invocation_return_value(
          invocation, g_variant_new("(u@(ia{sv}av))", kMenuRevision, self->layout(parent, depth)));
    } else if (g_strcmp0(method, "GetGroupProperties") == 0) {
      GVariant* ids = g_variant_get_child_value(args, 0);
      if (g_variant_n_children(ids) > self->entries()) {
        g_variant_unref(ids);
        refuse(invocation, "more menu item ids than the menu holds");
        return;
      }
      GVariantBuilder found;
      g_variant_builder_init(&found, G_VARIANT_TYPE("a(ia{sv})"));
      std::vector<gint32> wanted;  // none: every entry
      GVariantIter iter;
      g_variant_iter_init(&iter, ids);
      gint32 id = 0;
      while (g_variant_iter_next(&iter, "i", &id)) {
        wanted.push_back(id);
      }
      g_variant_unref(ids);
      if (wanted.empty()) {
        wanted.push_back(0);
        for (const TrayMenuItem& item : self->options_.Menu) {
          wanted.push_back(item.ID);
        }
      }
      std::vector<gint32> answered;
      for (gint32 one : wanted) {
        if (self->known(one) &&
            std::find(answered.begin(), answered.end(), one) == answered.end()) {
          answered.push_back(one);
          g_variant_builder_add(&found, "(i@a{sv})", one, self->entryProperties(one));
        }
      }
      g_dbus_method_invocation_return_value(invocation, g_variant_new("(a(ia{sv}))", &found));
    } else if (g_strcmp0(method, "GetProperty") == 0) {
      gint32 id = 0;
      const gchar* name = nullptr;
      g_variant_get(args, "(i&s)", &id, &name);
      if (!self->known(id)) {
        refuse(invocation, "no such menu item");
        return;
      }
      GVariant* props = g_variant_ref_sink(self->entryProperties(id));
      GVariant* value = g_variant_lookup_value(props, name, nullptr);
      g_variant_unref(props);
      if (value == nullptr) {
        refuse(invocation, "no such property");
        return;
      }
      g_dbus_method_invocation_return_value(invocation, g_variant_new("(v)", value));
      g_variant_unref(value);
    } else if (g_strcmp0(method, "Event") == 0) {
      gint32 id = 0;
      const gchar* event = nullptr;
      g_variant_get(args, "(i&svu)", &id, &event, nullptr, nullptr);
      if (!self->known(id)) {
        refuse(invocation, "no such menu item");
        return;
      }
      const std::string name = event;
      g_dbus_method_invocation_return_value(invocation, nullptr);
      self->menuEvent(id, name.c_str());
    } else if (g_strcmp0(method, "EventGroup") == 0) {
      GVariantIter* events = nullptr;
      g_variant_get(args, "(a(isvu))", &events);
      std::vector<int> clicked;  // in the order first clicked, each once
      std::set<gint32> unknown;
      gint32 id = 0;
      const gchar* event = nullptr;
      while (g_variant_iter_next(events, "(i&svu)", &id, &event, nullptr, nullptr)) {
        if (!self->known(id)) {
          unknown.insert(id);
        } else if (g_strcmp0(event, "clicked") == 0 &&
                   std::find(clicked.begin(), clicked.end(), id) == clicked.end()) {
          clicked.push_back(id);
        }
      }
      g_variant_iter_free(events);
      GVariantBuilder errors;
      g_variant_builder_init(&errors, G_VARIANT_TYPE("ai"));
      for (gint32 u : unknown) {
        g_variant_builder_add(&errors, "i", u);
      }
      g_dbus_method_invocation_return_value(invocation, g_variant_new("(ai)", &errors));
      for (int item : clicked) {
        self->menuEvent(item, "clicked");
      }
    } else if (g_strcmp0(method, "AboutToShow") == 0) {
      g_dbus_method_invocation_return_value(invocation, g_variant_new("(b)", FALSE));
    } else if (g_strcmp0(method, "AboutToShowGroup") == 0) {
      g_dbus_method_invocation_return_value(
          invocation,
          g_variant_new("(@ai@ai)", g_variant_new_array(G_VARIANT_TYPE_INT32, nullptr, 0),
                        g_variant_new_array(G_VARIANT_TYPE_INT32, nullptr, 0)));
    } else {
      g_dbus_method_invocation_return_dbus_error(
          invocation, "org.freedesktop.DBus.Error.UnknownMethod", "unknown method");
    }
  }

  static GVariant* onGetProperty(GDBusConnection* /*bus*/, const gchar* /*sender*/,
                                 const gchar* /*path*/, const gchar* interface, const gchar* name,
                                 GError** error, gpointer data) {
    auto* self = static_cast<Item*>(data);
    const std::string property = name;
    if (g_strcmp0(interface, kMenuInterface) == 0) {
      if (property == "Version") {
        return g_variant_new_uint32(3);
      }
      if (property == "TextDirection") {
        return g_variant_new_string("ltr");
      }
      if (property == "Status") {
        return g_variant_new_string("normal");
      }
      if (property == "IconThemePath") {
        return g_variant_new_strv(nullptr, 0);
      }
    } else {
      if (property == "Category") {
        return g_variant_new_string("ApplicationStatus");
      }
      if (property == "Id") {
        return g_variant_new_string("quorvanta");
      }
      if (property == "Title") {
        return g_variant_new_string(self->options_.Title.c_str());
      }
      if (property == "Status") {
        return g_variant_new_string("Active");
      }
      if (property == "WindowId") {
        return g_variant_new_int32(0);
      }
      if (property == "IconName" || property == "OverlayIconName" ||
          property == "AttentionIconName" || property == "AttentionMovieName") {
        return g_variant_new_string("");
      }
      if (property == "IconPixmap") {
        return pixmaps(self->options_.Pictures);
      }
      if (property == "OverlayIconPixmap" || property == "AttentionIconPixmap") {
        return pixmaps({});
      }
      if (property == "ToolTip") {
        return g_variant_new("(s@a(iiay)ss)", "", pixmaps({}), self->options_.Tooltip.c_str(), "");
      }
      if (property == "ItemIsMenu") {
        return g_variant_new_boolean(FALSE);
      }
      if (property == "Menu") {
        return g_variant_new_object_path(kMenuPath);
      }
    }
    g_set_error(error, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_PROPERTY, "unknown property %s", name);
    return nullptr;
  }

  Options options_;
  GDBusConnection* bus_;
  GCancellable* cancel_;
  std::vector<guint> objects_;
  guint watch_ = 0;
  guint retry_ = 0;  // the next registration attempt, 0 for none
  std::string retryWatcher_;
  int retryAttempts_ = 0;
  std::string name_;
  std::string watcher_;         // the unique name of the watcher that runs, empty for none
  std::string registeredWith_;  // the watcher the item is registered with, empty for none
  bool hostSeen_ = false;       // that watcher's last answer: it has a host
  guint64 hostReads_ = 0;       // the reads of it asked for
  guint recheck_ = 0;           // the second read after a change, 0 for none
  std::vector<guint> subscriptions_;
};

}  // namespace

std::unique_ptr<StatusNotifierItem> StatusNotifierItem::Connect(Options options) {
  gchar* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  if (address == nullptr) {
    return nullptr;
  }
  // A connection of our own: the item's name and objects end with it, and a bus that goes away
  // does not end the program as the shared connection would.
  GDBusConnection* bus = g_dbus_connection_new_for_address_sync(
      address,
      static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, nullptr);
  g_free(address);
  if (bus == nullptr) {
    return nullptr;
  }
  auto item = std::make_unique<Item>(std::move(options), bus);
  if (!item->Init()) {
    return nullptr;
  }
  return item;
}

}  // namespace quorvanta::platform::linux_x11
