#include "platform/linux/webkit_windows.h"

#include <fcntl.h>
#include <gtk/gtk.h>
#include <sys/stat.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <future>
#include <map>
#include <mutex>
#include <optional>
#include <random>
#include <utility>
#include <vector>

#include "platform/linux/gtk_thread.h"
#include "platform/linux/pixbuf.h"
#include "platform/view_loop.h"

// Last: Xlib (which gdkx.h brings) defines macros (None, Status) that other headers use as
// names; this file needs none of them.
#include <X11/Xlib.h>
#include <gdk/gdkx.h>
#undef Status

namespace quorvanta::platform::linux_x11 {

namespace {

constexpr const char* kHandlerName = "qv";
// The clipboard's picture for a paste, asked for by the paste script below.
constexpr const char* kPasteHandlerName = "qvpaste";
constexpr gint kMaxPastedPicture = 64 << 20;
constexpr const char* kDocumentURI = "about:blank";  // the built-in document, loaded from text

// Window state that any thread may read.
struct SharedState {
  std::atomic<bool> maximized{false};
  std::atomic<bool> minimized{false};
};

// The mouse button last pressed in a view: the frame's move and resize need its time and
// position, which a page call that arrives later no longer has.
struct LastPress {
  guint button = 0;
  double x = 0;
  double y = 0;
  guint32 time = 0;
  bool down = false;
};

// One window on the GTK thread.
struct Native {
  // Which window this is (its handle may be given to a later window once it is gone), and which
  // of its pages: counted up whenever a page is replaced or lost.
  WindowHandle handle = 0;
  uint64_t serial = 0;
  uint64_t page = 0;
  // A new page was asked for and has not replaced the one shown yet: that one is on its way
  // out, and its calls are refused.
  bool loading = false;
  GtkWidget* window = nullptr;
  WebKitWebView* view = nullptr;
  WebKitUserContentManager* content = nullptr;
  std::shared_ptr<ViewLoop> loop;
  std::shared_ptr<SharedState> state;
  std::function<void()> onClose;
  LastPress press;
  std::string key;
  bool allowLoad = false;
  bool debug = false;
  // A hidden view draws no animation frames, and a page may wait for frames before its first
  // call (the start-up page reports ready after two). A window hidden before its page's first
  // call is therefore parked until that call: it stays mapped in its place, shaped to a single
  // pixel that takes no input (SetShown).
  bool pageCalled = false;
  bool parked = false;
  // The pickers the window owns while they are open; none opens once the window is closing.
  std::vector<GtkWidget*> dialogs;
  bool dialogsClosed = false;
  // A drop of local files on the page (see OnDragDrop): the drag whose URI list is known, the
  // list, and a drop that waits for it.
  GdkDragContext* drag = nullptr;  // a reference of its own
  std::optional<std::vector<std::string>> dragURIs;
  bool dropWaiting = false;
  int dropX = 0;
  int dropY = 0;
  guint dropTime = 0;
  int64_t maxDroppedFileBytes = 0;
  // Where a centred window goes when it is first shown. The window manager places a newly
  // mapped window by its own rule (openbox centres it in the work area, off a panel), so the
  // window is moved there once it is mapped.
  bool placePending = false;
  int homeX = 0;
  int homeY = 0;
};

void PlaceAtHome(Native* n) {
  if (n->placePending) {
    gtk_window_move(GTK_WINDOW(n->window), n->homeX, n->homeY);
  }
}

// Parked, the window keeps one pixel, its top-left corner (where the pages draw their outline):
// with none, the X server counts it fully obscured, and WebKit stops drawing a view it takes for
// hidden. It takes no input.
void SetShown(Native* n, bool shown) {
  GdkWindow* window = gtk_widget_get_window(n->window);
  if (shown) {
    gdk_window_shape_combine_region(window, nullptr, 0, 0);
    gdk_window_input_shape_combine_region(window, nullptr, 0, 0);
    return;
  }
  const cairo_rectangle_int_t corner{0, 0, 1, 1};
  cairo_region_t* pixel = cairo_region_create_rectangle(&corner);
  cairo_region_t* nothing = cairo_region_create();
  gdk_window_shape_combine_region(window, pixel, 0, 0);
  gdk_window_input_shape_combine_region(window, nothing, 0, 0);
  cairo_region_destroy(pixel);
  cairo_region_destroy(nothing);
}

void Unpark(Native* n) {
  if (n->parked) {
    n->parked = false;
    gtk_widget_hide(n->window);
    SetShown(n, true);
  }
}

void Hide(Native* n) {
  if (n->pageCalled || !gtk_widget_get_visible(n->window)) {
    Unpark(n);
    gtk_widget_hide(n->window);
    return;
  }
  if (!n->parked) {
    n->parked = true;
    SetShown(n, false);
  }
}

void Show(Native* n) {
  Unpark(n);
  gtk_widget_show(n->window);
  PlaceAtHome(n);
  n->placePending = false;
}

// Each picker answers "cancelled" as it goes.
void CloseDialogsOf(Native* n) {
  n->dialogsClosed = true;
  const std::vector<GtkWidget*> open = n->dialogs;
  for (GtkWidget* dialog : open) {
    gtk_widget_destroy(dialog);
  }
}

// The page a call came from: the window and the page it showed.
struct PageIdentity {
  WindowHandle handle = 0;
  uint64_t serial = 0;
  uint64_t page = 0;
};

Native* Find(WindowHandle window);

// The window, while it still shows the page named; else none (the window is gone, or another
// page was loaded since).
Native* ShowingPage(const PageIdentity& id) {
  Native* n = Find(id.handle);
  return n != nullptr && n->serial == id.serial && n->page == id.page ? n : nullptr;
}

// The context that reply values are made in: the program's own, made on the GTK thread and used
// there for as long as the process runs. A reply's value only carries its text to WebKit, which
// copies it for the page; the context of the message a reply answers is WebKit's, and it may end
// with its page.
JSCContext* ReplyContext() {
  static JSCContext* context = jsc_context_new();
  return context;
}

// Answers a page's call with a text, unless the page has gone meanwhile: a reply for a page that
// was replaced or a window that is gone is dropped, and nothing of that page is touched. GTK
// thread only.
void ReturnText(WebKitScriptMessageReply* reply, const PageIdentity& page,
                const std::string& text) {
  if (ShowingPage(page) == nullptr) {
    return;
  }
  JSCValue* value = jsc_value_new_string(ReplyContext(), text.c_str());
  webkit_script_message_reply_return_value(reply, value);
  g_object_unref(value);
}

// A page call waiting for its reply. The reply goes back on the GTK thread; a call that is
// never answered (its window ended) is rejected when the last holder lets go of it, if its page
// is still there.
class PendingReply {
 public:
  PendingReply(WebKitScriptMessageReply* reply, PageIdentity page)
      : reply_(webkit_script_message_reply_ref(reply)), page_(page) {}
  ~PendingReply() {
    WebKitScriptMessageReply* reply = reply_;
    const PageIdentity page = page_;
    const bool sent = sent_;
    GtkThread::Post([reply, page, sent] {
      if (!sent && ShowingPage(page) != nullptr) {
        webkit_script_message_reply_return_error_message(reply, "the window has closed");
      }
      webkit_script_message_reply_unref(reply);
    });
  }
  PendingReply(const PendingReply&) = delete;
  PendingReply& operator=(const PendingReply&) = delete;

