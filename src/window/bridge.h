// The page bridge: the functions bound into the pages of the main window, the popup and the
// Batch Images window, the binders that install them, and the scripts of the pushed events.
//
// A bound function receives the page's arguments as a JSON array. The wrong number of
// arguments rejects the page's promise with "function arguments mismatch" and an argument that
// does not decode rejects it with the decoder's message; the function does not run. An error
// rejects with its text as a plain string; a function without a value resolves with null.
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>

#include "app/service.h"
#include "base/json.h"
#include "base/result.h"
#include "clipboard/clipboard.h"
#include "config/config.h"
#include "imagebatch/service.h"
#include "platform/webview.h"
#include "translation/types.h"

namespace quorvanta::window {

class Popup;
class MainWindow;

inline constexpr std::string_view kArgumentsMismatch = "function arguments mismatch";

// Argument decoders, by the bound function's parameter types.
base::Status DecodeArgument(const base::Json& value, std::string_view path, std::string* out);
base::Status DecodeArgument(const base::Json& value, std::string_view path, double* out);
base::Status DecodeArgument(const base::Json& value, std::string_view path,
                            translation::TranslateRequest* out);
base::Status DecodeArgument(const base::Json& value, std::string_view path,
                            translation::ImageTranslateRequest* out);
base::Status DecodeArgument(const base::Json& value, std::string_view path, config::Config* out);
base::Status DecodeArgument(const base::Json& value, std::string_view path,
                            imagebatch::StartImageBatchRequest* out);

namespace detail {
std::string ArgumentPath(size_t index);

template <typename Tuple, size_t... I>
base::Status DecodeAll(const base::Json& args, Tuple& values, std::index_sequence<I...> /*seq*/) {
  base::Status st;
  ((st = st.ok() ? DecodeArgument(args[I], ArgumentPath(I), &std::get<I>(values)) : st), ...);
  return st;
}
}  // namespace detail

// A bound function of typed parameters: `fn` takes the decoded arguments and answers a reply.
template <typename... Args, typename Fn>
platform::BoundFunction Typed(Fn fn) {
  return [fn = std::move(fn)](const base::Json& args) -> platform::Reply {
    if (!args.is_array() || args.size() != sizeof...(Args)) {
      return base::Error(std::string(kArgumentsMismatch));
    }
    std::tuple<Args...> values;
    if (base::Status st = detail::DecodeAll(args, values, std::index_sequence_for<Args...>{});
        !st.ok()) {
      return st.error();
    }
    return std::apply(fn, values);
  };
}

// Replies: null for success without a value, else the error.
platform::Reply NullReply(const base::Status& status = base::Ok());

// The client configuration every page reads with GetConfig.
inline constexpr int64_t kMaxImageBytes = 10485760;
inline constexpr int64_t kMaxImageBase64Characters = 13981016;
base::Json ClientConfig(const config::Config& cfg);

// What bindCommon installs: the functions of every React page.
struct CommonBindings {
  std::string Mode;  // "main", "popup" or "batch"
  config::Config Config;
  app::Service* Service = nullptr;
  clipboard::Manager* Clipboard = nullptr;
  Popup* QuickPopup = nullptr;          // may be absent
  std::function<void()> CloseOverride;  // may be absent
};

base::Status BindCommon(platform::WebView& view, platform::WindowSystem& windows,
                        const CommonBindings& bindings);
base::Status BindMainSettings(platform::WebView& view, MainWindow& main);
// OpenImageBatchWindow: `open` opens the Batch Images window; without one (empty `open`) it
// rejects with `unavailable`, or "Batch Images is unavailable" when no reason was stored.
base::Status BindImageBatchLauncher(platform::WebView& view, std::function<base::Status()> open,
                                    std::optional<base::Error> unavailable);
base::Status BindApplicationUpdater(platform::WebView& view, MainWindow& main);

// The scripts of the pushed events.
std::string ViewEventScript(std::string_view view);
std::string PopupEventScript(const base::Json& state);
std::string UpdateCheckEventScript(const base::Json& result);

}  // namespace quorvanta::window
