// Text forms that messages and documents rely on: quoted texts, durations and numbers.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

namespace quorvanta::base {

// A text in double quotes with backslash escapes: \" and \\, \a \b \f \n \r \t \v, other
// non-printable characters as \xNN (below U+0020 and U+007F), \uNNNN or \UNNNNNNNN, invalid
// UTF-8 bytes as \xNN; printable characters, non-ASCII included, are kept as they are.
std::string Quote(std::string_view text);

// A duration as a decimal number with unit letters, largest unit first: "0s", "850ms", "1.5s",
// "1m0s", "3m0s", "1h2m3.5s", "1.5µs", "20ns".
std::string FormatDuration(std::chrono::nanoseconds d);

// A floating-point number in its default message form: the shortest digits that read back the
// same, with an exponent when it is below -4 or at least 21 ("1.15", "7", "1e+21", "1e-05").
std::string FormatFloat(double value);

// A floating-point number as JSON documents write it: shortest digits, no exponent between
// 1e-6 and 1e21 ("7", "1.15", "0.000001", "1e-7", "1e+21").
std::string FormatJSONNumber(double value);

// Whether a code point is printable (letters, marks, numbers, punctuation, symbols and the
// ASCII space).
bool IsPrintable(char32_t rune);

// Decodes one UTF-8 sequence at text[pos]. Returns the code point and sets *size to the
// number of bytes used; an invalid or truncated sequence gives U+FFFD with *size 1.
char32_t DecodeRune(std::string_view text, size_t pos, size_t* size);

// Whether text[pos] starts a valid UTF-8 sequence (U+FFFD written out counts as valid).
bool ValidRuneAt(std::string_view text, size_t pos);

// Appends the UTF-8 form of a code point.
void AppendRune(std::string& out, char32_t rune);

// The text with every invalid UTF-8 byte replaced by U+FFFD.
std::string ToValidUTF8(std::string_view text);

// Whether the whole text is valid UTF-8.
bool IsValidUTF8(std::string_view text);

// The number of code points (invalid bytes count as one each).
size_t RuneCount(std::string_view text);

// The longest start of the text of at most maxBytes bytes that ends between two characters,
// so that a valid text stays valid (an invalid byte counts as one character).
std::string_view TruncateUTF8(std::string_view text, size_t maxBytes);

// The text without leading and trailing white space (Unicode white space, as in messages and
// settings).
std::string_view TrimSpace(std::string_view text);

// ASCII lower case.
std::string ToLowerASCII(std::string_view text);

inline bool IsASCIILetter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
inline bool IsASCIIDigit(char c) { return c >= '0' && c <= '9'; }

// Carriage return plus line feed, and lone carriage returns, become line feeds.
std::string NormalizeLineEndings(std::string_view text);

// The system's text for an errno value in the form messages use ("no such file or directory").
std::string ErrnoText(int err);

// Lower and upper case, code point by code point (Unicode simple case mapping); invalid bytes
// become U+FFFD.
std::string ToLower(std::string_view text);
std::string ToUpper(std::string_view text);

}  // namespace quorvanta::base
