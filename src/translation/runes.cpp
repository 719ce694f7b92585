/*
 * Converts between UTF-8 and code points, so that callers can cut texts between whole characters.
 */
#include "translation/runes.h"

#include "base/format.h"

namespace quorvanta::translation {

std::u32string DecodeRunes(std::string_view text) {
  std::u32string runes;
  // No code point takes less than one byte, so this is room enough.
  runes.reserve(text.size());
  size_t i = 0;
  while (i < text.size()) {
    size_t size = 0;
    runes += base::DecodeRune(text, i, &size);
    i += size;
  }
  return runes;
}

std::string EncodeRunes(std::u32string_view runes) {
  std::string out;
  out.reserve(runes.size());
  for (char32_t r : runes) {
    base::AppendRune(out, r);
  }
  return out;
}

}  // namespace quorvanta::translation