  // GTK thread only.
  void Send(const std::string& text) {
    sent_ = true;
    ReturnText(reply_, page_, text);
  }

 private:
  WebKitScriptMessageReply* reply_;
  const PageIdentity page_;
  bool sent_ = false;
};

std::string RandomKey() {
  std::random_device device;
  std::string key;
  static constexpr char kHex[] = "0123456789abcdef";
  for (int i = 0; i < 32; ++i) {
    key += kHex[device() % 16];
  }
  return key;
}

// The script that the top frame runs at document start: one promise-returning function per
// bound name. The calls carry the document's key, which no other frame knows.
std::string BridgeScript(const std::vector<std::string>& names, const std::string& key) {
  return "(function () {\n"
         "  var handler = window.webkit.messageHandlers." +
         std::string(kHandlerName) +
         ";\n"
         "  var post = handler.postMessage.bind(handler);\n"
         "  var key = " +
         base::Write(base::Json(key)) +
         ";\n"
         "  " +
         base::Write(base::Json(names)) +
         ".forEach(function (name) {\n"
         "    Object.defineProperty(window, name, {value: function () {\n"
         "      var args = Array.prototype.slice.call(arguments);\n"
         "      return post(JSON.stringify({k: key, n: name, a: args})).then(function (text) {\n"
         "        var reply = JSON.parse(text);\n"
         "        if (reply.ok) return reply.value;\n"
         "        throw reply.error;\n"
         "      });\n"
         "    }});\n"
         "  });\n"
         "})();\n";
}

// A pasted picture reaches the page as a File in the paste event's clipboard data, as the web
// view on Windows hands it over. WebKitGTK puts no file in the event for a picture on the
// clipboard, so this script, which the top frame runs at document start, asks the native side
// for the clipboard's PNG or JPEG when a paste carries no file, and dispatches a second paste
// event at the same target whose clipboard data (a DataTransfer made by the script) holds the
// picture as a File, so the page's own paste listener takes it. The first event is left as it
// is: text on the clipboard beside the picture is pasted as usual.
std::string PasteScript(const std::string& key) {
  return "(function () {\n"
         "  var handler = window.webkit.messageHandlers." +
         std::string(kPasteHandlerName) +
         ";\n"
         "  var post = handler.postMessage.bind(handler);\n"
         "  var key = " +
         base::Write(base::Json(key)) +
         ";\n"
         "  window.addEventListener('paste', function (event) {\n"
         "    if (!event.isTrusted) return;\n"
         "    var items = event.clipboardData ? Array.from(event.clipboardData.items) : [];\n"
         "    if (items.some(function (i) { return i.kind === 'file'; })) return;\n"
         "    var target = event.target;\n"
         "    post(JSON.stringify({k: key})).then(function (text) {\n"
         "      var comma = text.indexOf(',');\n"
         "      if (comma < 0) return;\n"
         "      var type = text.slice(0, comma);\n"
         "      var binary = atob(text.slice(comma + 1));\n"
         "      var bytes = new Uint8Array(binary.length);\n"
         "      for (var i = 0; i < binary.length; i++) bytes[i] = binary.charCodeAt(i);\n"
         "      var name = type === 'image/png' ? 'image.png' : 'image.jpg';\n"
         "      var transfer = new DataTransfer();\n"
         "      transfer.items.add(new File([bytes], name, {type: type}));\n"
         "      var pasted = new ClipboardEvent('paste',\n"
         "          {clipboardData: transfer, bubbles: true, cancelable: true, composed: true});\n"
         "      (target && target.isConnected ? target : document).dispatchEvent(pasted);\n"
         "    }, function () {});\n"
         "  }, true);\n"
         "})();\n";
}

// Everything on the GTK thread: the windows by handle, the shared web context.
struct Registry {
  std::map<WindowHandle, Native*> windows;
  uint64_t made = 0;  // windows made so far
  WebKitWebContext* context = nullptr;
  WebKitSettings* settings = nullptr;
};

Registry& registry() {
  static auto* r = new Registry();  // GTK thread only; lives as long as the process
  return *r;
}

Native* Find(WindowHandle window) {
  auto& windows = registry().windows;
  auto it = windows.find(window);
  return it != windows.end() ? it->second : nullptr;
}

// A close request: the window's close handler on its UI thread, else the end of its loop.
void RequestClose(Native* n) {
  if (n->onClose) {
    n->loop->Dispatch(n->onClose);
  } else {
    std::shared_ptr<ViewLoop> loop = n->loop;
    loop->Dispatch([loop] { loop->Terminate(); });
  }
}

gboolean OnDelete(GtkWidget* /*widget*/, GdkEvent* /*event*/, gpointer data) {
  RequestClose(static_cast<Native*>(data));
  return TRUE;  // never destroyed here: windows end through their own close path
}

gboolean OnWindowState(GtkWidget* /*widget*/, GdkEventWindowState* event, gpointer data) {
  auto* n = static_cast<Native*>(data);
  n->state->maximized = (event->new_window_state & GDK_WINDOW_STATE_MAXIMIZED) != 0;
  n->state->minimized = (event->new_window_state & GDK_WINDOW_STATE_ICONIFIED) != 0;
  return FALSE;
}

gboolean OnButton(GtkWidget* /*widget*/, GdkEventButton* event, gpointer data) {
  auto* n = static_cast<Native*>(data);
  if (event->type == GDK_BUTTON_PRESS) {
    n->press = {event->button, event->x_root, event->y_root, event->time, true};
  } else if (event->type == GDK_BUTTON_RELEASE && event->button == n->press.button) {
    n->press.down = false;
  }
  return FALSE;  // the page gets the event as well
}

gboolean OnMessage(WebKitUserContentManager* /*content*/, JSCValue* value,
                   WebKitScriptMessageReply* reply, gpointer data) {
  auto* n = static_cast<Native*>(data);
  char* text = jsc_value_to_string(value);
  base::Result<base::Json> message = base::Parse(text != nullptr ? text : "");
  g_free(text);
  const base::Json* key = nullptr;
  const base::Json* name = nullptr;
  const base::Json* args = nullptr;
  if (message.ok() && message->is_object()) {
    auto get = [&](const char* k) { return message->contains(k) ? &(*message)[k] : nullptr; };
    key = get("k");
    name = get("n");
    args = get("a");
  }
  if (n->loading || key == nullptr || !key->is_string() || key->get<std::string>() != n->key ||
      name == nullptr || !name->is_string() || args == nullptr || !args->is_array()) {
    webkit_script_message_reply_return_error_message(reply, "call refused");
    return TRUE;
  }
  if (!n->pageCalled) {
    n->pageCalled = true;
    if (n->parked) {
      Unpark(n);  // and hidden, as asked
    }
  }
  auto pending = std::make_shared<PendingReply>(reply, PageIdentity{n->handle, n->serial, n->page});
  n->loop->Call(name->get<std::string>(), *args, [pending](const Reply& answer) {
    GtkThread::Post([pending, text = EncodeReply(answer)] { pending->Send(text); });
  });
  return TRUE;
}

// A page's request for the clipboard's picture, answered on the GTK thread once the clipboard's
// owner has sent it: "<media type>,<base64>", or "" when the clipboard holds no PNG or JPEG (or
// one larger than kMaxPastedPicture). The picture is never logged.
struct PictureRequest {
  WebKitScriptMessageReply* reply;
  PageIdentity page;
  std::string type;
};

void AnswerPicture(PictureRequest* r, const std::string& text) {
  ReturnText(r->reply, r->page, text);
  webkit_script_message_reply_unref(r->reply);
  delete r;
}

void OnPictureContents(GtkClipboard* /*clipboard*/, GtkSelectionData* data, gpointer p) {
  auto* r = static_cast<PictureRequest*>(p);
  gint length = 0;
  const guchar* bytes =
      data != nullptr ? gtk_selection_data_get_data_with_length(data, &length) : nullptr;
  if (bytes == nullptr || length <= 0 || length > kMaxPastedPicture) {
    AnswerPicture(r, "");
    return;
  }
  gchar* encoded = g_base64_encode(bytes, static_cast<gsize>(length));
  std::string text = r->type + "," + encoded;
  g_free(encoded);
  AnswerPicture(r, text);
}

void OnPictureTargets(GtkClipboard* clipboard, GdkAtom* atoms, gint count, gpointer p) {
  auto* r = static_cast<PictureRequest*>(p);
  for (const char* type : {"image/png", "image/jpeg"}) {
    const GdkAtom wanted = gdk_atom_intern_static_string(type);
    for (gint i = 0; i < count; ++i) {
      if (atoms[i] == wanted) {
        r->type = type;
        gtk_clipboard_request_contents(clipboard, wanted, OnPictureContents, r);
        return;
      }
    }
  }
  AnswerPicture(r, "");
}

gboolean OnPasteMessage(WebKitUserContentManager* /*content*/, JSCValue* value,
                        WebKitScriptMessageReply* reply, gpointer data) {
  auto* n = static_cast<Native*>(data);
  char* text = jsc_value_to_string(value);
  base::Result<base::Json> message = base::Parse(text != nullptr ? text : "");
  g_free(text);
  const char* uri = webkit_web_view_get_uri(n->view);
  if (n->loading || !message.ok() || !message->is_object() || !message->contains("k") ||
      (*message)["k"] != base::Json(n->key) || uri == nullptr || std::string(uri) != kDocumentURI) {
    webkit_script_message_reply_return_error_message(reply, "call refused");
    return TRUE;
  }
  auto* r = new PictureRequest{webkit_script_message_reply_ref(reply),
                               PageIdentity{n->handle, n->serial, n->page}, ""};
  gtk_clipboard_request_targets(gtk_clipboard_get(GDK_SELECTION_CLIPBOARD), OnPictureTargets, r);
  return TRUE;
}

// A dropped local file reaches the page's drop event as a File in its data transfer, as the web
// view on Windows hands it over. WebKitGTK gives the page's drop event no file, so a drop whose
// data is a URI list naming at least one local file (what file managers offer) is taken here
// before WebKit sees it: the files are read on the GTK thread and a drop event made by this
// script, whose data transfer holds them as Files, is dispatched at the element under the drop
// point, where the page's own drop listener takes it. A drop of anything else (text, or a list
// of addresses none of which is a local file, as a link dragged from a browser) stays WebKit's.
// Of a single file at most the page's limit plus one byte is read, so that the page refuses a
// larger one by its size; of several, none is read (the page takes one file), they come as empty
// Files with their names. Folders, FIFOs, devices and addresses that are not local files bring
// no File. Nothing read is logged.
struct DroppedFile {
  std::string name;
  std::string type;
  std::string base64;
};

// The path of the local file that a dropped URI names: a file URI without a host or with
// "localhost" (host names compare without case). A file URI of another host names that host's
// file, not the file at the same path here, and a URI of another scheme names no file.
std::optional<std::string> LocalPath(const std::string& uri) {
  gchar* host = nullptr;
  gchar* path = g_filename_from_uri(uri.c_str(), &host, nullptr);
  std::optional<std::string> local;
  if (path != nullptr &&
      (host == nullptr || *host == '\0' || g_ascii_strcasecmp(host, "localhost") == 0)) {
    local = path;
  }
  g_free(host);
  g_free(path);
  return local;
}

bool NamesALocalFile(const std::vector<std::string>& uris) {
  return std::any_of(uris.begin(), uris.end(),
                     [](const std::string& uri) { return LocalPath(uri).has_value(); });
}

// At most limit bytes of the regular file at path, or nothing when it cannot be read as one.
// The file is opened without waiting and checked on the open descriptor, and read from it: a
// FIFO or a device put in the file's place after it was looked at is never read, and cannot
// hold the GTK thread in its open or its reads.
std::optional<std::string> ReadRegularFile(const std::string& path, size_t limit) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) {
    return std::nullopt;
  }
  struct stat st {};
  bool ok = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
  std::string bytes;
  if (ok) {
    bytes.reserve(std::min(limit, static_cast<size_t>(std::max<off_t>(st.st_size, 0)) + 1));
  }
  std::array<char, 65536> chunk{};
  while (ok && bytes.size() < limit) {
    const ssize_t got = ::read(fd, chunk.data(), std::min(chunk.size(), limit - bytes.size()));
    if (got == 0) {
      break;
    }
    if (got > 0) {
      bytes.append(chunk.data(), static_cast<size_t>(got));
    } else {
      ok = errno == EINTR;
    }
  }
  ::close(fd);
  if (!ok) {
    return std::nullopt;
  }
  return bytes;
}

