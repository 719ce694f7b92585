/*
 * Checks the codec against pictures made by libpng and libjpeg directly, and checks its encoders
 * with FFmpeg, so that a mistake shared by its own two directions cannot hide. The writers at the
 * top take a spec and a function that gives the stored samples of a pixel; the tests pair these
 * with the RGBA values that decoding must give. Files that only declare a size, or that are
 * damaged at chosen offsets, cover the refusals. The last tests cover encoding, its argument
 * checks and writers that fail.
 */
#include "imaging/codec.h"

// clang-format off
#include <cstdio>  // jpeglib.h needs FILE and size_t first
#include <jpeglib.h>
// clang-format on
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <png.h>
#include <zlib.h>

#include <array>
#include <cstdlib>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/testing/files.h"

namespace quorvanta::imaging {
namespace {

using Bytes = std::vector<uint8_t>;
using ::testing::HasSubstr;

// Pictures written by libpng and libjpeg themselves, the way other programs write them.

// The channel values of one pixel as stored (grey, grey+alpha, RGB, RGBA or a palette index).
using Samples = std::function<std::vector<unsigned>(int x, int y)>;

// The defaults give a plain 8-bit RGBA picture. The sample function used with a spec must return
// as many values per pixel as its colour type stores. Set either the palette or the transparent
// colour, as both end up in the same tRNS chunk.
struct PNGSpec {
  int colorType = PNG_COLOR_TYPE_RGB_ALPHA;
  int bitDepth = 8;
  bool interlaced = false;
  std::vector<std::array<uint8_t, 4>> palette;  // colour and alpha of each index
  std::optional<png_color_16> transparent;      // the tRNS colour of a grey or RGB picture
  double gamma = 0;                             // a gAMA chunk when above 0
};

// Serves as both the error and the warning callback, so a mere warning about a test picture ends
// the run too. It must not return, because libpng does not expect its error callback to come back;
// the failure is recorded before the abort so that the message is seen.
void libraryFailed(png_structp /*png*/, png_const_charp message) {
  ADD_FAILURE() << "libpng: " << message;
  std::abort();
}

// The io pointer is the output vector that writePNG registers together with this callback.
void appendTo(png_structp png, png_bytep data, size_t length) {
  auto* out = static_cast<Bytes*>(png_get_io_ptr(png));
  out->insert(out->end(), data, data + length);
}

// Everything that describes the picture is set on the info struct before png_write_info, which
// writes the chunks that come ahead of the pixels. The rows are then built completely in memory,
// since an interlaced picture goes through them several times.
Bytes writePNG(const PNGSpec& spec, int width, int height, const Samples& samples) {
  Bytes out;
  png_structp png =
      png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, libraryFailed, libraryFailed);
  png_infop info = png_create_info_struct(png);
  png_set_write_fn(png, &out, appendTo, nullptr);
  png_set_IHDR(png, info, width, height, spec.bitDepth, spec.colorType,
               spec.interlaced ? PNG_INTERLACE_ADAM7 : PNG_INTERLACE_NONE,
               PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  if (!spec.palette.empty()) {
    std::vector<png_color> colours;
    std::vector<png_byte> alphas;
    for (const auto& p : spec.palette) {
      colours.push_back({p[0], p[1], p[2]});
      alphas.push_back(p[3]);
    }
    png_set_PLTE(png, info, colours.data(), static_cast<int>(colours.size()));
    // One alpha for each palette entry, passed as an array; the colour argument stays null, as it
    // serves only grey and RGB pictures.
    png_set_tRNS(png, info, alphas.data(), static_cast<int>(alphas.size()), nullptr);
  }
  if (spec.transparent) {
    png_color_16 colour = *spec.transparent;
    png_set_tRNS(png, info, nullptr, 0, &colour);
  }
  if (spec.gamma > 0) {
    png_set_gAMA(png, info, spec.gamma);
  }
  png_write_info(png, info);
  std::vector<Bytes> rows(static_cast<size_t>(height));
  for (int y = 0; y < height; ++y) {
    Bytes& row = rows[static_cast<size_t>(y)];
    int bits = 0;
    for (int x = 0; x < width; ++x) {
      for (unsigned value : samples(x, y)) {
        if (spec.bitDepth == 16) {
          // PNG stores 16-bit samples with the high byte first: 0xFA5A becomes FA 5A.
          row.push_back(static_cast<uint8_t>(value >> 8));
          row.push_back(static_cast<uint8_t>(value));
        } else if (spec.bitDepth == 8) {
          row.push_back(static_cast<uint8_t>(value));
        } else {  // packed, first pixel in the high bits
          // bits counts the bits used in this row so far. A multiple of 8 means that the last byte
          // is full, or that the row has none yet, so a zero byte is added for the values to be
          // merged into.
          if (bits % 8 == 0) {
            row.push_back(0);
          }
          // With 2-bit samples the third pixel finds bits at 4 and shifts by 8 - 2 - 4 = 2, so
          // index 3 lands as 00001100. Unused bits at the end of a row stay 0.
          row.back() |= static_cast<uint8_t>(value << (8 - spec.bitDepth - bits % 8));
          bits += spec.bitDepth;
        }
      }
    }
  }
  std::vector<png_bytep> pointers;
  pointers.reserve(rows.size());
  for (Bytes& row : rows) {
    // Taken only now that the rows are complete: appending to a row can move its bytes and would
    // leave an earlier pointer dangling.
    pointers.push_back(row.data());
  }
  // Takes the whole picture at once, so libpng runs the seven Adam7 passes itself when the picture
  // is interlaced.
  png_write_image(png, pointers.data());
  png_write_end(png, info);
  png_destroy_write_struct(&png, &info);
  return out;
}

// The defaults describe an RGB input that libjpeg stores as YCbCr at the highest quality. The
// number of components must match the input colour space, and the sample function must return at
// least that many values.
struct JPEGSpec {
  J_COLOR_SPACE input = JCS_RGB;
  int components = 3;
  std::optional<J_COLOR_SPACE> stored;  // the colour space in the file, when not the default
  bool adobe = true;                    // the Adobe marker of CMYK and YCCK pictures
  int quality = 100;
  Bytes app1;  // an APP1 (Exif) marker
};

// Lets a table entry change a few fields of the default spec within a single expression.
template <typename Edit>
JPEGSpec jpegSpec(Edit edit) {
  JPEGSpec spec;
  edit(spec);
  return spec;
}

// The input is CMYK in both uses; only the stored form differs. For JCS_YCCK libjpeg converts
// while it compresses, so the same samples serve both forms.
JPEGSpec cmyk(J_COLOR_SPACE stored, bool adobe) {
  return jpegSpec([&](JPEGSpec& s) {
    s.input = JCS_CMYK;
    s.components = 4;
    s.stored = stored;
    s.adobe = adobe;
  });
}

Bytes writeJPEG(const JPEGSpec& spec, int width, int height, const Samples& samples) {
  jpeg_compress_struct cinfo{};
  jpeg_error_mgr errors{};
  // The standard handler ends the process on an error, so the calls below need no checks of their
  // own.
  cinfo.err = jpeg_std_error(&errors);
  jpeg_create_compress(&cinfo);
  unsigned char* buffer = nullptr;
  unsigned long size = 0;
  // The library allocates the buffer and may replace it as the output grows, so pointer and size
  // are final only after jpeg_finish_compress.
  jpeg_mem_dest(&cinfo, &buffer, &size);
  cinfo.image_width = width;
  cinfo.image_height = height;
  cinfo.input_components = spec.components;
  cinfo.in_color_space = spec.input;
  jpeg_set_defaults(&cinfo);
  if (spec.stored) {
    // Has to follow jpeg_set_defaults, which chooses a stored colour space from the input and
    // would undo this choice.
    jpeg_set_colorspace(&cinfo, *spec.stored);
  }
  // Set after the colour space, because jpeg_set_colorspace sets this flag as well. A
  // three-component picture gets no marker, so one stored as RGB can be told from YCbCr only by
  // its component ids.
  cinfo.write_Adobe_marker = spec.adobe && spec.components == 4 ? TRUE : FALSE;
  jpeg_set_quality(&cinfo, spec.quality, TRUE);
  jpeg_start_compress(&cinfo, TRUE);
  if (!spec.app1.empty()) {
    // Extra markers are allowed only between jpeg_start_compress and the first scanline.
    jpeg_write_marker(&cinfo, JPEG_APP0 + 1, spec.app1.data(),
                      static_cast<unsigned>(spec.app1.size()));
  }
  Bytes row(static_cast<size_t>(width) * spec.components);
  // jpeg_write_scanlines advances next_scanline, which therefore serves as both the loop counter
  // and the y of the samples.
  while (cinfo.next_scanline < cinfo.image_height) {
    for (int x = 0; x < width; ++x) {
      std::vector<unsigned> s = samples(x, static_cast<int>(cinfo.next_scanline));
      for (int c = 0; c < spec.components; ++c) {
        row[static_cast<size_t>(x) * spec.components + c] = static_cast<uint8_t>(s[c]);
      }
    }
    JSAMPROW pointer = row.data();
    jpeg_write_scanlines(&cinfo, &pointer, 1);
  }
  jpeg_finish_compress(&cinfo);
  // Copied before the buffer is released; size now gives the bytes really written.
  Bytes out(buffer, buffer + size);
  jpeg_destroy_compress(&cinfo);
  // jpeg_destroy_compress does not release the memory destination's buffer. That is left to the
  // caller, and it was allocated with malloc.
  std::free(buffer);
  return out;
}

// High byte first, the order of PNG's integers: 13 becomes 00 00 00 0D.
void appendU32(Bytes& out, uint32_t v) {
  for (int shift = 24; shift >= 0; shift -= 8) {
    out.push_back(static_cast<uint8_t>(v >> shift));
  }
}

// A PNG that only declares its size (grey, 8-bit): what a decoder must refuse before it takes
// memory for the pixels.
Bytes declaredPNG(uint32_t width, uint32_t height) {
  Bytes out = {0x89, 0x50, 0x4E, 0x47, 0x0D, 0x0A, 0x1A, 0x0A};
  // Type and data are collected apart from the output, because the checksum covers exactly these
  // bytes and not the length in front of them.
  Bytes chunk = {'I', 'H', 'D', 'R'};
  appendU32(chunk, width);
  appendU32(chunk, height);
  chunk.insert(chunk.end(), {8, 0, 0, 0, 0});
  // The length counts the data without the chunk type: 4 bytes of width, 4 of height and the 5
  // that follow, 13 in all.
  appendU32(out, 13);
  out.insert(out.end(), chunk.begin(), chunk.end());
  appendU32(out, static_cast<uint32_t>(crc32(0, chunk.data(), static_cast<uInt>(chunk.size()))));
  // An empty data chunk: what follows the header does not matter.
  out.insert(out.end(), {0, 0, 0, 0, 'I', 'D', 'A', 'T', 0x35, 0xAF, 0x06, 0x1E});
  return out;
}

// A JPEG up to its first scan whose frame declares the size.
Bytes declaredJPEG(uint16_t width, uint16_t height) {
  // The frame holds the height before the width, the reverse of the parameters, with the high byte
  // first: a height of 5001 is stored as 13 89.
  return {0xFF,
          0xD8,
          0xFF,
          0xC0,
          0x00,
          0x0B,
          0x08,
          static_cast<uint8_t>(height >> 8),
          static_cast<uint8_t>(height),
          static_cast<uint8_t>(width >> 8),
          static_cast<uint8_t>(width),
          0x01,
          0x01,
          0x11,
          0x00,
          0xFF,
          0xDA,
          0x00,
          0x08,
          0x01,
          0x01,
          0x00,
          0x00,
          0x3F,
          0x00};
}

// Four colours with four alphas, laid out so that neighbours differ.
constexpr std::array<std::array<uint8_t, 4>, 4> kColours = {{
    {250, 10, 20, 255},
    {5, 200, 30, 0},
    {40, 50, 240, 128},
    {255, 255, 255, 64},
}};
constexpr std::array<unsigned, 4> kGreys = {0, 85, 170, 255};
// One step right adds 1 and one step down adds 2, both modulo 4: (3, 1) gives 5 % 4 = 1. The
// coordinates must not be negative, or the result could not serve as an index.
int colourIndex(int x, int y) { return (x + 2 * y) % 4; }

// Pixels are compared as text so that a mismatch prints all four channels. The pointer must lead
// to four readable bytes.
std::string pixelText(const uint8_t* p) {
  return fmt::format("({},{},{},{})", p[0], p[1], p[2], p[3]);
}

// Reading a header has to work without usable pixel data and must report sizes that no decoder
// would take. Only a broken header, a missing frame or a foreign format is an error.
TEST(CodecTest, SniffAndHeader) {
  const Samples index = [](int x, int y) {
    return std::vector<unsigned>{static_cast<unsigned>(colourIndex(x, y))};
  };
  PNGSpec palette;
  palette.colorType = PNG_COLOR_TYPE_PALETTE;
  palette.palette.assign(kColours.begin(), kColours.end());
  const Bytes png = writePNG(palette, 300, 200, index);
  const Bytes jpeg = writeJPEG({}, 64, 48, [](int x, int y) {
    return std::vector<unsigned>{static_cast<unsigned>(x * 4), static_cast<unsigned>(y * 5), 99};
  });
  Bytes damaged = png;
  // The signature, the chunk length and the chunk type take 16 bytes and the width 4 more, so byte
  // 20 is the first byte of the height.
  damaged[20] ^= 0x01;  // inside the header chunk: its checksum no longer matches
  // 30 bytes reach past the 12-byte end chunk and the 4-byte checksum before it, into the
  // compressed data.
  const Bytes png_head(png.begin(), png.end() - 30);
  const Bytes jpeg_head(jpeg.begin(), jpeg.begin() + static_cast<ptrdiff_t>(jpeg.size() / 2));
  const Bytes gif = {'G', 'I', 'F', '8', '9', 'a', 1, 0, 1, 0, 0, 0, 0};

  struct Case {
    std::string name;
    Bytes data;
    Format format;
    int64_t width, height;
    std::string error;  // empty: read
  };
  const Case cases[] = {
      {"png", png, Format::kPNG, 300, 200, ""},
      {"jpeg", jpeg, Format::kJPEG, 64, 48, ""},
      {"png cut inside its data", png_head, Format::kPNG, 300, 200, ""},
      {"jpeg cut inside the scan", jpeg_head, Format::kJPEG, 64, 48, ""},
      // Sizes the libraries refuse to decode are still reported.
      {"png far too wide", declaredPNG(1000001, 1), Format::kPNG, 1000001, 1, ""},
      {"jpeg beyond libjpeg", declaredJPEG(1, 65535), Format::kJPEG, 1, 65535, ""},
      {"jpeg without width", declaredJPEG(0, 10), Format::kJPEG, 0, 10, ""},
      {"damaged png header", damaged, Format::kPNG, 0, 0, "IHDR: CRC error"},
      {"png without width", declaredPNG(0, 10), Format::kPNG, 0, 0, "Invalid IHDR data"},
      {"jpeg signature only", {0xFF, 0xD8, 0xFF}, Format::kJPEG, 0, 0, "contains no image"},
      {"gif", gif, Format::kUnknown, 0, 0, "unknown image format: not PNG or JPEG"},
  };
  for (const Case& c : cases) {
    // Checked for the failing cases as well: damage after the signature must not change the format
    // found.
    EXPECT_EQ(Sniff(c.data), c.format) << c.name;
    base::Result<Header> header = ReadHeader(c.data);
    if (!c.error.empty()) {
      ASSERT_FALSE(header.ok()) << c.name;
      EXPECT_THAT(header.error().Message(), HasSubstr(c.error)) << c.name;
      continue;
    }
    ASSERT_TRUE(header.ok()) << c.name << ": " << header.error().Message();
    EXPECT_EQ(header->Type, c.format) << c.name;
    EXPECT_EQ(header->Width, c.width) << c.name;
    EXPECT_EQ(header->Height, c.height) << c.name;
  }
  EXPECT_EQ(MediaType(Format::kPNG), "image/png");
  EXPECT_EQ(MediaType(Format::kJPEG), "image/jpeg");
  EXPECT_EQ(MediaType(Format::kUnknown), "");
}

// The cases reach three separate checks: 8193 is one over the side limit, 5000 x 5001 is 25005000
// pixels with both sides allowed, and a width of 0 leaves no pixels. None of these files holds a
// picture, so the exact messages show that the size was refused before any decoding began.
TEST(CodecTest, DecodeRefusesPicturesBeyondTheLimits) {
  const struct {
    Bytes data;
    std::string error;
  } cases[] = {
      {declaredPNG(8193, 1), "image is too large to decode: 8193x1 pixels"},
      {declaredJPEG(5000, 5001), "image is too large to decode: 5000x5001 pixels"},
      {declaredJPEG(0, 10), "image has no pixels: 0x10"},
  };
  for (const auto& c : cases) {
    base::Result<RGBAImage> image = Decode(c.data);
    ASSERT_FALSE(image.ok()) << c.error;
    EXPECT_EQ(image.error().Message(), c.error);
  }
}

TEST(CodecTest, DecodesEveryPNGForm) {
  // Nine pixels do not fill whole bytes at low depths: a row takes 2 bytes at 1 bit and 3 bytes at
  // 2 bits. Both sides are above 4, so none of the seven passes of the interlaced picture is
  // empty.
  constexpr int kWidth = 9;
  constexpr int kHeight = 7;
  const auto colour = [](int x, int y) { return kColours[colourIndex(x, y)]; };
  const auto grey = [](int x, int y) { return kGreys[colourIndex(x, y)]; };
  using Want = std::function<std::array<uint8_t, 4>(int x, int y)>;
  struct Case {
    std::string name;
    PNGSpec spec;
    Samples samples;
    Want want;
  };
  PNGSpec rgba;
  PNGSpec rgb;
  rgb.colorType = PNG_COLOR_TYPE_RGB;
  PNGSpec rgb_key = rgb;  // one colour marked transparent
  // The first and last fields, palette index and grey, do not matter for an RGB picture. The
  // colour is entry 1, so exactly the pixels with colour index 1 must turn transparent.
  rgb_key.transparent = png_color_16{0, kColours[1][0], kColours[1][1], kColours[1][2], 0};
  PNGSpec rgb16 = rgb;
  rgb16.bitDepth = 16;
  rgb16.gamma = 1.0;  // a gamma that would change every mid-tone if it were applied
  PNGSpec palette;
  palette.colorType = PNG_COLOR_TYPE_PALETTE;
  palette.palette.assign(kColours.begin(), kColours.end());
  PNGSpec palette2 = palette;
  // Two bits hold the indices 0 to 3, just enough for the four colours.
  palette2.bitDepth = 2;
  PNGSpec grey8;
  grey8.colorType = PNG_COLOR_TYPE_GRAY;
  PNGSpec grey1 = grey8;
  grey1.bitDepth = 1;
  PNGSpec grey_alpha;
  grey_alpha.colorType = PNG_COLOR_TYPE_GRAY_ALPHA;
  PNGSpec interlaced = rgba;
  interlaced.interlaced = true;

  const Samples rgba_samples = [&](int x, int y) {
    auto c = colour(x, y);
    return std::vector<unsigned>{c[0], c[1], c[2], c[3]};
  };
  const Samples rgb_samples = [&](int x, int y) {
    auto c = colour(x, y);
    return std::vector<unsigned>{c[0], c[1], c[2]};
  };
  const Want as_stored = [&](int x, int y) { return colour(x, y); };
  // For the forms that store no alpha: the colours stay and the alpha becomes 255, also where the
  // table has 0.
  const Want opaque = [&](int x, int y) {
    auto c = colour(x, y);
    c[3] = 255;
    return c;
  };
  const Case cases[] = {
      {"rgba", rgba, rgba_samples, as_stored},
      {"rgb", rgb, rgb_samples, opaque},
      {"rgb with a transparent colour", rgb_key, rgb_samples,
       [&](int x, int y) {
         auto c = colour(x, y);
         // Only the alpha changes. The marked pixels still have to come back with their colour,
         // (5,200,30,0).
         c[3] = colourIndex(x, y) == 1 ? 0 : 255;
         return c;
       }},
      {"16-bit rgb with gamma", rgb16,
       [&](int x, int y) {
         auto c = colour(x, y);  // the low bytes differ; only the high bytes count
         // The low bytes tell dropping from rounding: a blue of 20 is stored as 20 * 256 + 255 =
         // 5375, whose high byte is 20, while scaling by 255/65535 would round it to 21.
         return std::vector<unsigned>{c[0] * 256U + 0x5A, c[1] * 256U + 0xA5, c[2] * 256U + 0xFF};
       },
       opaque},
      {"palette with alpha", palette,
       [](int x, int y) { return std::vector<unsigned>{static_cast<unsigned>(colourIndex(x, y))}; },
       as_stored},
      {"2-bit palette", palette2,
       [](int x, int y) { return std::vector<unsigned>{static_cast<unsigned>(colourIndex(x, y))}; },
       as_stored},
      {"grey", grey8, [&](int x, int y) { return std::vector<unsigned>{grey(x, y)}; },
       [&](int x, int y) {
         auto g = static_cast<uint8_t>(grey(x, y));
         return std::array<uint8_t, 4>{g, g, g, 255};
       }},
      {"1-bit grey", grey1,
       [](int x, int y) { return std::vector<unsigned>{(x + y) % 2 == 0 ? 1U : 0U}; },
       [](int x, int y) {
         // The stored bit 1 has to be stretched to 255; a decoder that only unpacked the bits
         // would give 1.
         uint8_t g = (x + y) % 2 == 0 ? 255 : 0;
         return std::array<uint8_t, 4>{g, g, g, 255};
       }},
      {"grey with alpha", grey_alpha,
       [&](int x, int y) {
         return std::vector<unsigned>{grey(x, y), colour(x, y)[3]};
       },
       [&](int x, int y) {
         auto g = static_cast<uint8_t>(grey(x, y));
         return std::array<uint8_t, 4>{g, g, g, colour(x, y)[3]};
       }},
      {"interlaced rgba", interlaced, rgba_samples, as_stored},
  };
  for (const Case& c : cases) {
    const Bytes data = writePNG(c.spec, kWidth, kHeight, c.samples);
    base::Result<RGBAImage> image = Decode(data);
    ASSERT_TRUE(image.ok()) << c.name << ": " << image.error().Message();
    ASSERT_EQ(image->Bounds, Rect::FromSize(kWidth, kHeight)) << c.name;
    for (int y = 0; y < kHeight; ++y) {
      for (int x = 0; x < kWidth; ++x) {
        std::array<uint8_t, 4> want = c.want(x, y);
        ASSERT_EQ(pixelText(image->At(x, y)), pixelText(want.data()))
            << c.name << " at " << x << "," << y;
      }
    }
  }
}

// A 32 x 32 JPEG of four flat 16 x 16 quadrants (so that the lossy coding keeps their colours),
// and the colour each quadrant must decode to.
struct Quadrants {
  // Indexed from left to right and then down, with one value per stored component. 16 pixels is
  // also the span of one coding unit when chroma is halved both ways, so no such unit mixes two
  // quadrants.
  std::array<std::vector<unsigned>, 4> stored;
  std::array<std::array<uint8_t, 3>, 4> want;
};

void expectQuadrants(const std::string& name, const RGBAImage& image, const Quadrants& q) {
  ASSERT_EQ(image.Bounds, Rect::FromSize(32, 32)) << name;
  for (int i = 0; i < 4; ++i) {
    // The centre of the quadrant, well away from the edges, where chroma upsampling may blend
    // neighbours. Quadrant 3 is read at (24, 24).
    const uint8_t* p = image.At(8 + 16 * (i % 2), 8 + 16 * (i / 2));
    for (int c = 0; c < 3; ++c) {
      // JPEG rounds in its transform and its colour conversion, so a difference of up to 3 is
      // accepted. The alpha is not coded and must be exact.
      EXPECT_NEAR(p[c], q.want[i][c], 3) << name << " quadrant " << i << " " << pixelText(p);
    }
    EXPECT_EQ(p[3], 255) << name;
  }
}

TEST(CodecTest, DecodesJPEGColourSpaces) {
  const Quadrants rgb = {{{{255, 0, 0}, {0, 255, 0}, {20, 40, 200}, {128, 128, 128}}},
                         {{{255, 0, 0}, {0, 255, 0}, {20, 40, 200}, {128, 128, 128}}}};
  // Adobe CMYK is stored inverted: 255 means no ink.
  const Quadrants adobe_cmyk = {{{{255, 255, 255, 255},    // no ink
                                  {0, 255, 255, 255},      // full cyan
                                  {255, 0, 0, 255},        // full magenta and yellow
                                  {255, 255, 255, 128}}},  // half black
                                {{{255, 255, 255}, {0, 255, 255}, {255, 0, 0}, {128, 128, 128}}}};
  Quadrants plain_cmyk = adobe_cmyk;  // without Adobe's marker 0 means no ink
  for (auto& s : plain_cmyk.stored) {
    for (unsigned& v : s) {
      // Only the stored values are inverted, not the wanted colours, since both files describe the
      // same inks: full cyan goes from {0, 255, 255, 255} to {255, 0, 0, 0} and must still decode
      // to (0, 255, 255).
      v = 255 - v;
    }
  }
  const Quadrants grey = {{{{0}, {85}, {170}, {255}}},
                          {{{0, 0, 0}, {85, 85, 85}, {170, 170, 170}, {255, 255, 255}}}};
  // An Exif marker that says "rotate 90 degrees": the pixels stay as stored.
  Bytes exif = {'E',  'x',  'i', 'f', 0, 0, 'M', 'M', 0, 42, 0, 0, 0, 8, 0, 1,
                0x01, 0x12, 0,   3,   0, 0, 0,   1,   0, 6,  0, 0, 0, 0, 0, 0};

  struct Case {
    std::string name;
    JPEGSpec spec;
    // A reference, so the quadrant sets have to be declared before the table and live as long as
    // it does.
    const Quadrants& q;
  };
  const Case cases[] = {
      {"ycbcr", {}, rgb},
      {"stored as rgb", jpegSpec([](JPEGSpec& s) { s.stored = JCS_RGB; }), rgb},
      {"grey", jpegSpec([](JPEGSpec& s) {
         s.input = JCS_GRAYSCALE;
         s.components = 1;
       }),
       grey},
      {"adobe cmyk", cmyk(JCS_CMYK, true), adobe_cmyk},
      {"adobe ycck", cmyk(JCS_YCCK, true), adobe_cmyk},
      {"cmyk without adobe marker", cmyk(JCS_CMYK, false), plain_cmyk},
      {"exif orientation", jpegSpec([&](JPEGSpec& s) { s.app1 = exif; }), rgb},
  };
  for (const Case& c : cases) {
    const Bytes data = writeJPEG(c.spec, 32, 32, [&](int x, int y) {
      // Maps a pixel to its quadrant: (20, 5) gives 1 + 2 * 0 = 1 and (5, 20) gives 0 + 2 * 1 = 2.
      return c.q.stored[static_cast<size_t>(x / 16) + 2 * static_cast<size_t>(y / 16)];
    });
    base::Result<RGBAImage> image = Decode(data);
    ASSERT_TRUE(image.ok()) << c.name << ": " << image.error().Message();
    expectQuadrants(c.name, *image, c.q);
  }
}

// Damage to the pixel data must become an error with the library's own message, while stray bytes
// that cost no pixel must not. In both cases nothing may reach standard error, where libjpeg
// prints by default.
TEST(CodecTest, DamagedPicturesFailWithoutWritingToStandardError) {
  // Values that jump from pixel to pixel compress badly, so the files are mostly pixel data and a
  // cut or an edit near the middle falls inside it.
  const Samples noise = [](int x, int y) {
    return std::vector<unsigned>{(x * 37U + y * 11U) % 256, (x * y) % 256U, (y * 53U) % 256};
  };
  const Bytes jpeg = writeJPEG(jpegSpec([](JPEGSpec& s) { s.quality = 90; }), 64, 64, noise);
  const Bytes cut(jpeg.begin(), jpeg.begin() + static_cast<ptrdiff_t>(jpeg.size() * 3 / 5));
  Bytes corrupt = jpeg;  // a restart marker where entropy data belongs
  corrupt[corrupt.size() / 2] = 0xFF;
  // The picture is written without restart intervals, so a decoder does not expect such a marker
  // anywhere in the scan.
  corrupt[corrupt.size() / 2 + 1] = 0xD3;
  Bytes extraneous = jpeg;  // stray bytes before the end marker: no pixel is lost
  // The end marker is the last two bytes, so the insertion lands between the entropy data and that
  // marker.
  extraneous.insert(extraneous.end() - 2, {0x12, 0x34, 0x56});
  PNGSpec rgb;
  rgb.colorType = PNG_COLOR_TYPE_RGB;
  const Bytes png = writePNG(rgb, 64, 64, noise);
  const Bytes png_cut(png.begin(), png.begin() + static_cast<ptrdiff_t>(png.size() / 2));
  Bytes png_bad_checksum = png;  // the checksum of the last data chunk
  // The end chunk takes the last 12 bytes, so the 13th from the end is the final checksum byte of
  // the chunk before it.
  png_bad_checksum[png_bad_checksum.size() - 13] ^= 0xFF;

  struct Case {
    std::string name;
    Bytes data;
    std::string error;  // empty: decodes
  };
  const Case cases[] = {
      {"jpeg cut short", cut, "Premature end of JPEG file"},
      {"jpeg with damaged entropy data", corrupt, "Corrupt JPEG data"},
      {"jpeg with stray bytes", extraneous, ""},
      {"png cut short", png_cut, "unexpected end of data"},
      {"png with a bad data checksum", png_bad_checksum, "CRC error"},
  };
  for (const Case& c : cases) {
    ::testing::internal::CaptureStderr();
    // The damage lies behind the header, so the header must still be readable. An error from
    // Decode then has to come from the pixel data.
    ASSERT_TRUE(ReadHeader(c.data).ok()) << c.name;
    base::Result<RGBAImage> image = Decode(c.data);
    // Covers both calls above. Taking the text also ends the capture, so the next case starts with
    // its own.
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "") << c.name;
    if (c.error.empty()) {
      EXPECT_TRUE(image.ok()) << c.name << ": " << image.error().Message();
    } else {
      ASSERT_FALSE(image.ok()) << c.name;
      EXPECT_THAT(image.error().Message(), HasSubstr(c.error)) << c.name;
    }
  }
}

// What FFmpeg, a decoder that is not ours, reads from each encoded picture, as RGBA. One
// FFmpeg run decodes them all.
std::vector<Bytes> decodeWithFFmpeg(const std::vector<std::pair<Bytes, std::string>>& encoded) {
  base::testing::TempDir dir("quorvanta-imaging");
  std::string inputs;
  std::string outputs;
  for (size_t i = 0; i < encoded.size(); ++i) {
    const auto input = dir.path() / fmt::format("in{}{}", i, encoded[i].second);
    base::testing::WriteFile(
        input, std::string_view(reinterpret_cast<const char*>(encoded[i].first.data()),
                                encoded[i].first.size()));
    inputs += fmt::format(" -i '{}'", input.string());
    // Without an explicit map FFmpeg would choose the input for an output by itself; this ties
    // output i to input i. Raw RGBA has no header, so a file is just width x height x 4 bytes and
    // can be compared with pixelsOf directly.
    outputs += fmt::format(" -map {} -f rawvideo -pix_fmt rgba '{}'", i,
                           (dir.path() / fmt::format("out{}.rgba", i)).string());
  }
  const std::string command =
      fmt::format("{} -hide_banner -loglevel error -nostdin{}{}", QV_FFMPEG, inputs, outputs);
  // An EXPECT, because the fatal ASSERT macros cannot be used in a function that returns a value.
  EXPECT_EQ(std::system(command.c_str()), 0) << command;
  std::vector<Bytes> decoded;
  for (size_t i = 0; i < encoded.size(); ++i) {
    const std::string raw = base::testing::ReadFile(dir.path() / fmt::format("out{}.rgba", i));
    decoded.emplace_back(raw.begin(), raw.end());
  }
  return decoded;
}

// A picture with sharp changes from pixel to pixel (hard for PNG filters), or a smooth one (the
// kind of picture JPEG is for).
RGBAImage testPicture(const Rect& bounds, bool transparent, bool smooth) {
  // Colours follow the picture's own coordinates, so bounds that start elsewhere also begin with
  // other values.
  RGBAImage image = RGBAImage::New(bounds);
  for (int y = bounds.MinY; y < bounds.MaxY; ++y) {
    for (int x = bounds.MinX; x < bounds.MaxX; ++x) {
      uint8_t* p = image.At(x, y);
      if (smooth) {
        // For the 96 x 64 photo no channel wraps: red ends at 190, green at 189, and blue falls
        // from 200 to 42.
        p[0] = static_cast<uint8_t>(x * 2);
        p[1] = static_cast<uint8_t>(y * 3);
        p[2] = static_cast<uint8_t>(200 - x - y);
      } else {
        // Meant to wrap at 256: x = 11 gives 253 and x = 12 gives 276, stored as 20.
        p[0] = static_cast<uint8_t>(x * 23);
        p[1] = static_cast<uint8_t>(y * 31);
        p[2] = static_cast<uint8_t>((x + y) * 7);
      }
      // The alpha wraps too: at y = 0, x = 6 gives 240 and x = 7 gives 280, stored as 24.
      p[3] = transparent ? static_cast<uint8_t>(x * 40 + y) : 255;
    }
  }
  return image;
}

Bytes pixelsOf(const RGBAImage& image) {
  Bytes out;
  for (int y = image.Bounds.MinY; y < image.Bounds.MaxY; ++y) {
    // Rows are located one by one, so nothing is assumed about the distance between them; a part
    // of a larger picture is read correctly. Only the pixels within a row must be adjacent.
    const uint8_t* row = image.At(image.Bounds.MinX, y);
    out.insert(out.end(), row, row + static_cast<ptrdiff_t>(image.Width()) * 4);
  }
  return out;
}

// The mean absolute difference of the colour channels.
double colourError(const Bytes& a, const Bytes& b) {
  // Both buffers hold RGBA. The second must be at least as long as the first, and the first must
  // not be empty, or the mean would divide by zero.
  double sum = 0;
  for (size_t i = 0; i < a.size(); ++i) {
    if (i % 4 != 3) {
      sum += std::abs(static_cast<int>(a[i]) - static_cast<int>(b[i]));
    }
  }
  // Three of every four bytes count: the 96 x 64 photo has 24576 bytes and 18432 colour channels.
  const size_t channels = a.size() / 4 * 3;
  return sum / static_cast<double>(channels);
}

TEST(CodecTest, EncodedPicturesReadBackElsewhere) {
  // PNG: exact, RGB when opaque; the bounds need not start at (0, 0).
  const RGBAImage opaque = testPicture({0, 0, 11, 6}, false, false);
  const RGBAImage transparent = testPicture({3, 2, 9, 10}, true, false);
  // A part cut out of a larger picture: the encoder must write only the pixels inside the bounds
  // and find where each row starts.
  const RGBAImage part = testPicture({0, 0, 20, 20}, true, false).SubImage({5, 6, 12, 9});
  const struct {
    std::string name;
    const RGBAImage& image;
    uint8_t colorType;  // the IHDR colour type
  } pngs[] = {{"opaque", opaque, 2}, {"transparent", transparent, 6}, {"part", part, 6}};
  // JPEG: the alpha channel is dropped; a higher quality costs bytes and loses less.
  const RGBAImage photo = testPicture({0, 0, 96, 64}, true, true);
  Bytes photo_opaque = pixelsOf(photo);
  for (size_t i = 3; i < photo_opaque.size(); i += 4) {
    // The photo has varying alpha, which JPEG cannot store. The expected pixels therefore keep the
    // colours and are fully opaque.
    photo_opaque[i] = 255;
  }
  const int qualities[] = {10, 60, 95};

  std::vector<std::pair<Bytes, std::string>> encoded;
  for (const auto& c : pngs) {
    base::Result<Bytes> png = EncodePNG(c.image);
    ASSERT_TRUE(png.ok()) << c.name << ": " << png.error().Message();
    ASSERT_EQ(Sniff(*png), Format::kPNG);
    // Byte 25 follows the signature (8), the chunk length and type (4 + 4), width and height (4 +
    // 4) and the bit depth (1). The value is 2 for RGB and 6 for RGBA.
    EXPECT_EQ((*png)[25], c.colorType) << c.name;
    encoded.emplace_back(*png, ".png");
  }
  for (int quality : qualities) {
    base::Result<Bytes> jpeg = EncodeJPEG(photo, quality);
    ASSERT_TRUE(jpeg.ok()) << quality << ": " << jpeg.error().Message();
    ASSERT_EQ(Sniff(*jpeg), Format::kJPEG);
    encoded.emplace_back(*jpeg, ".jpg");
  }
  // Results keep the order of the input: the PNGs come first and the JPEGs after them, which the
  // index arithmetic below relies on.
  const std::vector<Bytes> seen = decodeWithFFmpeg(encoded);

  for (size_t i = 0; i < std::size(pngs); ++i) {
    EXPECT_EQ(seen[i], pixelsOf(pngs[i].image)) << pngs[i].name;
    base::Result<RGBAImage> back = Decode(encoded[i].first);
    ASSERT_TRUE(back.ok()) << pngs[i].name;
    // Only the size survives encoding. A picture whose bounds began elsewhere comes back starting
    // at (0, 0).
    EXPECT_EQ(back->Bounds, Rect::FromSize(pngs[i].image.Width(), pngs[i].image.Height()));
    EXPECT_EQ(pixelsOf(*back), pixelsOf(pngs[i].image)) << pngs[i].name;
  }
  std::vector<double> errors;
  for (size_t q = 0; q < std::size(qualities); ++q) {
    // Skips the three PNGs: quality 95 has q = 2 and is found at index 5.
    const size_t i = std::size(pngs) + q;
    // Must hold before colourError, which reads both buffers by the same index.
    ASSERT_EQ(seen[i].size(), photo_opaque.size()) << qualities[q];
    errors.push_back(colourError(seen[i], photo_opaque));
    base::Result<RGBAImage> back = Decode(encoded[i].first);
    ASSERT_TRUE(back.ok()) << qualities[q];
    // Two JPEG decoders may round and upsample chroma differently, so our own may be off by up to
    // one level more on average than FFmpeg's.
    EXPECT_LT(colourError(pixelsOf(*back), photo_opaque), errors.back() + 1) << qualities[q];
    if (q > 0) {
      // The qualities rise through the list, so the entry before this one is the next lower
      // quality.
      EXPECT_GT(encoded[i].first.size(), encoded[i - 1].first.size()) << qualities[q];
      EXPECT_LT(errors[q], errors[q - 1]) << qualities[q];
    }
  }
  EXPECT_LT(errors.back(), 2);
}

TEST(CodecTest, EncodingRefusesWhatItCannotWrite) {
  const RGBAImage picture = testPicture({0, 0, 8, 8}, false, true);
  // The nearest values outside the allowed range, one at each end.
  for (int quality : {0, 101}) {
    base::Result<Bytes> refused = EncodeJPEG(picture, quality);
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error().Message(),
              fmt::format("JPEG quality {} is outside 1 to 100", quality));
  }
  // A default picture has no pixels. The quality of 90 is valid, so the JPEG error can come only
  // from the empty bounds.
  for (const auto& empty : {EncodePNG(RGBAImage()), EncodeJPEG(RGBAImage(), 90)}) {
    ASSERT_FALSE(empty.ok());
    EXPECT_EQ(empty.error().Message(), "cannot encode an empty picture");
  }
}

