/*
 * Turns texts, numbers, durations and errno values into the exact forms used in messages and
 * documents, and does the UTF-8 work beneath them. DecodeRune is the base of the text functions:
 * they step through the bytes by the size it reports and treat U+FFFD with size 1 as an invalid
 * byte. Both number formatters take their digits from ShortestDigits and differ only in when they
 * switch to an exponent and how wide it is. The functions share no mutable state, and the only
 * order to keep is that a position must lie inside the text before it is decoded.
 */
#include "base/format.h"

#include <unicode/uchar.h>

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <string>
#include <system_error>

namespace quorvanta::base {
namespace {

constexpr char kLowerHex[] = "0123456789abcdef";

// Writes exactly this many digits, highest first, with leading zeros; bits above them are dropped.
// For 0x1f and 2 digits the shifts are 4 and 0, which gives "1f".
void AppendHex(std::string& out, uint32_t value, int digits) {
  for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4) {
    out += kLowerHex[(value >> shift) & 0xF];
  }
}

// Shortest round-trip digits of a finite non-zero |value|: the digits without a decimal point
// and the position of the decimal point relative to them (value = 0.DIGITS * 10^point).
struct Digits {
  std::string digits;
  int point = 0;
};

// Gets the digits by printing in scientific form and taking the result apart. 1.15 prints as
// 1.15e+00, which gives digits "115" and point 1. The sign is dropped here, so callers add it
// back.
Digits ShortestDigits(double value) {
  char buf[64];
  auto res = std::to_chars(buf, buf + sizeof(buf), std::fabs(value), std::chars_format::scientific);
  std::string_view s(buf, static_cast<size_t>(res.ptr - buf));
  size_t e = s.find('e');
  std::string mantissa(s.substr(0, e));
  int exponent = std::atoi(std::string(s.substr(e + 1)).c_str());
  Digits d;
  for (char c : mantissa) {
    if (c != '.') {
      d.digits += c;
    }
  }
  while (d.digits.size() > 1 && d.digits.back() == '0') {
    d.digits.pop_back();
  }
  // Scientific form has one digit before the point and 0.DIGITS has none, hence the extra one.
  d.point = exponent + 1;
  return d;
}

// Places the point in one of three ways. For 0.0001 (digits "1", point -3) three zeros go before
// the digits; for 1e20 (point 21) twenty zeros follow them; for 1.15 the point falls inside them.
std::string FixedForm(const Digits& d) {
  std::string out;
  if (d.point <= 0) {
    out = "0.";
    out.append(static_cast<size_t>(-d.point), '0');
    out += d.digits;
  } else if (static_cast<size_t>(d.point) >= d.digits.size()) {
    out = d.digits;
    out.append(static_cast<size_t>(d.point) - d.digits.size(), '0');
  } else {
    out = d.digits.substr(0, static_cast<size_t>(d.point));
    out += '.';
    out += d.digits.substr(static_cast<size_t>(d.point));
  }
  return out;
}

// Exponent form with at least `min_exp_digits` exponent digits: 1e+21, 1.5e-07.
std::string ExponentForm(const Digits& d, int min_exp_digits) {
  std::string out(1, d.digits[0]);
  if (d.digits.size() > 1) {
    out += '.';
    out += d.digits.substr(1);
  }
  // Undoes the shift made in ShortestDigits, as one digit stands before the point again.
  int exp = d.point - 1;
  out += 'e';
  out += exp < 0 ? '-' : '+';
  std::string e = std::to_string(std::abs(exp));
  while (static_cast<int>(e.size()) < min_exp_digits) {
    e.insert(e.begin(), '0');
  }
  out += e;
  return out;
}

std::string NonFinite(double value) {
  if (std::isnan(value)) {
    return "NaN";
  }
  return value > 0 ? "+Inf" : "-Inf";
}

}  // namespace

