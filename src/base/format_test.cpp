/*
 * Pins the exact output of the text, number and duration helpers, mostly through tables of inputs
 * and expected results. The cases sit on the borders where the code changes its form: unit
 * changes, exponent limits, the ends of character ranges and malformed UTF-8. Each test calls the
 * functions directly and shares no state with the others.
 */
#include "base/format.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <string>
#include <utility>

namespace quorvanta::base {
namespace {

using std::chrono::milliseconds;
using std::chrono::nanoseconds;
using std::chrono::seconds;

TEST(QuoteTest, Table) {
  struct Case {
    // A std::string rather than a C string, so that a case can hold a zero byte.
    std::string in;
    std::string want;
  };
  const Case cases[] = {
      {"", R"("")"},
      {"plain", R"("plain")"},
      {"say \"hi\"\\", R"("say \"hi\"\\")"},
      {"\a\b\f\n\r\t\v", R"("\a\b\f\n\r\t\v")"},
      {std::string("\x00\x1f\x7f", 3), R"("\x00\x1f\x7f")"},
      {"C:\\Users\\me", R"("C:\\Users\\me")"},
      {"привет 日本", "\"привет 日本\""},
      {"\xff\xfe", R"("\xff\xfe")"},
      {"a\xc3", R"("a\xc3")"},
      {"\u200b", R"("\u200b")"},          // format character
      {"\u00a0", R"("\u00a0")"},          // no-break space is not printable
      {"\U000E0001", R"("\U000e0001")"},  // tag character
      {"😀", "\"😀\""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Quote(c.in), c.want) << c.in;
  }
}

TEST(FormatDurationTest, Table) {
  struct Case {
    nanoseconds d;
    std::string want;
  };
  const Case cases[] = {
      {nanoseconds(0), "0s"},
      {nanoseconds(20), "20ns"},
      {nanoseconds(1500), "1.5\xC2\xB5s"},
      {milliseconds(200), "200ms"},
      {milliseconds(850), "850ms"},
      {nanoseconds(1234567), "1.234567ms"},
      {seconds(1), "1s"},
      {milliseconds(1500), "1.5s"},
      {seconds(60), "1m0s"},
      {seconds(180), "3m0s"},
      {milliseconds(62500), "1m2.5s"},
      {seconds(3600), "1h0m0s"},
      {seconds(3723), "1h2m3s"},
      {milliseconds(-1500), "-1.5s"},
  };
  // 62500 ms covers a carry and a fraction together: 62 whole seconds split into 1m and 2s, and
  // the .5 stays with the seconds.
  for (const Case& c : cases) {
    EXPECT_EQ(FormatDuration(c.d), c.want);
  }
}

TEST(FormatNumberTest, Table) {
  EXPECT_EQ(FormatFloat(7), "7");
  EXPECT_EQ(FormatFloat(1.15), "1.15");
  EXPECT_EQ(FormatFloat(0.85), "0.85");
  EXPECT_EQ(FormatFloat(-2.5), "-2.5");
  EXPECT_EQ(FormatFloat(123456789), "123456789");
  EXPECT_EQ(FormatFloat(1e21), "1e+21");
  // The last value before the exponent form: its exponent is -4, while the next line has -5.
  EXPECT_EQ(FormatFloat(0.0001), "0.0001");
  EXPECT_EQ(FormatFloat(0.00001), "1e-05");
  EXPECT_EQ(FormatJSONNumber(7), "7");
  EXPECT_EQ(FormatJSONNumber(48), "48");
  EXPECT_EQ(FormatJSONNumber(1.15), "1.15");
  EXPECT_EQ(FormatJSONNumber(0), "0");
  EXPECT_EQ(FormatJSONNumber(0.000001), "0.000001");
  EXPECT_EQ(FormatJSONNumber(1e-7), "1e-7");
  EXPECT_EQ(FormatJSONNumber(1e21), "1e+21");
  // Just below the limit of 1e21, so all 21 digits are written out.
  EXPECT_EQ(FormatJSONNumber(1e20), "100000000000000000000");
}

TEST(UTF8Test, CountsValidatesAndTrims) {
  EXPECT_EQ(RuneCount("привет"), 6u);
  EXPECT_EQ(RuneCount("a\xffz"), 3u);
  EXPECT_TRUE(IsValidUTF8("日本"));
  // These bytes decode to U+D800, which has the right shape for UTF-8 but is not allowed.
  EXPECT_FALSE(IsValidUTF8("\xed\xa0\x80"));  // surrogate
  // A two-byte form of the slash, which must be written as one byte.
  EXPECT_FALSE(IsValidUTF8("\xc0\xaf"));      // overlong
  EXPECT_EQ(ToValidUTF8("a\xffz"), "a\uFFFDz");
  EXPECT_EQ(TrimSpace("  \t x y \n"), "x y");
  // White space at the ends may take several bytes: three in front here and two behind.
  EXPECT_EQ(TrimSpace("\u3000text\u00a0"), "text");
  EXPECT_EQ(TrimSpace("   "), "");
  EXPECT_EQ(ToLowerASCII("INFO Ä"), "info Ä");
  // Lowers letters beyond ASCII too, unlike the ASCII version above, and the bad last byte becomes
  // U+FFFD.
  EXPECT_EQ(ToLower("Scan ÄБ.PNG\xff"), "scan äб.png\uFFFD");
  // Simple case mapping gives one character for one, so ß is kept instead of becoming SS.
  EXPECT_EQ(ToUpper("p1-b1-par1 straße ж"), "P1-B1-PAR1 STRAßE Ж");
}

TEST(UTF8Test, TruncatesBetweenCharacters) {
  const struct {
    std::string_view text;
    size_t max;
    std::string_view want;
  } cases[] = {
      {"scan", 10, "scan"},
      {"scan", 4, "scan"},
      {"scan", 2, "sc"},
      {"scan", 0, ""},
      {"caf\u00e9", 4, "caf"},  // é takes two bytes
      {"caf\u00e9", 5, "caf\u00e9"},
      {"\u65e5\u672c", 5, "\u65e5"},
      {"a\xff\xfez", 2, "a\xff"},  // invalid bytes are cut one by one
      {"x\U0001F600", 4, "x"},
  };
  for (const auto& c : cases) {
    // Quoting the input keeps a failure message readable when the text holds invalid bytes.
    EXPECT_EQ(TruncateUTF8(c.text, c.max), c.want) << Quote(c.text) << " " << c.max;
  }
}

TEST(TextHelpersTest, LineEndingsErrnoTextAndASCIIClasses) {
  const std::pair<std::string, std::string> endings[] = {
      {"a\r\nb", "a\nb"},
      {"a\rb\r", "a\nb\n"},
      {"\n\r\r\n\r\n\r", "\n\n\n\n\n"},
      {"plain", "plain"},
  };
  // In the mixed case, two pairs, two lone carriage returns and one line feed give five line
  // breaks.
  for (const auto& [in, want] : endings) {
    EXPECT_EQ(NormalizeLineEndings(in), want) << Quote(in);
  }
  // In the lower-case form of the program's messages.
  EXPECT_EQ(ErrnoText(ENOENT), "no such file or directory");
  EXPECT_EQ(ErrnoText(EACCES), "permission denied");
  // Zero is no error, yet it still has a text, lowered in the same way.
  EXPECT_EQ(ErrnoText(0), "success");

  // The characters next to each range are tested as well: @ and [ around the capitals, ` and {
  // around the small letters, / and : around the digits.
  const std::pair<char, std::pair<bool, bool>> classes[] = {
      {'a', {true, false}},  {'Z', {true, false}},  {'0', {false, true}},     {'9', {false, true}},
      {'@', {false, false}}, {'[', {false, false}}, {'`', {false, false}},    {'{', {false, false}},
      {'/', {false, false}}, {':', {false, false}}, {'\xc3', {false, false}},
  };
  for (const auto& [c, want] : classes) {
    EXPECT_EQ(IsASCIILetter(c), want.first) << c;
    EXPECT_EQ(IsASCIIDigit(c), want.second) << c;
  }
}

}  // namespace
}  // namespace quorvanta::base
