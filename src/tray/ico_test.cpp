// The ICO reader: the built-in icon, the choice of an image for a size, bitmaps of every kind,
// and malformed files.
#include "tray/ico.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <tuple>
#include <vector>

#include "imaging/codec.h"
#include "tray/tray.h"

namespace quorvanta::tray {
namespace {

using Shape = std::tuple<int, int, int>;  // width, height, bits per pixel

// Leaves out index and data, so frames compare by size and depth alone.
Shape ShapeOf(const iconFrame& f) { return {f.width, f.height, f.bitCount}; }

// Low byte first, the order in which the reader's u16 puts the bytes together. Bits above the
// lowest 16 are dropped.
void Put16(std::string& s, uint32_t v) {
  s += static_cast<char>(v & 0xFF);
  s += static_cast<char>(v >> 8 & 0xFF);
}
void Put32(std::string& s, uint32_t v) {
  Put16(s, v & 0xFFFF);
  Put16(s, v >> 16);
}

// Width and height are the raw directory bytes, so 0 here stands for 256 pixels. The tests fill
// the fields by position, so their order matters.
struct Entry {
  uint8_t width = 0;
  uint8_t height = 0;
  uint16_t bits = 32;
  std::string data;
  // Stored size and offset; 0 means the true ones.
  uint32_t size = 0;
  uint32_t offset = 0;
};

// An ICO file with these entries, their data after the directory in order.
std::string Ico(const std::vector<Entry>& entries, uint16_t reserved = 0, uint16_t type = 1) {
  std::string s;
  Put16(s, reserved);
  Put16(s, type);
  Put16(s, static_cast<uint32_t>(entries.size()));
  // Data starts right behind the directory: at 38 for two entries.
  uint32_t offset = 6 + 16 * static_cast<uint32_t>(entries.size());
  for (const Entry& e : entries) {
    s += static_cast<char>(e.width);
    s += static_cast<char>(e.height);
    s += '\0';
    s += '\0';
    // parseICO skips this field and the two zero bytes before it, so their values don't affect the
    // tests.
    Put16(s, 1);
    Put16(s, e.bits);
    Put32(s, e.size != 0 ? e.size : static_cast<uint32_t>(e.data.size()));
    Put32(s, e.offset != 0 ? e.offset : offset);
    // Advances by the true data size even when an entry stores a false size or offset, so one
    // spoiled entry leaves the others correct.
    offset += static_cast<uint32_t>(e.data.size());
  }
  for (const Entry& e : entries) {
    s += e.data;
  }
  return s;
}

// A bitmap of width x height with this many bits per pixel: header, palette (BGRx), colour
// rows (given top-down, each already padded) and mask rows (top-down, padded).
std::string Bitmap(int width, int height, int bits, const std::vector<uint32_t>& palette,
                   const std::vector<std::string>& colorRows,
                   const std::vector<std::string>& maskRows, uint32_t compression = 0) {
  // The fields below add up to the 40 bytes of the header. decodeBitmap reads them by fixed
  // position (depth at 14, compression at 16, palette count at 32), so none may be left out or
  // reordered.
  std::string s;
  Put32(s, 40);
  Put32(s, static_cast<uint32_t>(width));
  // Doubled because the height covers the colour rows and the mask rows together.
  Put32(s, static_cast<uint32_t>(2 * height));
  Put16(s, 1);
  Put16(s, static_cast<uint32_t>(bits));
  Put32(s, compression);
  Put32(s, 0);
  Put32(s, 0);
  Put32(s, 0);
  // An empty palette writes 0, which the decoder takes as a full palette at 8 bits or fewer and
  // ignores at 24 and 32.
  Put32(s, static_cast<uint32_t>(palette.size()));
  Put32(s, 0);
  for (uint32_t c : palette) {
    // Written low byte first, 0xFF0000 becomes 00 00 FF 00: blue 0, green 0, red 255 and the
    // unused byte.
    Put32(s, c);
  }
  // The rows are listed top-down for the reader of the test and reversed here, since the format
  // stores the bottom row first.
  for (auto it = colorRows.rbegin(); it != colorRows.rend(); ++it) {
    s += *it;
  }
  for (auto it = maskRows.rbegin(); it != maskRows.rend(); ++it) {
    s += *it;
  }
  return s;
}

// Takes ints so that values such as 255 can be listed without a cast. Padding is up to the caller.
std::string Row(std::initializer_list<int> bytes) {
  std::string s;
  for (int b : bytes) {
    s += static_cast<char>(b);
  }
  return s;
}

// The RGBA values of a decoded picture, row by row.
std::vector<uint32_t> Pixels(const imaging::RGBAImage& image) {
  // Packs a pixel with red in the top byte and alpha in the lowest, so opaque red is 0xFF0000FF.
  std::vector<uint32_t> out;
  for (int y = 0; y < image.Height(); ++y) {
    for (int x = 0; x < image.Width(); ++x) {
      const uint8_t* p = image.At(x, y);
      out.push_back(uint32_t{p[0]} << 24 | uint32_t{p[1]} << 16 | uint32_t{p[2]} << 8 | p[3]);
    }
  }
  return out;
}

// Pins the directory of the built-in icon, including its order. A change to the sizes or depths
// that make_ico.cpp packs must be repeated here.
TEST(IcoTest, TheBuiltInIconHoldsElevenImages) {
  auto frames = parseICO(embeddedIcon());
  ASSERT_TRUE(frames.ok()) << frames.error().Message();
  std::vector<Shape> shapes;
  for (const auto& f : *frames) {
    shapes.push_back(ShapeOf(f));
  }
  EXPECT_EQ(shapes, (std::vector<Shape>{{256, 256, 4},
                                        {256, 256, 8},
                                        {256, 256, 32},
                                        {48, 48, 8},
                                        {48, 48, 32},
                                        {32, 32, 8},
                                        {32, 32, 32},
                                        {24, 24, 8},
                                        {24, 24, 32},
                                        {16, 16, 8},
                                        {16, 16, 32}}));
}

// Runs the choice on the real icon for common and extreme sizes, then on made-up frames that tie
// in one rule after another, and last on input that is refused.
TEST(IcoTest, ChoosesTheImageThatFitsTheSizeBest) {
  auto frames = parseICO(embeddedIcon());
  ASSERT_TRUE(frames.ok());
  struct Case {
    int width;
    int height;
    Shape want;
  };
  // 40 is as far from 32 as from 48, and 32 is too small. For 16x48, 32x32 has a squared distance
  // of 512, against 640 for 24x24 and 1024 for both 16x16 and 48x48. In every case the 32-bit
  // image beats those of lower depth at its size.
  const Case cases[] = {
      {16, 16, {16, 16, 32}}, {20, 20, {24, 24, 32}},  // 16 and 24 are as far, and 16 is too small
      {24, 24, {24, 24, 32}}, {32, 32, {32, 32, 32}},     {40, 40, {48, 48, 32}},
      {1, 1, {16, 16, 32}},   {256, 256, {256, 256, 32}}, {1000, 1000, {256, 256, 32}},
      {16, 48, {32, 32, 32}},
  };
  for (const auto& c : cases) {
    auto frame = selectIconFrame(*frames, c.width, c.height);
    ASSERT_TRUE(frame.ok()) << c.width;
    EXPECT_EQ(ShapeOf(*frame), c.want) << c.width << "x" << c.height;
  }

  // At equal distance: not too small, then more bits, then larger; full ties keep the earlier.
  struct Tie {
    // The one-letter data of these frames is never decoded; the choice looks at sizes and depth
    // only.
    std::vector<iconFrame> frames;
    int width;
    int height;
    int want;  // index
  };
  // In the first case images 1 and 2 are equal, so the earlier stays. In the second, 24x24 wins
  // with 8 bits because being large enough ranks above depth. The last two hold the same shapes in
  // swapped order, which shows that 16x16 wins by its area of 256 against 240 and not by its
  // place.
  const Tie ties[] = {
      {{{0, 16, 16, 8, "a"}, {1, 16, 16, 32, "b"}, {2, 16, 16, 32, "c"}}, 16, 16, 1},
      {{{0, 16, 16, 32, "a"}, {1, 24, 24, 8, "b"}}, 20, 20, 1},
      {{{0, 20, 12, 32, "a"}, {1, 16, 16, 32, "b"}}, 18, 14, 1},
      {{{0, 16, 16, 32, "a"}, {1, 20, 12, 32, "b"}}, 18, 14, 0},
  };
  for (const auto& t : ties) {
    auto frame = selectIconFrame(t.frames, t.width, t.height);
    ASSERT_TRUE(frame.ok());
    EXPECT_EQ(frame->index, t.want) << t.width << "x" << t.height;
  }
  EXPECT_EQ(selectIconFrame({}, 16, 16).error().Message(), "ICO contains no selectable images");
  EXPECT_EQ(selectIconFrame(*frames, 0, 16).error().Message(), "target icon size must be positive");
  EXPECT_EQ(selectIconFrame(*frames, 16, -1).error().Message(),
            "target icon size must be positive");
}

// Covers both decoders with real data, as the 256 pixel images are packed as PNG and the smaller
// ones as bitmaps.
TEST(IcoTest, TheBuiltInImagesDecodeWithTheirTransparency) {
  auto frames = parseICO(embeddedIcon());
  ASSERT_TRUE(frames.ok());
  for (const auto& f : *frames) {
    auto image = decodeIconFrame(f);
    ASSERT_TRUE(image.ok()) << f.index << ": " << image.error().Message();
    ASSERT_EQ(image->Width(), f.width);
    ASSERT_EQ(image->Height(), f.height);
    // The rounded corners are transparent, the middle is not.
    EXPECT_EQ(image->At(0, 0)[3], 0) << f.index;
    EXPECT_EQ(image->At(f.width - 1, f.height - 1)[3], 0) << f.index;
    EXPECT_EQ(image->At(f.width / 2, f.height / 2)[3], 255) << f.index;
  }
  // No image is 20 pixels wide; the tray icon is expected to be the 24 pixel one, the same choice
  // as above, and not a picture scaled to 20.
  auto made = createTrayIcon(20, 20);
  ASSERT_TRUE(made.ok()) << made.error().Message();
  EXPECT_EQ(made->Width(), 24);
}

// Each case encodes the same small picture in another form, so a single list of expected pixels
// serves them all.
TEST(IcoTest, ReadsEveryKindOfBitmap) {
  // 2x2 pictures: top row red and green, bottom row blue and a transparent pixel.
  const std::vector<uint32_t> want = {0xFF0000FF, 0x00FF00FF, 0x0000FFFF, 0x00000000};
  // 0x40 is binary 01000000: the second pixel from the left is transparent. The other three bytes
  // of each row are padding.
  const std::vector<std::string> mask = {Row({0, 0, 0, 0}), Row({0x40, 0, 0, 0})};
  const std::vector<uint32_t> palette = {0x000000, 0xFF0000, 0x00FF00, 0x0000FF};  // BGR as xRGB
  struct Case {
    std::string name;
    int bits;
    std::string data;
  };
  // The first case has an empty mask, so its transparent pixel can only come from the alpha
  // channel. In the second the alpha bytes are all 0 and the mask must decide. At 24 bits a row
  // has 6 bytes of pixels and 2 of padding. At 4 bits 0x12 holds entries 1 and 2, red and green,
  // and 0x30 holds 3 and 0.
  const Case cases[] = {
      {"32 bits with alpha", 32,
       Bitmap(2, 2, 32, {},
              {Row({0, 0, 255, 255, 0, 255, 0, 255}), Row({255, 0, 0, 255, 0, 0, 0, 0})},
              {Row({0, 0, 0, 0}), Row({0, 0, 0, 0})})},
      {"32 bits without alpha", 32,
       Bitmap(2, 2, 32, {}, {Row({0, 0, 255, 0, 0, 255, 0, 0}), Row({255, 0, 0, 0, 0, 0, 0, 0})},
              mask)},
      {"24 bits", 24,
       Bitmap(2, 2, 24, {}, {Row({0, 0, 255, 0, 255, 0, 0, 0}), Row({255, 0, 0, 0, 0, 0, 0, 0})},
              mask)},
      {"8 bits", 8, Bitmap(2, 2, 8, palette, {Row({1, 2, 0, 0}), Row({3, 0, 0, 0})}, mask)},
      {"4 bits", 4, Bitmap(2, 2, 4, palette, {Row({0x12, 0, 0, 0}), Row({0x30, 0, 0, 0})}, mask)},
  };
  for (const auto& c : cases) {
    // The frames only view this string, so it stays in a variable until the image is decoded.
    const std::string file = Ico({{2, 2, static_cast<uint16_t>(c.bits), c.data}});
    auto frames = parseICO(file);
    ASSERT_TRUE(frames.ok()) << c.name << ": " << frames.error().Message();
    auto image = decodeIconFrame(frames->front());
    ASSERT_TRUE(image.ok()) << c.name << ": " << image.error().Message();
    EXPECT_EQ(Pixels(*image), want) << c.name;
  }

  // 1 bit: white and black from the palette, the mask makes one pixel transparent.
  const std::string mono =
      Bitmap(2, 1, 1, {0x000000, 0xFFFFFF}, {Row({0x80, 0, 0, 0})}, {Row({0x40, 0, 0, 0})});
  auto frames = parseICO(Ico({{2, 1, 1, mono}}));
  ASSERT_TRUE(frames.ok());
  auto image = decodeIconFrame(frames->front());
  ASSERT_TRUE(image.ok()) << image.error().Message();
  // 0x80 selects entry 1, white, for the first pixel and entry 0, black, for the second, which the
  // mask bit 0x40 then hides.
  EXPECT_EQ(Pixels(*image), (std::vector<uint32_t>{0xFFFFFFFF, 0x00000000}));
}

// Goes through the checks from the outside in: the directory, the bitmaps behind sound entries,
// and the PNG images. Messages are compared in full, so rewording one in ico.cpp means changing it
// here.
TEST(IcoTest, RefusesMalformedFiles) {
  // 64 bytes long: the header of 40, two colour rows of 8 and two mask rows of 4. The cut cases
  // below count on this.
  const std::string good =
      Bitmap(2, 2, 32, {}, {Row({0, 0, 0, 255, 0, 0, 0, 255}), Row({0, 0, 0, 255, 0, 0, 0, 255})},
             {Row({0, 0, 0, 0}), Row({0, 0, 0, 0})});
  const std::string two = Ico({{2, 2, 32, good}, {2, 2, 32, good}});
  struct Case {
    std::string name;
    std::string file;
    std::string error;
  };
  // The first literal holds zero bytes, so its length is given. The short directory has 30 of the
  // 38 bytes that two entries need. Offset 20 points into the directory, which ends at 38. Cutting
  // the last byte harms only the second image, hence image 1 in the message.
  const Case cases[] = {
      {"short header", std::string("\0\0\1\0\1", 5), "ICO header is truncated"},
      {"reserved field", Ico({{2, 2, 32, good}}, 1), "ICO reserved field is not zero"},
      {"a cursor", Ico({{2, 2, 32, good}}, 0, 2), "resource is not a Windows icon"},
      {"no images", Ico({}), "ICO contains no images"},
      {"short directory", two.substr(0, 6 + 16 + 8), "ICO directory is truncated"},
      {"empty image", Ico({{2, 2, 32, good}, {2, 2, 32, ""}}), "ICO image 1 is empty"},
      {"image in the directory", Ico({{2, 2, 32, good}, {2, 2, 32, good, 0, 20}}),
       "ICO image 1 overlaps the directory"},
      {"image past the end", Ico({{2, 2, 32, good, 0, 100000}}),
       "ICO image 0 data is out of bounds"},
      {"image longer than the file", Ico({{2, 2, 32, good, 0xFFFFFFF0}}),
       "ICO image 0 data is out of bounds"},
      {"file cut inside an image", two.substr(0, two.size() - 1),
       "ICO image 1 data is out of bounds"},
  };
  for (const auto& c : cases) {
    auto frames = parseICO(c.file);
    ASSERT_FALSE(frames.ok()) << c.name;
    EXPECT_EQ(frames.error().Message(), c.error) << c.name;
  }

  // Images whose entries are sound but whose bitmaps are not.
  std::string absurd = good;
  // Bytes 4 to 7 hold the width, low byte first: A0 86 01 00 is 100000.
  absurd[4] = '\xA0';  // 100000 pixels wide
  absurd[5] = '\x86';
  absurd[6] = '\x01';
  // decodeBitmap checks in a fixed order, so a case that fails early needs no pixel rows. A header
  // of 39 bytes is one short, and so are 63 of the 64 bytes of the good bitmap. In the last case
  // entry 1 is accepted and the next pixel, 5, is refused.
  const Case images[] = {
      {"short bitmap header", good.substr(0, 39), "ICO image 0 has a truncated bitmap header"},
      {"absurd size", absurd, "ICO image 0 is a bitmap of 100000x2 for an entry of 2x2"},
      {"size of another entry", Bitmap(3, 2, 32, {}, {}, {}),
       "ICO image 0 is a bitmap of 3x2 for an entry of 2x2"},
      {"16 bits", Bitmap(2, 2, 16, {}, {}, {}), "ICO image 0 has 16 bits per pixel"},
      {"compressed", Bitmap(2, 2, 32, {}, {}, {}, 3), "ICO image 0 is a compressed bitmap"},
      {"pixels cut short", good.substr(0, good.size() - 1), "ICO image 0 bitmap data is truncated"},
      {"palette too large", Bitmap(2, 2, 1, {0, 0, 0}, {}, {}),
       "ICO image 0 has 3 palette colors for 1 bits per pixel"},
      {"colour outside the palette",
       Bitmap(2, 2, 8, {0, 0}, {Row({1, 5, 0, 0}), Row({0, 0, 0, 0})},
              {Row({0, 0, 0, 0}), Row({0, 0, 0, 0})}),
       "ICO image 0 uses color 5 of a palette of 2"},
  };
  // The entry says 32 bits in each case, also for the 1-bit and 8-bit bitmaps: the decoder takes
  // the depth from the bitmap's own header and doesn't compare it with the entry.
  for (const auto& c : images) {
    auto frames = parseICO(Ico({{2, 2, 32, c.file}}));
    ASSERT_TRUE(frames.ok()) << c.name << ": " << frames.error().Message();
    auto image = decodeIconFrame(frames->front());
    ASSERT_FALSE(image.ok()) << c.name;
    EXPECT_EQ(image.error().Message(), c.error) << c.name;
  }

  // PNG images: the size must be the entry's, and the data sound.
  auto png = imaging::EncodePNG(imaging::RGBAImage::New(3, 3));
  ASSERT_TRUE(png.ok());
  const std::string pngFile(png->begin(), png->end());
  // The cut ends inside the PNG's header chunk, which is complete only after 33 bytes. As the
  // picture is 3x3, the expected message also shows that reading the header failed; otherwise the
  // size check would have answered.
  const Case pngs[] = {
      {"size of another entry", pngFile, "ICO image 0 is a PNG image of 3x3 for an entry of 2x2"},
      {"cut short", pngFile.substr(0, 30), "ICO image 0: "},
  };
  for (const auto& c : pngs) {
    auto frames = parseICO(Ico({{2, 2, 32, c.file}}));
    ASSERT_TRUE(frames.ok()) << c.name;
    auto image = decodeIconFrame(frames->front());
    ASSERT_FALSE(image.ok()) << c.name;
    // Tests only how the message starts, because the rest of the second one is the codec's own
    // wording.
    EXPECT_EQ(image.error().Message().rfind(c.error, 0), 0u) << image.error().Message();
  }

  // A width byte of 0 means 256 pixels.
  auto wide = parseICO(Ico({{0, 0, 32, good}}));
  // The data is a 2x2 bitmap, yet parsing succeeds: sizes inside the image are compared only when
  // it is decoded.
  ASSERT_TRUE(wide.ok());
  EXPECT_EQ(ShapeOf(wide->front()), (Shape{256, 256, 32}));
}

}  // namespace
}  // namespace quorvanta::tray
