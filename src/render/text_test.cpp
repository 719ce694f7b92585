/*
 * Checks the text engine on real glyph widths from the test fixtures' fonts. The first group
 * covers the pieces: rounding, word joining, wrapping, cutting, balancing and the size range. The
 * FitTextTest group covers the fitting built on them. Since pixel widths depend on the font, most
 * expectations state relations, such as "one more word would not fit", and exact lines appear only
 * where the breaks do not hinge on glyph widths or the width is extreme. The helpers face, wrap
 * and request supply the common setup.
 */
#include "render/text.h"

#include <gtest/gtest.h>

#include <limits>

#include "base/format.h"
#include "render/testing/fixtures.h"

namespace quorvanta::render {
namespace {

using Lines = std::vector<std::string>;

std::shared_ptr<Face> face(double size) {
  auto f = testing::sharedFonts().face(size);
  EXPECT_TRUE(f.ok());
  return *f;
}

// The background context is never cancelled, and cancellation is the one way WrapText can fail, so
// an error here fails the test.
Lines wrap(const std::string& text, int64_t width, double size = 16) {
  auto lines = WrapText(base::Context::Background(), *face(size), text, width);
  EXPECT_TRUE(lines.ok());
  return *lines;
}

// 7.125 lies halfway between 7 and 7.25 and goes up. -0.125 goes away from zero to -0.25, while
// rounding up takes it to 0. 7.1 is 28.4 quarters, so the nearest is 28 (7) and the next at or
// above is 29 (7.25).
TEST(TextTest, RoundingToQuarterPoints) {
  struct Case {
    double in, nearest, up;
  };
  for (const Case& c : {Case{7, 7, 7}, Case{7.1, 7, 7.25}, Case{7.125, 7.25, 7.25},
                        Case{12.2, 12.25, 12.25}, Case{-0.125, -0.25, 0}, Case{0.3, 0.25, 0.5}}) {
    EXPECT_EQ(roundFontSize(c.in), c.nearest) << c.in;
    EXPECT_EQ(roundFontSizeUp(c.in), c.up) << c.in;
  }
}

// A closing mark joins the word before it and an opening mark the word after it, so "( )" becomes
// one word. A comma with nothing before it stays a word of its own. The no-break space separates
// words like any other white space, and an invalid byte passes through unchanged.
TEST(TextTest, WordsKeepPunctuationWithTheirNeighbours) {
  struct Case {
    std::string paragraph;
    Lines words;
  };
  for (const Case& c : {
           Case{"Hello , world !", {"Hello,", "world!"}},
           Case{"He said « yes »", {"He", "said", "«yes»"}},
           Case{"( )", {"()"}},
           Case{", first", {",", "first"}},
           Case{"a\t\t  b \u00a0 c", {"a", "b", "c"}},
           Case{"“ Привет ” , мир", {"“Привет”,", "мир"}},
           Case{"x \xff", {"x", "\xff"}},
       }) {
    EXPECT_EQ(layoutWords(c.paragraph), c.words) << c.paragraph;
  }
  EXPECT_TRUE(isPunctuationToken("»”", closingPunctuation));
  EXPECT_FALSE(isPunctuationToken("", closingPunctuation));
  EXPECT_FALSE(isPunctuationToken("\xff", closingPunctuation));  // U+FFFD is in neither set
}

// A CR LF pair counts as one break and a lone CR as one too. A final line feed leaves an empty
// last line, and a paragraph of white space becomes an empty line. Text that is blank throughout,
// or a width of 0, gives no lines at all rather than empty ones.
TEST(TextTest, LineBreaksAndBlankParagraphs) {
  EXPECT_EQ(wrap("a\r\n\r\nb", 500), (Lines{"a", "", "b"}));
  EXPECT_EQ(wrap("a\rb\n", 500), (Lines{"a", "b", ""}));
  EXPECT_EQ(wrap("a\n \n\tb", 500), (Lines{"a", "", "b"}));
  EXPECT_EQ(wrap("a b", 0), Lines{});
  EXPECT_EQ(wrap(" \r\n ", 500), Lines{});
  base::Context done = base::Context::WithCancel(base::Context::Background());
  done.Cancel();
  EXPECT_FALSE(WrapText(done, *face(16), "a", 100).ok());
}

// Every line fits (a single character may not), the words stay in order, and each line but the
// last two (which balancing may change) could not take the next line's first word.
void expectWrappedByTheRules(const std::string& text, int64_t width, const Lines& lines) {
  Face& f = *face(16);
  std::vector<std::string> words;
  for (const std::string& paragraph : {text}) {
    for (const std::string& w : layoutWords(paragraph)) {
      words.push_back(w);
    }
  }
  std::string joined;
  std::string expected;
  for (const std::string& l : lines) {
    EXPECT_TRUE(measure(f, l) <= width || base::RuneCount(l) == 1) << l;
    joined += l;
  }
  for (const std::string& w : words) {
    expected += w;
  }
  // Spaces are dropped on both sides because breaking a line removes the space there, while
  // cutting a long word adds a break where there was none. What remains must match character for
  // character.
  auto strip = [](std::string s) {
    s.erase(std::remove(s.begin(), s.end(), ' '), s.end());
    return s;
  };
  EXPECT_EQ(strip(joined), strip(expected));
  // Written as i + 2 < size because the size is unsigned: size - 2 would wrap round for fewer than
  // two lines.
  for (size_t i = 0; i + 2 < lines.size(); ++i) {
    const std::vector<std::string_view> next = splitFields(lines[i + 1]);
    ASSERT_FALSE(next.empty());
    EXPECT_GT(measure(f, lines[i] + " " + std::string(next.front())), width) << lines[i];
  }
}

TEST(TextTest, WrapsRussianAndEnglishWithinTheWidth) {
  struct Case {
    std::string text;
    int64_t width;
  };
  // Each text is a single paragraph, because expectWrappedByTheRules hands the whole text to
  // layoutWords and expects a word on every line. The two long single words force cutting, and the
  // repeated spaces must collapse.
  for (const Case& c : {
           Case{"The quick brown fox jumps over the lazy dog near the river bank", 120},
           Case{"Съешь же ещё этих мягких французских булок, да выпей чаю", 140},
           Case{"Электроэнцефалографический аппарат", 90},
           Case{"Internationalization   is   long", 60},
           Case{"Осторожно! Высокое напряжение. Не открывать.", 100},
       }) {
    const Lines lines = wrap(c.text, c.width);
    ASSERT_FALSE(lines.empty()) << c.text;
    expectWrappedByTheRules(c.text, c.width, lines);
  }
}

TEST(TextTest, LongWordsAreCutIntoTheLongestFittingPrefixes) {
  Face& f = *face(16);
  const std::string word = "Электроэнцефалография";
  const Lines pieces = splitLongWord(f, word, 60);
  ASSERT_GT(pieces.size(), 1u);
  std::string joined;
  for (size_t i = 0; i < pieces.size(); ++i) {
    joined += pieces[i];
    EXPECT_LE(measure(f, pieces[i]), 60);
    // Cyrillic letters take two bytes in UTF-8, so the first two bytes of the next piece are
    // exactly one letter.
    if (i + 1 < pieces.size()) {
      // One more character would not fit.
      const std::string longer = pieces[i] + pieces[i + 1].substr(0, 2);
      EXPECT_GT(measure(f, longer), 60);
    }
  }
  EXPECT_EQ(joined, word);
  // A character wider than the width becomes a line of its own.
  EXPECT_EQ(wrap("WW", 5), (Lines{"W", "W"}));
}

// The limit of 1000 pixels is meant to be out of reach, so only the balance between the two lines
// decides how many words move down.
TEST(TextTest, BalancingMovesWordsDownWhileTheWidthsGetCloser) {
  Face& f = *face(16);
  const Lines lines = {"one two three four five six", "x"};
  const Lines balanced = balanceLastLine(f, lines, 1000);
  ASSERT_EQ(balanced.size(), 2u);
  EXPECT_NE(balanced, lines);
  // The last line may fall 30 pixels short of 45% of the line above, since whole words move and
  // the ratio cannot be hit exactly. With a first line of 200 pixels, 60 are enough.
  EXPECT_GE(static_cast<double>(measure(f, balanced[1])), 0.45 * measure(f, balanced[0]) - 30);
  EXPECT_LT(std::abs(measure(f, balanced[0]) - measure(f, balanced[1])),
            measure(f, lines[0]) - measure(f, lines[1]));
  // A new last line that would not fit stops the balancing.
  EXPECT_EQ(balanceLastLine(f, lines, measure(f, "x")), lines);
  EXPECT_EQ(balanceLastLine(f, {"single"}, 10), Lines{"single"});
}

TEST(TextTest, InvalidUTF8NeverFitsWholeAndIsCutIntoReplacementCharacters) {
  Face& f = *face(16);
  EXPECT_EQ(measure(f, "ok \xff"), std::numeric_limits<int64_t>::max());
  // The word measures as the largest int64_t, so even 1000 pixels are too few and it goes through
  // the cutting of long words. The pieces must come out as valid text with a finite width.
  const Lines lines = wrap("ab\xff\xfe", 1000);
  ASSERT_FALSE(lines.empty());
  for (const std::string& l : lines) {
    EXPECT_TRUE(base::IsValidUTF8(l));
    EXPECT_LT(measure(f, l), 1000);
  }
  EXPECT_NE(lines.front().find("\uFFFD"), std::string::npos);
}

// The minimum rounds up, so 6.9 gives 7 and 0.1 gives 0.25, while the preferred size rounds to the
// nearest quarter and is held between the minimum and the maximum. A maximum below the minimum (5
// against 7) collapses the range to 7, and a preferred size of 0 takes the maximum.
TEST(TextTest, NormalizedFontRange) {
  struct Case {
    double min, max, preferred;
    double wantMin, wantPreferred;
  };
  for (const Case& c : {Case{7, 48, 7.1, 7, 7}, Case{6.9, 48, 20, 7, 20}, Case{7, 48, 0, 7, 48},
                        Case{0.1, 48, 20, 0.25, 20}, Case{7, 5, 20, 7, 7}, Case{7, 48, 60, 7, 48},
                        Case{7, 48.1, 60, 7, 48}}) {
    TextFitRequest r;
    r.MinFontSize = c.min;
    r.MaxFontSize = c.max;
    r.PreferredFontSize = c.preferred;
    const auto [minimum, preferred] = normalizedFontRange(r);
    EXPECT_EQ(minimum, c.wantMin) << c.min << " " << c.preferred;
    EXPECT_EQ(preferred, c.wantPreferred) << c.min << " " << c.preferred;
  }
}

// The paddings of 2 apply on both sides, so the text gets 4 pixels less than the given width and
// height.
TextFitRequest request(const std::string& text, int64_t width, int64_t height, double min,
                       double preferred) {
  TextFitRequest r;
  r.Text = text;
  r.Width = width;
  r.Height = height;
  r.MinFontSize = min;
  r.MaxFontSize = 48;
  r.PreferredFontSize = preferred;
  r.LineSpacing = 1.15;
  r.HorizontalPad = 2;
  r.VerticalPad = 2;
  return r;
}

// The scan measures every size and keeps the largest that fits, without stopping at the first
// failure, so a shortcut in FitText that skips a fitting size would show up here. Quarters are
// exact in a double, so adding 0.25 repeatedly lands on the preferred size with no drift.
TEST(FitTextTest, AgreesWithAScanOverEveryQuarterPoint) {
  const base::Context ctx = base::Context::Background();
  struct Case {
    std::string text;
    int64_t width, height;
    double preferred;
  };
  for (const Case& c : {
           Case{"Hello", 200, 40, 24},
           Case{"Внимание! Опасная зона", 150, 60, 28},
           Case{"The quick brown fox jumps over the lazy dog", 180, 70, 30},
           Case{"Не открывать до полной остановки", 90, 120, 20},
           Case{"Supercalifragilistic", 60, 30, 18},
           Case{"Длинное предложение которое нигде не помещается", 40, 20, 16},
       }) {
    TextFitRequest r = request(c.text, c.width, c.height, 7, c.preferred);
    auto fit = FitText(ctx, testing::sharedFonts(), r);
    ASSERT_TRUE(fit.ok());
    double largest = 0;
    for (double size = 7; size <= c.preferred; size += 0.25) {
      auto scan = measureFit(ctx, testing::sharedFonts(), r, size);
      ASSERT_TRUE(scan.ok());
      if (scan->Fits) {
        largest = size;
      }
    }
    EXPECT_EQ(fit->PreferredFontSize, c.preferred);
    EXPECT_EQ(fit->MinimumFontSize, 7);
    // 0 means that no size fitted. Each preferred size in the table is above 7, so falling back to
    // the minimum must also count as a reduction.
    if (largest == 0) {
      EXPECT_EQ(fit->FontSize, 7) << c.text;
      EXPECT_FALSE(fit->Fits);
      EXPECT_TRUE(fit->Overflow);
      EXPECT_EQ(fit->FallbackReason, "minimum_size_overflow");
      EXPECT_TRUE(fit->FontReduced);
      EXPECT_FALSE(fit->Lines.empty());
    } else {
      EXPECT_EQ(fit->FontSize, largest) << c.text;
      EXPECT_TRUE(fit->Fits);
      EXPECT_EQ(fit->FallbackReason, largest == c.preferred ? "" : "font_reduced") << c.text;
      EXPECT_EQ(fit->FontReduced, largest < c.preferred);
      EXPECT_LE(fit->TextWidth, c.width - 4);
      EXPECT_LE(fit->TextHeight, c.height - 4);
    }
  }
}

// Blank text reports size 0 and neither fits nor overflows, yet keeps its preferred size. A box 4
// wide has no room left between paddings of 2 and 2, so it overflows at the preferred size, with
// no lines and no fallback reason.
TEST(FitTextTest, OutcomesWithoutASearch) {
  const base::Context ctx = base::Context::Background();
  auto blank = FitText(ctx, testing::sharedFonts(), request("  \n ", 100, 100, 7, 20));
  ASSERT_TRUE(blank.ok());
  EXPECT_EQ(blank->FontSize, 0);
  EXPECT_TRUE(blank->Lines.empty());
  EXPECT_FALSE(blank->Fits || blank->Overflow);
  EXPECT_EQ(blank->PreferredFontSize, 20);

  auto cramped = FitText(ctx, testing::sharedFonts(), request("text", 4, 100, 7, 20));
  ASSERT_TRUE(cramped.ok());
  EXPECT_EQ(cramped->FontSize, 20);
  EXPECT_TRUE(cramped->Overflow);
  EXPECT_TRUE(cramped->Lines.empty());
  EXPECT_EQ(cramped->FallbackReason, "");

  // Minimum equal to the preferred size and no fit: the minimum, not reduced.
  auto tight = FitText(ctx, testing::sharedFonts(), request("many words here", 30, 12, 12, 12));
  ASSERT_TRUE(tight.ok());
  EXPECT_EQ(tight->FontSize, 12);
  EXPECT_EQ(tight->FallbackReason, "minimum_size_overflow");
  EXPECT_FALSE(tight->FontReduced);
  EXPECT_TRUE(tight->Overflow);

  base::Context done = base::Context::WithCancel(base::Context::Background());
  done.Cancel();
  EXPECT_FALSE(FitText(done, testing::sharedFonts(), request("a", 100, 100, 7, 20)).ok());
}

// The source step scales with the size: 30 at the preferred 20 becomes 30 * 10 / 20 = 15 at size
// 10, but never less than the line height. Two lines are one line height plus one step tall.
// Without a source step, the face's height in whole pixels times the spacing is rounded up
// instead.
TEST(FitTextTest, LineStepFollowsTheSourceStep) {
  const base::Context ctx = base::Context::Background();
  TextFitRequest r = request("one\ntwo", 400, 400, 7, 20);
  r.SourceLineStep = 30;
  r.LineSpacing = 3;  // not used when the source gives a step
  auto half = measureFit(ctx, testing::sharedFonts(), r, 10);
  ASSERT_TRUE(half.ok());
  EXPECT_EQ(half->LineStep, std::max<int64_t>(15, half->LineHeight));
  EXPECT_EQ(half->TextHeight, half->LineHeight + half->LineStep);
  r.SourceLineStep = 0;
  auto spaced = measureFit(ctx, testing::sharedFonts(), r, 10);
  ASSERT_TRUE(spaced.ok());
  auto f = face(10);
  EXPECT_EQ(
      spaced->LineStep,
      std::max(spaced->LineHeight, static_cast<int64_t>(std::ceil(ceilPixels(f->Height()) * 3.0))));
}

}  // namespace
}  // namespace quorvanta::render
