// What the window tests share: the program's components behind the windows (the job service
// over a translator the test answers, the clipboard manager over an in-process desktop, a log)
// and calls of bound functions with a bounded wait.
#pragma once

#include <chrono>
#include <future>
#include <string>

#include "app/service.h"
#include "app/testing/fakes.h"
#include "base/json.h"
#include "clipboard/clipboard.h"
#include "config/config.h"
#include "platform/memory/memory_desktop.h"
#include "platform/webview.h"

namespace quorvanta::window::testing {

struct Components {
  platform::memory::MemoryDesktop desktop;
  app::testing::Log log;
  app::testing::ScriptedTranslator translator;
  language::LanguageIdentifier identifier = app::testing::FixedIdentifier({});
  app::Service service{base::Context::Background(), translator, identifier, "ru", "en", log};
  clipboard::Manager clip{desktop, desktop, log};
  config::Config cfg = config::Default();
};

// The reply of a page call, or "no reply" when none came within ten seconds.
inline platform::Reply Await(std::future<platform::Reply> reply) {
  if (reply.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
    return base::Error("no reply");
  }
  return reply.get();
}

// The reply as the page sees it: the JSON text, or "error: <text>".
inline std::string Shown(const platform::Reply& reply) {
  return reply.ok() ? base::Write(*reply) : "error: " + reply.error().Message();
}

inline base::Json Args(std::initializer_list<base::Json> items) {
  base::Json list = base::Json::array();
  for (const auto& item : items) {
    list.push_back(item);
  }
  return list;
}

}  // namespace quorvanta::window::testing