std::vector<DroppedFile> ReadDroppedFiles(const std::vector<std::string>& uris, int64_t limit) {
  // Only local files count; what they are is looked at without opening them.
  std::vector<std::string> paths;
  for (const std::string& uri : uris) {
    std::optional<std::string> path = LocalPath(uri);
    if (path && g_file_test(path->c_str(), G_FILE_TEST_IS_REGULAR)) {
      paths.push_back(std::move(*path));
    }
  }
  std::vector<DroppedFile> files;
  for (const std::string& path : paths) {
    DroppedFile file;
    gchar* name = g_path_get_basename(path.c_str());
    file.name = name;
    g_free(name);
    // The declared type follows the name, as a browser's file type does.
    gboolean uncertain = FALSE;
    gchar* content = g_content_type_guess(path.c_str(), nullptr, 0, &uncertain);
    gchar* mime = content != nullptr ? g_content_type_get_mime_type(content) : nullptr;
    if (mime != nullptr && !uncertain && std::string(mime) != "application/octet-stream") {
      file.type = mime;
    }
    g_free(mime);
    g_free(content);
    if (paths.size() == 1) {
      std::optional<std::string> bytes = ReadRegularFile(path, static_cast<size_t>(limit) + 1);
      if (!bytes) {
        return {};
      }
      gchar* encoded =
          g_base64_encode(reinterpret_cast<const guchar*>(bytes->data()), bytes->size());
      file.base64 = encoded;
      g_free(encoded);
    }
    files.push_back(std::move(file));
  }
  return files;
}