// A kind used by this test alone: finding it in the result proves that the writer's own error came
// through, and not one made up by the encoder.
constexpr base::ErrorKind kWriteRefused{"write refused"};

// Accepts `budget` bytes, then refuses every write.
class refusingWriter : public base::ByteWriter {
 public:
  explicit refusingWriter(size_t budget) : budget_(budget) {}
  base::Result<size_t> Write(std::string_view data) override {
    // A write that does not fit is refused as a whole, so the encoder meets an error and not a
    // short count.
    if (data.size() > budget_) {
      return base::Error::OfKind(kWriteRefused, "context canceled");
    }
    // Cannot wrap below zero, as larger writes have returned above.
    budget_ -= data.size();
    return data.size();
  }

 private:
  size_t budget_;
};

TEST(CodecTest, AFailedWriteEndsTheEncoding) {
  const RGBAImage picture = testPicture({0, 0, 300, 200}, false, false);
  // A budget of 0 refuses the first bytes. 100 leaves room for a PNG's signature and header chunk,
  // 8 + 25 = 33 bytes, but not for the whole picture, so a failure after a good start is covered
  // as well.
  for (size_t budget : {size_t{0}, size_t{100}}) {
    refusingWriter png_out(budget);
    base::Status png = EncodePNG(picture, png_out);
    ASSERT_FALSE(png.ok()) << budget;
    EXPECT_TRUE(png.error().Is(kWriteRefused)) << png.error().Message();
    refusingWriter jpeg_out(budget);
    base::Status jpeg = EncodeJPEG(picture, 95, jpeg_out);
    ASSERT_FALSE(jpeg.ok()) << budget;
    EXPECT_TRUE(jpeg.error().Is(kWriteRefused)) << jpeg.error().Message();
  }
}

}  // namespace
}  // namespace quorvanta::imaging
