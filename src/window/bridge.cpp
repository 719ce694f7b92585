/*
 * Connects page script to the application: each binder installs named functions on a web view, and
 * a page call passes through Typed, which checks and decodes the arguments, then a lambda, then
 * the service, clipboard, popup or window it needs. The result returns as JSON or as an error that
 * rejects the page's promise. Translations are asynchronous, so the start functions answer an id
 * that the page polls with. In the other direction, the script builders turn state into JavaScript
 * that raises an event in the page. The lambdas hold raw pointers, so the objects behind them must
 * outlive the view.
 */
#include "window/bridge.h"

#include <cmath>
#include <utility>

#include "language/language.h"
#include "translation/json.h"
#include "window/frame.h"
#include "window/popup.h"

namespace quorvanta::window {

namespace {

constexpr const char* kPopupUnavailable = "quick translation popup is unavailable";

// Builds the list anew on each call and keeps the order of language::Supported(), which the page
// receives unchanged.
base::Json LanguagesJson() {
  base::Json list = base::Json::array();
  for (const language::Language& l : language::Supported()) {
    list.push_back(language::ToJson(l));
  }
  return list;
}

// Binds one function, wrapping a failure as "create binding <name>: <cause>".
base::Status BindNamed(platform::WebView& view, const std::string& name,
                       platform::BoundFunction fn) {
  base::Status st = view.Bind(name, std::move(fn));
  if (!st.ok()) {
    // The cause is passed twice: once as the error being wrapped and once for the message, as in
    // "create binding GetPopupState: refused".
    return base::Error::Wrap(st.error(), "create binding {}: {}", name, st.error());
  }
  return base::Ok();
}

// Serves both text and image jobs, as the overload of app::ToJson is picked by T. An error, such
// as an unknown job id, goes to the page unchanged.
template <typename T>
platform::Reply JobReply(const base::Result<T>& result) {
  if (!result.ok()) {
    return result.error();
  }
  return app::ToJson(*result);
}

platform::Reply IDReply(const base::Result<std::string>& id) {
  if (!id.ok()) {
    return id.error();
  }
  return base::Json(*id);
}

}  // namespace

namespace detail {
// Counts from one for the reader of the message: index 0 becomes "argument 1".
std::string ArgumentPath(size_t index) { return "argument " + std::to_string(index + 1); }
}  // namespace detail

// Typed picks among these overloads by the type of the tuple element it fills, so a bound function
// with a new parameter type needs an overload of its own.
base::Status DecodeArgument(const base::Json& value, std::string_view path, std::string* out) {
  return base::DecodeString(value, path, out);
}

base::Status DecodeArgument(const base::Json& value, std::string_view path, double* out) {
  return base::DecodeDouble(value, path, out);
}

// The path is not used for the structured requests: their decoders name the offending field
// instead, as in: unknown field "model".
base::Status DecodeArgument(const base::Json& value, std::string_view /*path*/,
                            translation::TranslateRequest* out) {
  return translation::Decode(value, out);
}

base::Status DecodeArgument(const base::Json& value, std::string_view /*path*/,
                            translation::ImageTranslateRequest* out) {
  return translation::Decode(value, out);
}

base::Status DecodeArgument(const base::Json& value, std::string_view /*path*/,
                            config::Config* out) {
  return config::Decode(value, out);
}

platform::Reply NullReply(const base::Status& status) {
  if (!status.ok()) {
    return status.error();
  }
  return base::Json(nullptr);
}

// Hands the page only these settings, not the whole configuration. The two image limits belong
// together: 10485760 bytes make 3495254 groups of three, the last one padded, and at four
// characters each that is 13981016 in Base64.
base::Json ClientConfig(const config::Config& cfg) {
  return base::Json{
      {"defaultLanguagePair",
       {{"first", cfg.DefaultLanguagePair.First.Active},
        {"second", cfg.DefaultLanguagePair.Second.Active}}},
      {"fallbackTargetLanguage", cfg.FallbackTargetLanguage.Active},
      {"maxInputCharacters", cfg.Limits.MaxInputCharacters},
      {"maxImageBytes", kMaxImageBytes},
      {"maxImageBase64Characters", kMaxImageBase64Characters},
  };
}

// The lambdas outlive this call, so everything they need is copied out of `b` first, and capturing
// `b` itself would leave a dangling reference. Service and Clipboard must not be null, as they are
// used without a test; QuickPopup and CloseOverride may be empty.
base::Status BindCommon(platform::WebView& view, platform::WindowSystem& windows,
                        const CommonBindings& b) {
  app::Service* service = b.Service;
  clipboard::Manager* clip = b.Clipboard;
  Popup* popup = b.QuickPopup;
  platform::WebView* self = &view;
  platform::WindowSystem* system = &windows;
  // Built once at binding time, so GetConfig gives the same answer for as long as the view lives.
  const base::Json clientConfig = ClientConfig(b.Config);
  const std::string mode = b.Mode;
  std::function<void()> closeOverride = b.CloseOverride;

  // A vector rather than a map, because functions are bound in the order listed and the tests
  // compare that order.
  const std::vector<std::pair<std::string, platform::BoundFunction>> functions = {
      {"Translate", Typed<translation::TranslateRequest>(
                        [service](const translation::TranslateRequest& request) {
                          // Only starts the job. The page passes the returned id to GetTranslation
                          // until the job is finished.
                          return IDReply(service->StartTranslate(request));
                        })},
      {"GetTranslation",
       Typed<std::string>([service](const std::string& id) { return JobReply(service->Job(id)); })},
      {"TranslateImage", Typed<translation::ImageTranslateRequest>(
                             [service](const translation::ImageTranslateRequest& request) {
                               return IDReply(service->StartImageTranslate(request));
                             })},
      {"GetImageTranslation", Typed<std::string>([service](const std::string& id) {
         return JobReply(service->ImageJob(id));
       })},
      {"GetConfig", Typed<>([clientConfig]() -> platform::Reply { return clientConfig; })},
      {"GetSupportedLanguages", Typed<>([]() -> platform::Reply { return LanguagesJson(); })},
      {"GetWindowMode", Typed<>([mode]() -> platform::Reply { return base::Json(mode); })},
      {"WindowMinimize", Typed<>([system, self] {
         MinimizeWindow(*system, self->Handle());
         return NullReply();
       })},
      {"WindowToggleMaximize", Typed<>([system, self]() -> platform::Reply {
         // Answers the new state, true when the window is now maximized, so the page need not ask
         // for it separately.
         return base::Json(ToggleWindowMaximized(*system, self->Handle()));
       })},
      {"WindowClose", Typed<>([system, self, mode, popup, closeOverride] {
         // The override comes first, so a window that supplies one decides for itself what closing
         // means. Next, a popup is only hidden so that it can be shown again, and any other window
         // is really closed.
         if (closeOverride) {
           closeOverride();
         } else if (mode == "popup" && popup != nullptr) {
           popup->Hide();
         } else {
           CloseWindow(*system, self->Handle());
         }
         return NullReply();
       })},
      {"WindowDrag", Typed<>([system, self] {
         DragWindow(*system, self->Handle());
         return NullReply();
       })},
      {"WindowResize", Typed<double>([system, self](double code) {
         // Truncated to a whole number; anything that is not an edge code does nothing.
         if (std::isfinite(code) && code >= 0 && code < 1e9) {
           // The range test comes before the cast because converting a double that does not fit in
           // uint32_t is undefined. 13.7 becomes 13, while -1 and 1e300 never get here.
           ResizeWindow(*system, self->Handle(), static_cast<uint32_t>(std::trunc(code)));
         }
         return NullReply();
       })},
      {"CopyText", Typed<std::string>([clip](const std::string& text) {
         // Refused before the clipboard is touched, so its present content survives.
         if (text.empty()) {
           return NullReply(base::Error("nothing to copy"));
         }
         return NullReply(clip->WriteText(text));
       })},
      {"HidePopup", Typed<>([popup] {
         // With no popup there is nothing to hide, which counts as success. The next two functions
         // reject instead, because the page expects them to have an effect.
         if (popup != nullptr) {
           popup->Hide();
         }
         return NullReply();
       })},
      {"SetQuickTranslationTarget", Typed<std::string>([popup](const std::string& code) {
         if (popup == nullptr) {
           return NullReply(base::Error(kPopupUnavailable));
         }
         return NullReply(popup->ChangeQuickTranslationTarget(code));
       })},
      {"ReplaceQuickTranslation", Typed<>([popup] {
         if (popup == nullptr) {
           return NullReply(base::Error(kPopupUnavailable));
         }
         return NullReply(popup->ReplaceQuickTranslation());
       })},
      {"GetPopupState", Typed<>([popup]() -> platform::Reply {
         // Without a popup the page gets a default state of the usual shape, so it needs no
         // special case.
         return app::ToJson(popup != nullptr ? popup->State() : app::PopupState{});
       })},
  };
  for (const auto& [name, fn] : functions) {
    // Returns at the first failure. Functions bound before it stay bound, so the caller has to
    // give up the view as a whole.
    QV_RETURN_IF_ERROR(BindNamed(view, name, fn));
  }
  return base::Ok();
}

// The function is bound even when the batch window is missing, so the page gets a reason rather
// than an unknown function.
base::Status BindImageBatchLauncher(platform::WebView& view, std::function<base::Status()> open,
                                    std::optional<base::Error> unavailable) {
  base::Status st = view.Bind(
      "OpenImageBatchWindow",
      Typed<>([open = std::move(open), unavailable = std::move(unavailable)] {
        if (open) {
          // Runs on every call, so an error from one attempt does not prevent a later one from
          // succeeding.
          return NullReply(open());
        }
        return NullReply(unavailable ? *unavailable : base::Error("Batch Images is unavailable"));
      }));
  if (!st.ok()) {
    return base::Error::Wrap(st.error(), "create binding OpenImageBatchWindow: {}", st.error());
  }
  return base::Ok();
}

std::string ViewEventScript(std::string_view view) {
  // Only "main" and "settings" occur, so the view goes in unescaped.
  return "window.dispatchEvent(new CustomEvent('quorvanta-view',{detail:'" + std::string(view) +
         "'}))";
}

std::string PopupEventScript(const base::Json& state) {
  return "window.dispatchEvent(new CustomEvent('translator-popup',{detail:" + base::Write(state) +
         "}))";
}

// The detail is written as JSON here too, so text inside the result cannot end the expression
// early.
std::string UpdateCheckEventScript(const base::Json& result) {
  return "window.dispatchEvent(new CustomEvent(\"application-update-check-result\", { detail: " +
         base::Write(result) + " }));";
}

}  // namespace quorvanta::window