std::string DropScript(int x, int y, const std::vector<DroppedFile>& files) {
  base::Json list = base::Json::array();
  for (const DroppedFile& f : files) {
    list.push_back({{"name", f.name}, {"type", f.type}, {"data", f.base64}});
  }
  return "(function (x, y, files) {\n"
         "  var transfer = new DataTransfer();\n"
         "  files.forEach(function (f) {\n"
         "    var binary = atob(f.data);\n"
         "    var bytes = new Uint8Array(binary.length);\n"
         "    for (var i = 0; i < binary.length; i++) bytes[i] = binary.charCodeAt(i);\n"
         "    transfer.items.add(new File([bytes], f.name, {type: f.type}));\n"
         "  });\n"
         "  var target = document.elementFromPoint(x, y) || document.body || "
         "document.documentElement;\n"
         "  target.dispatchEvent(new DragEvent('drop', {dataTransfer: transfer, bubbles: true,\n"
         "      cancelable: true, composed: true, clientX: x, clientY: y}));\n"
         "})(" +
         std::to_string(x) + ", " + std::to_string(y) + ", " + base::Write(list) + ");\n";
}

GdkAtom URIListTarget() { return gdk_atom_intern_static_string("text/uri-list"); }

void ForgetDrag(Native* n) {
  if (n->drag != nullptr) {
    g_object_unref(n->drag);
    n->drag = nullptr;
  }
  n->dragURIs.reset();
  n->dropWaiting = false;
}

void FinishDrop(Native* n) {
  const std::vector<std::string> uris = n->dragURIs.value_or(std::vector<std::string>{});
  if (!NamesALocalFile(uris)) {
    // Known only after the drop was taken from WebKit, which ended its drag when the pointer
    // left the view and can no longer take the drop: it is refused.
    gtk_drag_finish(n->drag, FALSE, FALSE, n->dropTime);
    ForgetDrag(n);
    return;
  }
  gtk_drag_finish(n->drag, TRUE, FALSE, n->dropTime);
  const std::vector<DroppedFile> files = ReadDroppedFiles(uris, n->maxDroppedFileBytes);
  const std::string script = DropScript(n->dropX, n->dropY, files);
  ForgetDrag(n);
  webkit_web_view_evaluate_javascript(n->view, script.c_str(), static_cast<gssize>(script.size()),
                                      nullptr, nullptr, nullptr, nullptr, nullptr);
}

// Runs before WebKit's own handler: the URI list of the drag over the view, fetched by WebKit
// while the drag moves or by the drop below.
void OnDragData(GtkWidget* widget, GdkDragContext* context, gint /*x*/, gint /*y*/,
                GtkSelectionData* data, guint /*info*/, guint /*time*/, gpointer p) {
  auto* n = static_cast<Native*>(p);
  if (data == nullptr || gtk_selection_data_get_target(data) != URIListTarget()) {
    return;
  }
  if (n->drag != context) {
    ForgetDrag(n);
    n->drag = GDK_DRAG_CONTEXT(g_object_ref(context));
  }
  std::vector<std::string> uris;
  if (gchar** list = gtk_selection_data_get_uris(data)) {
    for (gchar** u = list; *u != nullptr; ++u) {
      uris.emplace_back(*u);
    }
    g_strfreev(list);
  }
  n->dragURIs = std::move(uris);
  if (n->dropWaiting) {
    g_signal_stop_emission_by_name(widget, "drag-data-received");
    FinishDrop(n);
  }
}

gboolean OnDragDrop(GtkWidget* widget, GdkDragContext* context, gint x, gint y, guint time,
                    gpointer p) {
  auto* n = static_cast<Native*>(p);
  const char* uri = webkit_web_view_get_uri(n->view);
  if (uri == nullptr || std::string(uri) != kDocumentURI) {
    return FALSE;
  }
  bool offersURIs = false;
  for (GList* t = gdk_drag_context_list_targets(context); t != nullptr; t = t->next) {
    offersURIs = offersURIs || GDK_POINTER_TO_ATOM(t->data) == URIListTarget();
  }
  if (!offersURIs || n->maxDroppedFileBytes <= 0) {
    return FALSE;  // text and the like: WebKit's drop
  }
  if (n->drag != context) {
    ForgetDrag(n);
    n->drag = GDK_DRAG_CONTEXT(g_object_ref(context));
  }
  // A source drops only once the view has accepted the drag, and WebKit accepts it once the
  // data that it fetches as the drag enters has come, the URI list among it: the list is known
  // here. A list without a local file is left to WebKit as it is.
  if (n->dragURIs && !NamesALocalFile(*n->dragURIs)) {
    ForgetDrag(n);
    return FALSE;  // addresses only, as a link dragged from a browser: WebKit's drop
  }
  n->dropX = x;
  n->dropY = y;
  n->dropTime = time;
  if (n->dragURIs) {
    FinishDrop(n);
  } else {  // a source that drops unaccepted: the drop waits for the list
    n->dropWaiting = true;
    gtk_drag_get_data(widget, context, URIListTarget(), time);
  }
  return TRUE;  // WebKit does not see the drop
}

