#include "render/font.h"

#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <limits>

#include "base/format.h"
#include "base/testing/files.h"
#include "render/testing/fixtures.h"
#include "render/text.h"

namespace quorvanta::render {
namespace {

const std::string kPrefix = "Не удалось создать итоговое изображение: ";

TEST(FontCacheTest, MissingFileFailsForGoodWithTheFixedText) {
  base::testing::TempDir dir("qv-font");
  const std::filesystem::path path = dir.path() / "regular.ttf";
  fontCache cache(path.string());
  auto first = cache.face(12);
  ASSERT_FALSE(first.ok());
  EXPECT_EQ(first.error().Message(), kPrefix + "файл шрифта bin/fonts/regular.ttf не найден");
  EXPECT_TRUE(IsFontError(first.error()));

  // A font put in place later is not read: the first result stays.
  std::filesystem::copy_file(testing::regularFont(), path);
  auto later = cache.face(14);
  ASSERT_FALSE(later.ok());
  EXPECT_EQ(later.error().Message(), first.error().Message());
  EXPECT_FALSE(cache.load().ok());

  // A folder in place of the file cannot be read either.
  fontCache folder(dir.path().string());
  auto unreadable = folder.face(12);
  ASSERT_FALSE(unreadable.ok());
  EXPECT_EQ(unreadable.error().Message(), first.error().Message());
}

TEST(FontCacheTest, BrokenFontsGiveTheirTextsAndAKind) {
  base::testing::TempDir dir("qv-font");
  const std::string notFont = (dir.path() / "regular.ttf").string();
  base::testing::WriteFile(notFont, "this is not a font at all");
  struct Case {
    std::string path;
    std::string message;  // prefix of the message
  };
  for (const Case& c : {
           Case{notFont, kPrefix + "файл шрифта повреждён: "},
           Case{testing::testFont("no_cyrillic.ttf"),
                kPrefix + "шрифт не содержит обязательный символ 'Я'"},
           Case{testing::testFont("no_latin_a.ttf"),
                kPrefix + "шрифт не содержит обязательный символ 'A'"},
       }) {
    fontCache cache(c.path);
    for (int attempt = 0; attempt < 2; ++attempt) {  // a missing character does not poison
      auto face = cache.face(10);
      ASSERT_FALSE(face.ok()) << c.path;
      const std::string& message = face.error().Message();
      EXPECT_EQ(message.rfind(c.message, 0), 0u) << message;
      EXPECT_NE(message.find("шрифт"), std::string::npos);
      EXPECT_TRUE(IsFontError(face.error()));
    }
  }
  fontCache corrupt(notFont);
  auto err = corrupt.face(10);
  ASSERT_FALSE(err.ok());
  ASSERT_NE(err.error().Cause(), nullptr);  // the parser's error stays the cause
  EXPECT_EQ(err.error().Message(),
            kPrefix + "файл шрифта повреждён: " + err.error().Cause()->Message());
  EXPECT_FALSE(err.error().Cause()->Message().empty());
}

TEST(FontCacheTest, OneFacePerSizeKeyAndNewFacesAfterClose) {
  EXPECT_EQ(fontSizeKey(12.25), 784);
  EXPECT_EQ(fontSizeKey(7), 448);
  EXPECT_EQ(fontSizeKey(12.2501), 784);
  fontCache cache(testing::regularFont());
  auto a = cache.face(12.25);
  ASSERT_TRUE(a.ok()) << a.error().Message();
  auto b = cache.face(12.2501);
  auto c = cache.face(12.5);
  ASSERT_TRUE(b.ok() && c.ok());
  EXPECT_EQ(a->get(), b->get());
  EXPECT_NE(a->get(), c->get());
  EXPECT_EQ((*a)->Key(), 784);

  cache.close();
  auto again = cache.face(12.25);
  ASSERT_TRUE(again.ok());
  EXPECT_NE(again->get(), a->get());
  // A face handed out before the close still works.
  EXPECT_GT((*a)->StringAdvance("Я"), 0);
}

TEST(FaceTest, MetricsAdvancesInkAndDrawingAtSeventyTwoDots) {
  auto face = testing::sharedFonts().face(20);
  ASSERT_TRUE(face.ok());
  Face& f = **face;
  // At 72 dots per inch one point is one pixel: the line height is about 1.16 em for DejaVu.
  EXPECT_NEAR(static_cast<double>(f.Height()) / 64, 23.3, 1.0);
  EXPECT_GT(f.Ascent(), 0);
  EXPECT_GT(f.Descent(), 0);
  int64_t advance = 0;
  EXPECT_TRUE(f.GlyphAdvance(U'Я', &advance));
  EXPECT_GT(advance, 0);
  EXPECT_FALSE(f.GlyphAdvance(U'漢', &advance));  // no CJK in DejaVu Sans
  EXPECT_EQ(f.StringAdvance(""), 0);
  // Kerning applies between the characters of a pair such as "AV".
  EXPECT_LE(f.StringAdvance("AV"), f.StringAdvance("A") + f.StringAdvance("V"));
  const InkBounds x = f.BoundString("x");
  const InkBounds xy = f.BoundString("xy");
  EXPECT_LT(x.MinY, 0);        // above the baseline
  EXPECT_GT(xy.MaxY, x.MaxY);  // the descender of y goes below it
  const InkBounds blank = f.BoundString("   ");
  EXPECT_EQ(blank.MaxY - blank.MinY, 0);

  imaging::RGBAImage picture = testing::solidPicture(120, 40, 255, 255, 255);
  f.DrawString(picture, {200, 0, 0, 255}, 10 * 64, 30 * 64, "Ядро");
  const ocr::OCRBox ink = testing::inkBox(picture, {0, 0, 120, 40}, 250);
  EXPECT_GE(ink.X, 10);
  EXPECT_GE(ink.Y, 30 - ceilPixels(f.Ascent()));
  EXPECT_LE(ink.Y + ink.Height, 30 + ceilPixels(f.Descent()));
  EXPECT_NEAR(static_cast<double>(ink.Width), static_cast<double>(f.StringAdvance("Ядро")) / 64, 4);
  bool pure = false;
  for (size_t i = 0; i < picture.Pix.size(); i += 4) {
    pure |= picture.Pix[i] == 200 && picture.Pix[i + 1] == 0 && picture.Pix[i + 2] == 0;
  }
  EXPECT_TRUE(pure) << "full coverage pixels take the colour";
}

// Sizes the settings may hold, however large or odd, give a key and a face: sizes past the
// largest face share its face, and sizes at or below 0 share the smallest.
TEST(FontCacheTest, AnySizeHasAKeyAndAFace) {
  const int64_t largest = static_cast<int64_t>(largestFaceSize * 64);
  const struct {
    double size;
    int64_t key;
  } sizes[] = {{1e20, largest},
               {1e17, largest},
               {6.4e21, largest},
               {HUGE_VAL, largest},
               {65535, largest},
               {65534.75, largest - 16},
               {0, 0},
               {-3, 0},
               {-HUGE_VAL, 0},
               {NAN, 0}};
  fontCache& cache = testing::sharedFonts();
  for (const auto& row : sizes) {
    EXPECT_EQ(fontSizeKey(row.size), row.key) << row.size;
  }
  for (double size : {1e20, -1.0, 0.0}) {
    auto face = cache.face(size);
    ASSERT_TRUE(face.ok()) << size << " " << face.error().Message();
    EXPECT_GT((*face)->StringAdvance("A"), 0) << size;
  }
}

// However many sizes are asked for, the cache keeps a bounded number of faces: the ones used
// longest ago go, the ones in use stay, and a dropped size is made again when asked for.
TEST(FontCacheTest, KeepsABoundedNumberOfFaces) {
  fontCache cache(testing::regularFont());
  auto kept = cache.face(10);
  ASSERT_TRUE(kept.ok());
  for (int quarter = 0; quarter < 2000; ++quarter) {
    ASSERT_TRUE(cache.face(11 + quarter * 0.25).ok());
    if (quarter % 100 == 0) {
      ASSERT_TRUE(cache.face(10).ok());  // used now and then: kept
    }
  }
  EXPECT_EQ(cache.size(), maximumCachedFaces);
  auto again = cache.face(10);
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(again->get(), kept->get());
  auto dropped = cache.face(11);  // used once, long ago
  ASSERT_TRUE(dropped.ok());
  EXPECT_GT((*dropped)->StringAdvance("Я"), 0);
  EXPECT_EQ(cache.size(), maximumCachedFaces);
}

// Invisible characters are set as nothing: a soft hyphen or a zero-width space has no advance,
// no ink and counts as present, so a text holding one measures and draws like the text without.
TEST(FaceTest, InvisibleCharactersAreNotDrawn) {
  auto face = testing::sharedFonts().face(24);
  ASSERT_TRUE(face.ok());
  Face& f = **face;
  for (const char* invisible : {"\u00AD", "\u200B", "\u2060", "\uFEFF"}) {
    const std::string with = std::string("Пере") + invisible + "нос";
    EXPECT_EQ(f.StringAdvance(with), f.StringAdvance("Перенос")) << invisible;
    const InkBounds a = f.BoundString(with);
    const InkBounds b = f.BoundString("Перенос");
    EXPECT_EQ(a.MinX, b.MinX);
    EXPECT_EQ(a.MaxX, b.MaxX);
    int64_t advance = -1;
    size_t size = 0;
    EXPECT_TRUE(f.GlyphAdvance(base::DecodeRune(invisible, 0, &size), &advance)) << invisible;
    EXPECT_EQ(advance, 0);
    imaging::RGBAImage drawn = testing::solidPicture(200, 40, 255, 255, 255);
    imaging::RGBAImage plain = drawn;
    f.DrawString(drawn, {0, 0, 0, 255}, 5 * 64, 30 * 64, with);
    f.DrawString(plain, {0, 0, 0, 255}, 5 * 64, 30 * 64, "Перенос");
    EXPECT_EQ(drawn.Pix, plain.Pix) << invisible;
  }
  // A soft hyphen alone draws nothing at all.
  imaging::RGBAImage blank = testing::solidPicture(60, 40, 255, 255, 255);
  f.DrawString(blank, {0, 0, 0, 255}, 5 * 64, 30 * 64, "\u00AD\u00AD");
  EXPECT_EQ(testing::inkBox(blank, {0, 0, 60, 40}, 250), ocr::OCRBox{});
}

// Pen positions anywhere in the range of 26.6 integers draw what lies on the picture and
// nothing else, without overflowing.
TEST(FaceTest, DrawsAtExtremePenPositions) {
  auto face = testing::sharedFonts().face(20);
  ASSERT_TRUE(face.ok());
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
  const struct {
    int64_t x;
    int64_t y;
  } pens[] = {{kMax, kMax},   {kMin, kMin},   {kMax - 10, 20 * 64}, {kMin, 20 * 64},
              {5 * 64, kMax}, {5 * 64, kMin}, {kMax / 2, kMin / 2}};
  for (const auto& pen : pens) {
    imaging::RGBAImage picture = testing::solidPicture(80, 30, 255, 255, 255);
    const imaging::RGBAImage before = picture;
    (*face)->DrawString(picture, {0, 0, 0, 255}, pen.x, pen.y, "ЯЯЯЯ WWW");
    EXPECT_EQ(picture.Pix, before.Pix) << pen.x << " " << pen.y;
  }
  // A line starting far left of the picture still draws its glyphs that reach it.
  imaging::RGBAImage picture = testing::solidPicture(80, 30, 255, 255, 255);
  const std::string text = "WWWWWWWWWW";
  const int64_t width = (*face)->StringAdvance(text);
  (*face)->DrawString(picture, {0, 0, 0, 255}, 40 * 64 - width, 22 * 64, text);
  const ocr::OCRBox ink = testing::inkBox(picture, {0, 0, 80, 30}, 250);
  EXPECT_EQ(ink.X, 0);
  EXPECT_GT(ink.Width, 30);
}

}  // namespace
}  // namespace quorvanta::render
