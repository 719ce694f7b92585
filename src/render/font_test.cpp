#include "render/font.h"

#include <gtest/gtest.h>

#include <filesystem>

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

}  // namespace
}  // namespace quorvanta::render