// Only the document the program loaded: every other navigation of any frame is refused.
gboolean OnDecidePolicy(WebKitWebView* /*view*/, WebKitPolicyDecision* decision,
                        WebKitPolicyDecisionType type, gpointer data) {
  auto* n = static_cast<Native*>(data);
  if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) {
    return FALSE;
  }
  if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) {
    WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(
        WEBKIT_NAVIGATION_POLICY_DECISION(decision));
    const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
    if (n->allowLoad && uri != nullptr && std::string(uri) == kDocumentURI) {
      n->allowLoad = false;
      webkit_policy_decision_use(decision);
      return TRUE;
    }
  }
  webkit_policy_decision_ignore(decision);
  return TRUE;
}

// A new page replaces the one shown, and a page whose web process ended is gone: the replies
// still due to the page before are dropped.
void OnLoadChanged(WebKitWebView* /*view*/, WebKitLoadEvent event, gpointer data) {
  auto* n = static_cast<Native*>(data);
  if (event == WEBKIT_LOAD_COMMITTED) {
    ++n->page;
  }
  if (event == WEBKIT_LOAD_COMMITTED || event == WEBKIT_LOAD_FINISHED) {
    n->loading = false;  // the new page, or after a failed load the old one, is the page now
  }
}

void OnWebProcessTerminated(WebKitWebView* /*view*/, WebKitWebProcessTerminationReason /*reason*/,
                            gpointer data) {
  ++static_cast<Native*>(data)->page;
}

GtkWidget* OnCreate(WebKitWebView* /*view*/, WebKitNavigationAction* /*action*/,
                    gpointer /*data*/) {
  return nullptr;  // window.open makes no window
}

gboolean OnPermission(WebKitWebView* view, WebKitPermissionRequest* request, gpointer /*data*/) {
  const char* uri = webkit_web_view_get_uri(view);
  if (WEBKIT_IS_CLIPBOARD_PERMISSION_REQUEST(request) && uri != nullptr &&
      std::string(uri) == kDocumentURI) {
    webkit_permission_request_allow(request);
    return TRUE;
  }
  return FALSE;  // the default answer
}

gboolean OnContextMenu(WebKitWebView* /*view*/, WebKitContextMenu* /*menu*/, GdkEvent* /*event*/,
                       WebKitHitTestResult* /*hit*/, gpointer data) {
  return static_cast<Native*>(data)->debug ? FALSE : TRUE;
}

struct Monitor {
  Rect geometry;
  Rect workArea;
};

Rect FromGdk(const GdkRectangle& r) { return {r.x, r.y, r.x + r.width, r.y + r.height}; }

class GtkWebView;

class System final : public WebKitWindowSystem {
 public:
  System() = default;
  ~System() override {
    (void)GtkThread::Call(
        [this] { g_signal_handlers_disconnect_by_data(gdk_display_get_default(), this); });
    if (pointer_ != nullptr) {
      XCloseDisplay(pointer_);
    }
  }
  System(const System&) = delete;
  System& operator=(const System&) = delete;

  base::Status Init() {
    pointer_ = XOpenDisplay(nullptr);
    if (pointer_ == nullptr) {
      return base::Error("open display for the pointer: cannot open display");
    }
    return GtkThread::Call([this] {
      Registry& r = registry();
      if (r.context == nullptr) {
        r.context = webkit_web_context_new_ephemeral();
        r.settings = webkit_settings_new();
        webkit_settings_set_javascript_can_open_windows_automatically(r.settings, FALSE);
        webkit_settings_set_enable_developer_extras(r.settings, FALSE);
      }
      GdkDisplay* display = gdk_display_get_default();
      g_signal_connect_swapped(display, "monitor-added",
                               G_CALLBACK(+[](System* s) { s->refreshMonitors(); }), this);
      g_signal_connect_swapped(display, "monitor-removed",
                               G_CALLBACK(+[](System* s) { s->refreshMonitors(); }), this);
      refreshMonitors();
    });
  }

  base::Result<std::shared_ptr<WebView>> CreateWebView(const WebViewOptions& options) override;

  void ShowWindow(WindowHandle window, ShowCommand command) override {
    OnWindow(window, [command](Native* n) {
      GtkWindow* w = GTK_WINDOW(n->window);
      switch (command) {
        case ShowCommand::kHide:
          Hide(n);
          break;
        case ShowCommand::kShow:
          Show(n);
          break;
        case ShowCommand::kShowNoActivate:
          // Mapped with a user time of 0, which tells the window manager not to focus it.
          gtk_window_set_focus_on_map(w, FALSE);
          Show(n);
          gtk_window_set_focus_on_map(w, TRUE);
          break;
        case ShowCommand::kMinimize:
          gtk_window_iconify(w);
          break;
        case ShowCommand::kMaximize:
          Show(n);
          gtk_window_maximize(w);
          break;
        case ShowCommand::kRestore:
          Show(n);
          if (n->state->minimized) {
            gtk_window_deiconify(w);
          } else {
            gtk_window_unmaximize(w);
          }
          break;
      }
    });
  }

  bool IsMinimized(WindowHandle window) override {
    std::shared_ptr<SharedState> s = State(window);
    return s && s->minimized;
  }
  bool IsMaximized(WindowHandle window) override {
    std::shared_ptr<SharedState> s = State(window);
    return s && s->maximized;
  }

  void SetForeground(WindowHandle window, uint32_t inputTime) override {
    OnWindow(window, [inputTime](Native* n) {
      // The window manager's focus-stealing prevention lets the window take the focus when the
      // time is not older than the user's last input elsewhere: the time of the input that
      // asked for the window (a hotkey press, which only the grab saw), else the X server's
      // time now, for a request that answers the user's input in one of our own windows.
      guint32 time = inputTime;
      if (time == 0) {
        GdkWindow* gdk = gtk_widget_get_window(n->window);
        time = gdk != nullptr ? gdk_x11_get_server_time(gdk) : GDK_CURRENT_TIME;
      }
      gtk_window_present_with_time(GTK_WINDOW(n->window), time);
    });
  }

  void Place(WindowHandle window, Point position, int width, int height, bool topmost) override {
    OnWindow(window, [this, position, width, height, topmost](Native* n) {
      GtkWindow* w = GTK_WINDOW(n->window);
      gtk_window_set_keep_above(w, topmost ? TRUE : FALSE);
      // Moved before it is shown: a hidden window shows nowhere but in its place.
      Unpark(n);
      n->placePending = false;
      gtk_window_move(w, position.X, position.Y);
      gtk_window_resize(w, width, height);
      gtk_widget_show(n->window);
      if (!topmost) {
        gdk_window_raise(gtk_widget_get_window(n->window));
      }
      refreshMonitors();
    });
  }

  void PostClose(WindowHandle window) override { OnWindow(window, RequestClose); }