bool IsPrintable(char32_t rune) {
  // The ASCII space is let through by hand because its category, space separator, is not in the
  // list below. Other spaces, such as U+00A0, therefore count as not printable.
  if (rune == U' ') {
    return true;
  }
  if (rune < 0x20 || rune == 0x7F || rune > 0x10FFFF) {
    return false;
  }
  switch (u_charType(static_cast<UChar32>(rune))) {
    case U_UPPERCASE_LETTER:
    case U_LOWERCASE_LETTER:
    case U_TITLECASE_LETTER:
    case U_MODIFIER_LETTER:
    case U_OTHER_LETTER:
    case U_NON_SPACING_MARK:
    case U_ENCLOSING_MARK:
    case U_COMBINING_SPACING_MARK:
    case U_DECIMAL_DIGIT_NUMBER:
    case U_LETTER_NUMBER:
    case U_OTHER_NUMBER:
    case U_CONNECTOR_PUNCTUATION:
    case U_DASH_PUNCTUATION:
    case U_START_PUNCTUATION:
    case U_END_PUNCTUATION:
    case U_INITIAL_PUNCTUATION:
    case U_FINAL_PUNCTUATION:
    case U_OTHER_PUNCTUATION:
    case U_MATH_SYMBOL:
    case U_CURRENCY_SYMBOL:
    case U_MODIFIER_SYMBOL:
    case U_OTHER_SYMBOL:
      return true;
    default:
      return false;
  }
}

// Needs pos < text.size(), since the first byte is read without a check. The size is set to 1 at
// the start and raised only on success, so each failing return moves a caller on by one byte. For
// C3 A9 the lead byte gives 3, and (3 << 6) | 0x29 is U+00E9.
char32_t DecodeRune(std::string_view text, size_t pos, size_t* size) {
  auto byte = [&](size_t i) { return static_cast<unsigned char>(text[i]); };
  const size_t n = text.size() - pos;
  const unsigned char b0 = byte(pos);
  *size = 1;
  if (b0 < 0x80) {
    return b0;
  }
  size_t len = 0;
  char32_t cp = 0;
  char32_t min = 0;
  // C0 and C1 could only start overlong forms, and F5 and above would exceed U+10FFFF, so these
  // ranges leave them out.
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    len = 2;
    cp = b0 & 0x1F;
    min = 0x80;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    len = 3;
    cp = b0 & 0x0F;
    min = 0x800;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    len = 4;
    cp = b0 & 0x07;
    min = 0x10000;
  } else {
    return 0xFFFD;
  }
  if (n < len) {
    return 0xFFFD;
  }
  for (size_t i = 1; i < len; ++i) {
    const unsigned char b = byte(pos + i);
    if ((b & 0xC0) != 0x80) {
      return 0xFFFD;
    }
    cp = (cp << 6) | (b & 0x3F);
  }
  // The minimum for each length rejects overlong forms: E0 80 80 decodes to 0, below 0x800.
  // Surrogates are refused as well, as UTF-8 may not encode them.
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
    return 0xFFFD;
  }
  *size = len;
  return cp;
}

bool ValidRuneAt(std::string_view text, size_t pos) {
  size_t size = 0;
  char32_t r = DecodeRune(text, pos, &size);
  // A real U+FFFD takes three bytes, so the size tells it apart from a decoding failure.
  return !(r == 0xFFFD && size == 1);
}

