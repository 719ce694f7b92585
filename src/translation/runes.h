// Texts as sequences of code points, for the splitters of this package. Invalid UTF-8 decodes
// as U+FFFD.
#pragma once

#include <string>
#include <string_view>

namespace quorvanta::translation {

std::u32string DecodeRunes(std::string_view text);
std::string EncodeRunes(std::u32string_view runes);

}  // namespace quorvanta::translation