  void CloseDialogs(WindowHandle owner) override { OnWindow(owner, CloseDialogsOf); }

  void BeginMove(WindowHandle window) override {
    OnWindow(window, [](Native* n) {
      if (!n->press.down) {
        return;  // the button is up again: a move now would never end
      }
      gtk_window_begin_move_drag(GTK_WINDOW(n->window), static_cast<gint>(n->press.button),
                                 static_cast<gint>(n->press.x), static_cast<gint>(n->press.y),
                                 n->press.time);
    });
  }

  void BeginResize(WindowHandle window, uint32_t edge) override {
    static const std::map<uint32_t, GdkWindowEdge> kEdges = {
        {kEdgeLeft, GDK_WINDOW_EDGE_WEST},
        {kEdgeRight, GDK_WINDOW_EDGE_EAST},
        {kEdgeTop, GDK_WINDOW_EDGE_NORTH},
        {kEdgeTopLeft, GDK_WINDOW_EDGE_NORTH_WEST},
        {kEdgeTopRight, GDK_WINDOW_EDGE_NORTH_EAST},
        {kEdgeBottom, GDK_WINDOW_EDGE_SOUTH},
        {kEdgeBottomLeft, GDK_WINDOW_EDGE_SOUTH_WEST},
        {kEdgeBottomRight, GDK_WINDOW_EDGE_SOUTH_EAST},
    };
    auto it = kEdges.find(edge);
    if (it == kEdges.end()) {
      return;
    }
    OnWindow(window, [gdkEdge = it->second](Native* n) {
      if (!n->press.down) {
        return;
      }
      gtk_window_begin_resize_drag(
          GTK_WINDOW(n->window), gdkEdge, static_cast<gint>(n->press.button),
          static_cast<gint>(n->press.x), static_cast<gint>(n->press.y), n->press.time);
    });
  }

  base::Status SetIcon(WindowHandle window, const imaging::RGBAImage& big,
                       const imaging::RGBAImage& small) override {
    base::Status result = base::Error("window HWND is empty");
    base::Status ran = GtkThread::Call([&] {
      Native* n = Find(window);
      if (n == nullptr) {
        return;
      }
      GdkPixbuf* pictures[] = {PixbufOf(big), PixbufOf(small)};
      GList* list = nullptr;
      for (GdkPixbuf* picture : pictures) {
        list = g_list_append(list, picture);
      }
      gtk_window_set_icon_list(GTK_WINDOW(n->window), list);
      g_list_free(list);
      for (GdkPixbuf* picture : pictures) {
        g_object_unref(picture);
      }
      result = base::Ok();
    });
    return ran.ok() ? result : ran;
  }

  std::optional<Point> CursorPosition() override {
    std::lock_guard lock(pointerMu_);
    ::Window root = 0;
    ::Window child = 0;
    int x = 0;
    int y = 0;
    int wx = 0;
    int wy = 0;
    unsigned int mask = 0;
    if (XQueryPointer(pointer_, DefaultRootWindow(pointer_), &root, &child, &x, &y, &wx, &wy,
                      &mask) == False) {
      return std::nullopt;
    }
    return Point{x, y};
  }

  std::optional<Rect> WorkAreaAt(Point point) override {
    std::lock_guard lock(monitorsMu_);
    std::vector<Rect> geometries;
    geometries.reserve(monitors_.size());
    for (const Monitor& m : monitors_) {
      geometries.push_back(m.geometry);
    }
    std::optional<size_t> i = NearestRect(geometries, point);
    if (!i) {
      return std::nullopt;
    }
    return monitors_[*i].workArea;
  }

  base::Result<PickResult> PickFiles(WindowHandle owner, const FilePickOptions& options) override {
    return Pick(owner, options.Title, GTK_FILE_CHOOSER_ACTION_OPEN, &options);
  }
  base::Result<PickResult> PickFolder(WindowHandle owner, const std::string& title) override {
    return Pick(owner, title, GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER, nullptr);
  }

  // GTK thread only.
  void Forget(WindowHandle window) {
    std::lock_guard lock(statesMu_);
    states_.erase(window);
  }
  void Remember(WindowHandle window, std::shared_ptr<SharedState> state) {
    std::lock_guard lock(statesMu_);
    states_[window] = std::move(state);
  }

 private:
  // Runs the work on the window's native side, on the GTK thread, without waiting.
  template <typename Fn>
  static void OnWindow(WindowHandle window, Fn fn) {
    if (window == 0) {
      return;
    }
    GtkThread::Post([window, fn = std::move(fn)] {
      if (Native* n = Find(window)) {
        fn(n);
      }
    });
  }

  std::shared_ptr<SharedState> State(WindowHandle window) {
    std::lock_guard lock(statesMu_);
    auto it = states_.find(window);
    return it != states_.end() ? it->second : nullptr;
  }

  // GTK thread only: the monitors and their work areas, kept for readers on any thread.
  void refreshMonitors() {
    GdkDisplay* display = gdk_display_get_default();
    std::vector<Monitor> monitors;
    for (int i = 0; i < gdk_display_get_n_monitors(display); ++i) {
      GdkMonitor* monitor = gdk_display_get_monitor(display, i);
      GdkRectangle geometry;
      GdkRectangle work;
      gdk_monitor_get_geometry(monitor, &geometry);
      gdk_monitor_get_workarea(monitor, &work);
      monitors.push_back({FromGdk(geometry), FromGdk(work)});
    }
    std::lock_guard lock(monitorsMu_);
    monitors_ = std::move(monitors);
  }

  base::Result<PickResult> Pick(WindowHandle owner, const std::string& title,
                                GtkFileChooserAction action, const FilePickOptions* options);

  std::mutex pointerMu_;
  ::Display* pointer_ = nullptr;
  std::mutex monitorsMu_;
  std::vector<Monitor> monitors_;
  std::mutex statesMu_;
  std::map<WindowHandle, std::shared_ptr<SharedState>> states_;
};

class GtkWebView final : public WebView {
 public:
  GtkWebView(System* system, WindowHandle handle, std::shared_ptr<ViewLoop> loop)
      : system_(system), handle_(handle), loop_(std::move(loop)) {}

  [[nodiscard]] WindowHandle Handle() const override { return handle_; }

  base::Status Bind(const std::string& name, BoundFunction fn) override {
    return loop_->Bind(name, std::move(fn));
  }

