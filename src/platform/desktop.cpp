/*
 * Decodes clipboard formats to UTF-8 text: a lookup goes through the text format names in order of
 * preference and takes the first format that PlainText can decode.
 */
#include "platform/desktop.h"

#include <algorithm>
#include <utility>

#include "base/format.h"

namespace quorvanta::platform {

std::optional<std::string> PlainText(const ClipboardFormat& format) {
  // An empty Type means the data's type is the Name, so a "TEXT" format without a Type matches no
  // branch below and yields nullopt.
  const std::string& type = format.Type.empty() ? format.Name : format.Type;
  if (std::find(kTextFormats.begin(), kTextFormats.end(), format.Name) == kTextFormats.end() ||
      format.ItemBits != 8) {
    return std::nullopt;
  }
  if (type == "UTF8_STRING" || type == "text/plain;charset=utf-8") {
    return base::ToValidUTF8(format.Data);
  }
  if (type == "STRING") {
    std::string text;
    text.reserve(format.Data.size());
    for (char c : format.Data) {
      // The cast keeps bytes from 0x80 up from turning negative where char is signed: 0xFC must
      // arrive as 252, the code of ü.
      base::AppendRune(text, static_cast<unsigned char>(c));
    }
    return text;
  }
  return std::nullopt;
}

std::optional<std::string> ClipboardContents::Text() const {
  for (std::string_view name : kTextFormats) {
    for (const auto& format : Formats) {
      if (format.Name != name) {
        continue;
      }
      if (auto text = PlainText(format)) {
        return text;
      }
    }
  }
  return std::nullopt;
}

ClipboardContents ClipboardContents::OfText(std::string text) {
  ClipboardContents contents;
  contents.Formats.push_back({.Name = std::string(kTextFormat), .Data = std::move(text)});
  return contents;
}

}  // namespace quorvanta::platform