// Picks the length by range and puts six bits in each following byte: U+00E9 becomes C3 A9.
void AppendRune(std::string& out, char32_t r) {
  if (r < 0x80) {
    out += static_cast<char>(r);
  } else if (r < 0x800) {
    out += static_cast<char>(0xC0 | (r >> 6));
    out += static_cast<char>(0x80 | (r & 0x3F));
  } else if (r < 0x10000) {
    out += static_cast<char>(0xE0 | (r >> 12));
    out += static_cast<char>(0x80 | ((r >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (r & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (r >> 18));
    out += static_cast<char>(0x80 | ((r >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((r >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (r & 0x3F));
  }
}

std::string ToValidUTF8(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  size_t i = 0;
  while (i < text.size()) {
    size_t size = 0;
    char32_t r = DecodeRune(text, i, &size);
    if (r == 0xFFFD && size == 1) {
      // Each bad byte grows from one byte to three, so the output can outgrow the reserved size.
      AppendRune(out, 0xFFFD);
    } else {
      out.append(text.substr(i, size));
    }
    i += size;
  }
  return out;
}

bool IsValidUTF8(std::string_view text) {
  size_t i = 0;
  while (i < text.size()) {
    // ASCII bytes are valid on their own, so they skip the decoder.
    if (static_cast<unsigned char>(text[i]) < 0x80) {
      ++i;
      continue;
    }
    size_t size = 0;
    char32_t r = DecodeRune(text, i, &size);
    if (r == 0xFFFD && size == 1) {
      return false;
    }
    i += size;
  }
  return true;
}

size_t RuneCount(std::string_view text) {
  size_t count = 0;
  size_t i = 0;
  while (i < text.size()) {
    size_t size = 1;
    if (static_cast<unsigned char>(text[i]) >= 0x80) {
      // Only the size matters here; an invalid byte reports 1 and so counts as one.
      DecodeRune(text, i, &size);
    }
    i += size;
    ++count;
  }
  return count;
}

std::string_view TruncateUTF8(std::string_view text, size_t maxBytes) {
  size_t end = 0;
  while (end < text.size()) {
    size_t size = 1;
    if (static_cast<unsigned char>(text[end]) >= 0x80) {
      DecodeRune(text, end, &size);
    }
    // Stops before a character that would not fit whole. With a limit of 5, two three-byte
    // characters are cut after the first, as 3 + 3 exceeds 5.
    if (end + size > maxBytes) {
      break;
    }
    end += size;
  }
  return text.substr(0, end);
}

std::string Quote(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  out += '"';
  size_t i = 0;
  while (i < text.size()) {
    size_t size = 0;
    char32_t r = DecodeRune(text, i, &size);
    if (r == 0xFFFD && size == 1) {
      out += "\\x";
      // Shows the raw byte from the text, since the decoded value would be U+FFFD for every bad
      // byte.
      AppendHex(out, static_cast<unsigned char>(text[i]), 2);
      i += size;
      continue;
    }
    i += size;
    // Must come before the printable test, which would let both characters through unescaped.
    if (r == '"' || r == '\\') {
      out += '\\';
      out += static_cast<char>(r);
      continue;
    }
    if (IsPrintable(r)) {
      AppendRune(out, r);
      continue;
    }
    switch (r) {
      case '\a':
        out += "\\a";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\v':
        out += "\\v";
        break;
      default:
        if (r < ' ' || r == 0x7F) {
          out += "\\x";
          AppendHex(out, r, 2);
        } else if (r < 0x10000) {
          out += "\\u";
          AppendHex(out, r, 4);
        } else {
          out += "\\U";
          AppendHex(out, r, 8);
        }
    }
  }
  out += '"';
  return out;
}

// Below one second a single unit is used, with the rest as a fraction; from one second on, the
// text is built from the seconds leftwards. 3723 s leaves 3 seconds and 62 minutes, which split
// into 2 minutes and 1 hour: "1h2m3s".
std::string FormatDuration(std::chrono::nanoseconds d) {
  const int64_t ns = d.count();
  if (ns == 0) {
    return "0s";
  }
  const bool negative = ns < 0;
  // Work on the magnitude as unsigned so the most negative value is handled too.
  uint64_t u = negative ? uint64_t(0) - static_cast<uint64_t>(ns) : static_cast<uint64_t>(ns);

  // Writes u/10^prec with its fraction, trailing zeros and a bare point removed.
  auto frac = [](uint64_t v, int prec, std::string& out) -> uint64_t {
    std::string digits;
    bool print = false;
    for (int i = 0; i < prec; ++i) {
      const auto digit = static_cast<char>(v % 10);
      // Digits come out lowest first, so nothing is kept until the first non-zero one. 1500 with
      // three places drops two zeros, keeps 5 and returns 1.
      print = print || digit != 0;
      if (print) {
        digits.insert(digits.begin(), static_cast<char>('0' + digit));
      }
      v /= 10;
    }
    if (print) {
      out = "." + digits + out;
    }
    return v;
  };

  std::string out;
  if (u < 1000000000ULL) {
    std::string unit;
    int prec = 0;
    if (u < 1000ULL) {
      unit = "ns";
    } else if (u < 1000000ULL) {
      // The two bytes are the micro sign in UTF-8.
      unit = "\xC2\xB5s";
      prec = 3;
    } else {
      unit = "ms";
      prec = 6;
    }
    std::string fraction;
    uint64_t whole = frac(u, prec, fraction);
    out = std::to_string(whole) + fraction + unit;
  } else {
    std::string fraction;
    uint64_t secs = frac(u, 9, fraction);
    out = std::to_string(secs % 60) + fraction + "s";
    uint64_t mins = secs / 60;
    // Minutes appear once there is at least one, and hours likewise, but lower units stay even
    // when zero: 60 s is "1m0s".
    if (mins > 0) {
      out = std::to_string(mins % 60) + "m" + out;
      uint64_t hours = mins / 60;
      if (hours > 0) {
        out = std::to_string(hours) + "h" + out;
      }
    }
  }
  return negative ? "-" + out : out;
}

std::string FormatFloat(double value) {
  if (!std::isfinite(value)) {
    return NonFinite(value);
  }
  if (value == 0) {
    // Zero never reaches ShortestDigits; its sign is kept, so negative zero gives "-0".
    return std::signbit(value) ? "-0" : "0";
  }
  Digits d = ShortestDigits(value);
  const int exp = d.point - 1;
  // The exponent has at least two digits here: 0.00001 has exponent -5 and gives "1e-05", while
  // 0.0001 stays in fixed form.
  std::string body = (exp < -4 || exp >= 21) ? ExponentForm(d, 2) : FixedForm(d);
  return value < 0 ? "-" + body : body;
}

std::string FormatJSONNumber(double value) {
  if (!std::isfinite(value)) {
    return NonFinite(value);
  }
  if (value == 0) {
    return std::signbit(value) ? "-0" : "0";
  }
  Digits d = ShortestDigits(value);
  const double abs = std::fabs(value);
  // Compares the value itself, so 0.000001 is still written out, while 1e-7 gets an exponent of a
  // single digit.
  std::string body = (abs < 1e-6 || abs >= 1e21) ? ExponentForm(d, 1) : FixedForm(d);
  return value < 0 ? "-" + body : body;
}

std::string_view TrimSpace(std::string_view text) {
  size_t begin = 0;
  while (begin < text.size()) {
    size_t size = 0;
    char32_t r = DecodeRune(text, begin, &size);
    if (!(r == 0xFFFD && size == 1) && u_isUWhiteSpace(static_cast<UChar32>(r))) {
      begin += size;
    } else {
      break;
    }
  }
  size_t end = text.size();
  while (end > begin) {
    // Step back to the start of the last sequence.
    size_t start = end - 1;
    // Walks back over continuation bytes, at most to four bytes before the end, the longest UTF-8
    // sequence.
    while (start > begin && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80 &&
           end - start < 4) {
      --start;
    }
    size_t size = 0;
    char32_t r = DecodeRune(text, start, &size);
    // The decoded sequence must reach exactly to the end; otherwise stray bytes follow it and
    // trimming stops.
    if (start + size == end && !(r == 0xFFFD && size == 1) &&
        u_isUWhiteSpace(static_cast<UChar32>(r))) {
      end = start;
    } else {
      break;
    }
  }
  return text.substr(begin, end - begin);
}

std::string ToLowerASCII(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    // Bytes of multi-byte characters lie outside this range, so UTF-8 text stays intact.
    if (c >= 'A' && c <= 'Z') {
      c = static_cast<char>(c - 'A' + 'a');
    }
  }
  return out;
}

std::string NormalizeLineEndings(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\r') {
      out += '\n';
      // Skips the line feed of a pair so that it gives one line break, not two.
      if (i + 1 < text.size() && text[i + 1] == '\n') {
        ++i;
      }
    } else {
      out += text[i];
    }
  }
  return out;
}

std::string ErrnoText(int err) {
  std::string text = std::generic_category().message(err);
  // Only the first letter is lowered, so the text can follow a colon in a message.
  if (!text.empty() && text.front() >= 'A' && text.front() <= 'Z') {
    text.front() = static_cast<char>(text.front() - 'A' + 'a');
  }
  return text;
}

}  // namespace quorvanta::base

namespace quorvanta::base {
namespace {

// Decodes, maps and re-encodes one code point at a time. Each maps to exactly one other, though
// its byte length may change. An invalid byte reaches map as U+FFFD and is written as that
// character.
template <typename Map>
std::string MapRunes(std::string_view text, Map map) {
  std::string out;
  out.reserve(text.size());
  for (size_t pos = 0; pos < text.size();) {
    size_t size = 1;
    const char32_t rune = DecodeRune(text, pos, &size);
    pos += size;
    AppendRune(out, static_cast<char32_t>(map(static_cast<UChar32>(rune))));
  }
  return out;
}

}  // namespace

std::string ToLower(std::string_view text) {
  return MapRunes(text, [](UChar32 c) { return u_tolower(c); });
}

// The mapping cannot lengthen the text by characters, so ß, whose upper case is two letters, stays
// as it is.
std::string ToUpper(std::string_view text) {
  return MapRunes(text, [](UChar32 c) { return u_toupper(c); });
}

}  // namespace quorvanta::base