  base::Status SetFrame(FrameOptions options) override {
    bool found = false;
    base::Status ran = GtkThread::Call([&] {
      Native* n = Find(handle_);
      if (n == nullptr) {
        return;
      }
      found = true;
      GtkWindow* w = GTK_WINDOW(n->window);
      if (!options.Resizable) {
        // A window that cannot be resized takes its content's own size: hold it at its size.
        int width = 0;
        int height = 0;
        gtk_window_get_default_size(w, &width, &height);
        gtk_widget_set_size_request(GTK_WIDGET(n->view), width, height);
      }
      gtk_window_set_resizable(w, options.Resizable ? TRUE : FALSE);
      if (options.MinWidth > 0 || options.MinHeight > 0) {
        GdkGeometry hints{};
        hints.min_width = options.MinWidth > 0 ? options.MinWidth : 1;
        hints.min_height = options.MinHeight > 0 ? options.MinHeight : 1;
        gtk_window_set_geometry_hints(w, nullptr, &hints, GDK_HINT_MIN_SIZE);
      }
      n->onClose = std::move(options.OnClose);
    });
    if (!ran.ok()) {
      return ran;
    }
    return found ? base::Ok() : base::Status(base::Error("the window is gone"));
  }

  // Every page gets a key of its own: a script of a replaced page can outlive its document (a
  // promise settled later runs in the old page's context), and its calls carry the old key, so
  // they are refused instead of being taken as calls of the page that replaced it.
  void LoadHTML(const std::string& html) override {
    std::string key = RandomKey();
    std::string script = BridgeScript(loop_->Names(), key) + PasteScript(key);
    GtkThread::Post([handle = handle_, html, script = std::move(script), key = std::move(key)] {
      Native* n = Find(handle);
      if (n == nullptr) {
        return;
      }
      webkit_user_content_manager_remove_all_scripts(n->content);
      WebKitUserScript* user =
          webkit_user_script_new(script.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                 WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
      webkit_user_content_manager_add_script(n->content, user);
      webkit_user_script_unref(user);
      ++n->page;  // the page shown now is on its way out
      n->key = key;
      n->loading = true;
      n->allowLoad = true;
      webkit_web_view_load_html(n->view, html.c_str(), nullptr);
    });
  }

  void Dispatch(std::function<void()> work) override { loop_->Dispatch(std::move(work)); }

  void Evaluate(const std::string& script) override {
    GtkThread::Post([handle = handle_, script] {
      if (Native* n = Find(handle)) {
        webkit_web_view_evaluate_javascript(n->view, script.c_str(),
                                            static_cast<gssize>(script.size()), nullptr, nullptr,
                                            nullptr, nullptr, nullptr);
      }
    });
  }

  void Run() override { loop_->Run(); }
  void Terminate() override { loop_->Terminate(); }

  void Destroy() override {
    WindowHandle handle = handle_;
    System* system = system_;
    (void)GtkThread::Call([handle, system] {
      Native* n = Find(handle);
      if (n == nullptr) {
        return;
      }
      CloseDialogsOf(n);
      ForgetDrag(n);
      registry().windows.erase(handle);
      system->Forget(handle);
      g_signal_handlers_disconnect_by_data(n->content, n);
      g_signal_handlers_disconnect_by_data(n->view, n);  // nothing reaches it while it ends
      gtk_widget_destroy(n->window);
      g_object_unref(n->content);
      delete n;
    });
  }

 private:
  System* system_;
  const WindowHandle handle_;
  std::shared_ptr<ViewLoop> loop_;
};

base::Result<std::shared_ptr<WebView>> System::CreateWebView(const WebViewOptions& options) {
  auto loop = std::make_shared<ViewLoop>();
  const std::string key = RandomKey();
  WindowHandle handle = 0;
  base::Status ran = GtkThread::Call([&] {
    Registry& r = registry();
    auto* n = new Native();
    n->loop = loop;
    n->state = std::make_shared<SharedState>();
    n->key = key;
    n->debug = options.Debug;
    n->content = webkit_user_content_manager_new();
    g_signal_connect(n->content, "script-message-with-reply-received::qv", G_CALLBACK(OnMessage),
                     n);
    webkit_user_content_manager_register_script_message_handler_with_reply(n->content, kHandlerName,
                                                                           nullptr);
    g_signal_connect(n->content, "script-message-with-reply-received::qvpaste",
                     G_CALLBACK(OnPasteMessage), n);
    webkit_user_content_manager_register_script_message_handler_with_reply(
        n->content, kPasteHandlerName, nullptr);
    // A living view as relative: the new one joins its web process, with a user content
    // manager of its own.
    WebKitWebView* relative = r.windows.empty() ? nullptr : r.windows.begin()->second->view;
    GObject* view =
        relative != nullptr
            ? G_OBJECT(g_object_new(WEBKIT_TYPE_WEB_VIEW, "related-view", relative,
                                    "user-content-manager", n->content, nullptr))
            : G_OBJECT(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", r.context, "settings",
                                    r.settings, "user-content-manager", n->content, nullptr));
    n->view = WEBKIT_WEB_VIEW(view);
    g_signal_connect(n->view, "decide-policy", G_CALLBACK(OnDecidePolicy), n);
    g_signal_connect(n->view, "load-changed", G_CALLBACK(OnLoadChanged), n);
    g_signal_connect(n->view, "web-process-terminated", G_CALLBACK(OnWebProcessTerminated), n);
    g_signal_connect(n->view, "create", G_CALLBACK(OnCreate), n);
    g_signal_connect(n->view, "permission-request", G_CALLBACK(OnPermission), n);
    g_signal_connect(n->view, "context-menu", G_CALLBACK(OnContextMenu), n);
    g_signal_connect(n->view, "button-press-event", G_CALLBACK(OnButton), n);
    g_signal_connect(n->view, "button-release-event", G_CALLBACK(OnButton), n);
    g_signal_connect(n->view, "drag-data-received", G_CALLBACK(OnDragData), n);
    g_signal_connect(n->view, "drag-drop", G_CALLBACK(OnDragDrop), n);
    n->maxDroppedFileBytes = options.MaxDroppedFileBytes;

    n->window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    GtkWindow* w = GTK_WINDOW(n->window);
    gtk_window_set_title(w, options.Title.c_str());
    // Every window draws its own frame in its page.
    gtk_window_set_decorated(w, FALSE);
    gtk_window_set_default_size(w, options.Width > 0 ? options.Width : 640,
                                options.Height > 0 ? options.Height : 480);
    if (options.Center) {
      // Placed by the program rather than by GTK, which centres on the pointer's monitor.
      GdkDisplay* display = gdk_display_get_default();
      GdkMonitor* primary = gdk_display_get_primary_monitor(display);
      if (primary == nullptr && gdk_display_get_n_monitors(display) > 0) {
        primary = gdk_display_get_monitor(display, 0);
      }
      if (primary != nullptr) {
        GdkRectangle screen;
        gdk_monitor_get_geometry(primary, &screen);
        int width = 0;
        int height = 0;
        gtk_window_get_default_size(w, &width, &height);
        n->homeX = screen.x + (screen.width - width) / 2;
        n->homeY = screen.y + (screen.height - height) / 2;
        n->placePending = true;
        gtk_window_move(w, n->homeX, n->homeY);
      }
    }
    gtk_container_add(GTK_CONTAINER(n->window), GTK_WIDGET(n->view));
    g_signal_connect(n->window, "delete-event", G_CALLBACK(OnDelete), n);
    g_signal_connect(n->window, "window-state-event", G_CALLBACK(OnWindowState), n);
    gtk_widget_realize(n->window);
    handle = gdk_x11_window_get_xid(gtk_widget_get_window(n->window));
    n->handle = handle;
    n->serial = ++r.made;
    r.windows[handle] = n;
    Remember(handle, n->state);
    gtk_widget_show_all(n->window);
    PlaceAtHome(n);  // and again when it is first shown after being hidden
    if (options.AutoFocus) {
      gtk_widget_grab_focus(GTK_WIDGET(n->view));
    }
    refreshMonitors();
  });
  if (!ran.ok()) {
    return base::Error::Wrap(ran.error(), "create web view: {}", ran.error());
  }
  return std::shared_ptr<WebView>(std::make_shared<GtkWebView>(this, handle, loop));
}

