#include "platform/desktop.h"

#include <utility>

namespace quorvanta::platform {

const std::string* ClipboardContents::Text() const {
  for (const auto& format : Formats) {
    if (format.Name == kTextFormat) {
      return &format.Data;
    }
  }
  return nullptr;
}

ClipboardContents ClipboardContents::OfText(std::string text) {
  ClipboardContents contents;
  contents.Formats.push_back({std::string(kTextFormat), std::move(text)});
  return contents;
}

}  // namespace quorvanta::platform