// Filters match regardless of letter case ("IMG.JPG" is an image too); GTK's own patterns do
// not.
gboolean MatchExtension(const GtkFileFilterInfo* info, gpointer data) {
  const auto* extensions = static_cast<const std::vector<std::string>*>(data);
  const char* name = info->filename != nullptr ? info->filename : info->display_name;
  if (name == nullptr) {
    return FALSE;
  }
  std::string lower(name);
  for (char& c : lower) {
    c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  }
  for (const std::string& ext : *extensions) {
    if (lower.size() >= ext.size() &&
        lower.compare(lower.size() - ext.size(), ext.size(), ext) == 0) {
      return TRUE;
    }
  }
  return FALSE;
}

base::Result<PickResult> System::Pick(WindowHandle owner, const std::string& title,
                                      GtkFileChooserAction action, const FilePickOptions* options) {
  auto answer = std::make_shared<std::promise<PickResult>>();
  std::future<PickResult> result = answer->get_future();
  std::optional<FilePickOptions> files;
  if (options != nullptr) {
    files = *options;
  }
  const bool posted = GtkThread::Post([owner, title, action, files, answer] {
    Native* parent = Find(owner);
    if (parent != nullptr && parent->dialogsClosed) {
      answer->set_value(PickResult{{}, true});
      return;
    }
    GtkWidget* dialog = gtk_file_chooser_dialog_new(
        title.c_str(), parent != nullptr ? GTK_WINDOW(parent->window) : nullptr, action, "_Cancel",
        GTK_RESPONSE_CANCEL, action == GTK_FILE_CHOOSER_ACTION_OPEN ? "_Open" : "_Select",
        GTK_RESPONSE_ACCEPT, nullptr);
    GtkFileChooser* chooser = GTK_FILE_CHOOSER(dialog);
    gtk_window_set_modal(GTK_WINDOW(dialog), TRUE);
    gtk_file_chooser_set_local_only(chooser, TRUE);
    // In the user's home folder rather than the list of recent files.
    gtk_file_chooser_set_current_folder(chooser, g_get_home_dir());
    if (files) {
      gtk_file_chooser_set_select_multiple(chooser, files->Multiple ? TRUE : FALSE);
      GtkFileFilter* filter = gtk_file_filter_new();
      gtk_file_filter_set_name(filter, files->FilterName.c_str());
      auto* extensions = new std::vector<std::string>(files->Extensions);
      gtk_file_filter_add_custom(
          filter,
          static_cast<GtkFileFilterFlags>(GTK_FILE_FILTER_FILENAME | GTK_FILE_FILTER_DISPLAY_NAME),
          MatchExtension, extensions,
          [](gpointer data) { delete static_cast<std::vector<std::string>*>(data); });
      gtk_file_chooser_add_filter(chooser, filter);
    }
    // Answered once: by the response, else (the dialog went without one) as cancelled.
    struct Holder {
      std::shared_ptr<std::promise<PickResult>> promise;
      bool answered = false;
    };
    auto* holder = new Holder{answer};
    g_signal_connect_data(
        dialog, "response", G_CALLBACK(+[](GtkDialog* d, gint response, gpointer data) {
          auto* h = static_cast<Holder*>(data);
          PickResult picked;
          picked.Cancelled = response != GTK_RESPONSE_ACCEPT;
          if (!picked.Cancelled) {
            GSList* names = gtk_file_chooser_get_filenames(GTK_FILE_CHOOSER(d));
            for (GSList* it = names; it != nullptr; it = it->next) {
              picked.Paths.emplace_back(static_cast<char*>(it->data));
            }
            g_slist_free_full(names, g_free);
          }
          if (!h->answered) {
            h->answered = true;
            h->promise->set_value(std::move(picked));
          }
          gtk_widget_destroy(GTK_WIDGET(d));
        }),
        holder,
        +[](gpointer data, GClosure* /*closure*/) {
          auto* h = static_cast<Holder*>(data);
          if (!h->answered) {
            h->promise->set_value(PickResult{{}, true});
          }
          delete h;
        },
        static_cast<GConnectFlags>(0));
    if (parent != nullptr) {
      parent->dialogs.push_back(dialog);
      g_signal_connect_data(dialog, "destroy", G_CALLBACK(+[](GtkWidget* d, gpointer data) {
                              if (Native* owner = Find(reinterpret_cast<WindowHandle>(data))) {
                                auto& open = owner->dialogs;
                                open.erase(std::remove(open.begin(), open.end(), d), open.end());
                              }
                            }),
                            reinterpret_cast<gpointer>(owner), nullptr,
                            static_cast<GConnectFlags>(0));
    }
    gtk_widget_show(dialog);
  });
  if (!posted) {
    return base::Error("GTK thread is not running");
  }
  return result.get();
}

}  // namespace

void PrepareWebProcesses() {
  setenv("WEBKIT_DISABLE_DMABUF_RENDERER", "1", 0);  // NOLINT(concurrency-mt-unsafe)
}

base::Result<std::unique_ptr<WebKitWindowSystem>> WebKitWindowSystem::Open() {
  QV_RETURN_IF_ERROR(GtkThread::Start());
  auto system = std::make_unique<System>();
  QV_RETURN_IF_ERROR(system->Init());
  return std::unique_ptr<WebKitWindowSystem>(std::move(system));
}

}  // namespace quorvanta::platform::linux_x11
