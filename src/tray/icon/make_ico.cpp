// Packs the program icon, rendered from its SVG at 256, 48, 32, 24 and 16 pixels, into one ICO
// file of eleven images: 256x256 as PNG with 4, 8 and 32 bits per pixel, and the smaller sizes
// as uncompressed bitmaps with 8 and 32 bits per pixel. It also writes the C++ source that
// builds the ICO into the program.
//
//   qv_make_ico OUT.ico OUT.cpp icon-256.png icon-48.png icon-32.png icon-24.png icon-16.png
#include <png.h>  // palette PNGs, which the program's codec does not write

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <map>
#include <span>
#include <string>
#include <vector>

#include "imaging/codec.h"

namespace {

// The rendered file is kept beside its pixels because the 256 pixel picture goes into the icon
// unchanged.
struct Picture {
  int size = 0;
  std::vector<uint8_t> rgba;  // rows top-down, 4 bytes a pixel
  std::string file;           // the PNG file as rendered
};

struct Image {
  int size = 0;
  int bits = 0;
  int colors = 0;  // palette entries, 0 for none
  std::string data;
};

// Ends the program, so callers go on without an error path. Output written before the failure
// stays on disk.
[[noreturn]] void fail(const std::string& message) {
  std::fprintf(stderr, "qv_make_ico: %s\n", message.c_str());
  std::exit(1);  // NOLINT(concurrency-mt-unsafe)
}

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    fail("cannot read " + path);
  }
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// One number serves as both width and height from here on, which is why a picture that isn't
// square is refused.
Picture readPicture(const std::string& path) {
  Picture p;
  p.file = readFile(path);
  auto image = quorvanta::imaging::Decode(
      std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(p.file.data()), p.file.size()));
  if (!image.ok()) {
    fail(path + ": " + image.error().Message());
  }
  if (image->Width() != image->Height()) {
    fail(path + " is not square");
  }
  p.size = image->Width();
  p.rgba = image->Pix;
  return p;
}

// The palette index and the transparency mask both use this threshold, so they agree on which
// pixels are transparent. Alpha 127 counts as transparent, 128 as opaque.
bool opaque(const Picture& p, size_t pixel) { return p.rgba[pixel * 4 + 3] >= 128; }

// A palette of at most `entries` colours whose entry 0 is transparent black: the most common
// colours of the opaque pixels (5 bits a channel), and each pixel's nearest entry.
struct Quantized {
  // May hold fewer colours than asked for; the writers fill up the rest.
  std::vector<std::array<uint8_t, 3>> palette;
  std::vector<uint8_t> index;  // one a pixel
};

// entries must be 1 to 256: one is set aside for transparency, and an index has to fit a byte. The
// ordered map and the stable sort make the same picture give the same palette each time.
Quantized quantize(const Picture& p, size_t entries) {
  const size_t pixels = static_cast<size_t>(p.size) * p.size;
  std::map<int, std::array<uint64_t, 4>> buckets;  // key → sum of r, g, b and the count
  for (size_t i = 0; i < pixels; ++i) {
    if (!opaque(p, i)) {
      continue;
    }
    const uint8_t* c = &p.rgba[i * 4];
    // Dropping the low 3 bits puts channel values 248 to 255 together, for example. Pure red gets
    // the key 31 << 10 = 31744.
    auto& b = buckets[(c[0] >> 3) << 10 | (c[1] >> 3) << 5 | c[2] >> 3];
    b[0] += c[0];
    b[1] += c[1];
    b[2] += c[2];
    b[3] += 1;
  }
  std::vector<std::array<uint64_t, 4>> common;
  common.reserve(buckets.size());
  for (const auto& [key, b] : buckets) {
    common.push_back(b);
  }
  std::stable_sort(common.begin(), common.end(),
                   [](const auto& a, const auto& b) { return a[3] > b[3]; });
  // One entry fewer than asked for, as entry 0 is already taken.
  common.resize(std::min(common.size(), entries - 1));
  Quantized q;
  q.palette.push_back({0, 0, 0});
  for (const auto& b : common) {
    // The mean of the real colours, not the middle of the bucket. The count can't be 0, since a
    // bucket is created only when a pixel is added to it.
    q.palette.push_back({static_cast<uint8_t>(b[0] / b[3]), static_cast<uint8_t>(b[1] / b[3]),
                         static_cast<uint8_t>(b[2] / b[3])});
  }
  // Transparent pixels are skipped below and keep this 0.
  q.index.assign(pixels, 0);
  for (size_t i = 0; i < pixels; ++i) {
    if (!opaque(p, i)) {
      continue;
    }
    const uint8_t* c = &p.rgba[i * 4];
    int64_t best = -1;
    // Starts at 1 so that an opaque black pixel doesn't land on the transparent entry. On equal
    // distance the earlier entry, the more common colour, stays.
    for (size_t e = 1; e < q.palette.size(); ++e) {
      int64_t d = 0;
      for (int k = 0; k < 3; ++k) {
        const int64_t diff = int64_t{c[k]} - q.palette[e][k];
        d += diff * diff;
      }
      if (best < 0 || d < best) {
        best = d;
        q.index[i] = static_cast<uint8_t>(e);
      }
    }
  }
  return q;
}

// entries and bits must match, 16 with 4 or 256 with 8: the first shapes the PNG, the second is
// only passed on for the directory.
Image palettePNG(const Picture& p, size_t entries, int bits) {
  const Quantized q = quantize(p, entries);
  std::vector<uint8_t> colormap;
  // Fills the palette up to the full count, since libpng reads that many colours from it. No pixel
  // uses the added ones.
  for (size_t e = 0; e < entries; ++e) {
    const auto c = e < q.palette.size() ? q.palette[e] : std::array<uint8_t, 3>{0, 0, 0};
    colormap.insert(colormap.end(), {c[0], c[1], c[2], static_cast<uint8_t>(e == 0 ? 0 : 255)});
  }
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  image.width = static_cast<png_uint_32>(p.size);
  image.height = static_cast<png_uint_32>(p.size);
  image.format = PNG_FORMAT_RGBA_COLORMAP;
  image.colormap_entries = static_cast<png_uint_32>(entries);  // 16 gives 4 bits, 256 gives 8
  png_alloc_size_t size = 0;
  // Without a buffer libpng only reports the size needed; the second call writes the file.
  if (png_image_write_to_memory(&image, nullptr, &size, 0, q.index.data(), 0, colormap.data()) ==
      0) {
    fail(std::string("encode palette PNG: ") + image.message);
  }
  std::string data(size, '\0');
  if (png_image_write_to_memory(&image, data.data(), &size, 0, q.index.data(), 0,
                                colormap.data()) == 0) {
    fail(std::string("encode palette PNG: ") + image.message);
  }
  // The second call sets size to the number of bytes it wrote.
  data.resize(size);
  return {p.size, bits, 0, data};
}

void put16(std::string& out, uint32_t v) {
  out += static_cast<char>(v & 0xFF);
  out += static_cast<char>(v >> 8 & 0xFF);
}
void put32(std::string& out, uint32_t v) {
  put16(out, v & 0xFFFF);
  put16(out, v >> 16);
}

// A bitmap as ICO files hold it: header, palette, colour rows and the transparency mask,
// bottom-up, rows padded to 4 bytes.
Image bitmap(const Picture& p, int bits) {
  // Written for 8 and 32 bits only: any other depth would get no palette but four bytes a pixel.
  const auto n = static_cast<size_t>(p.size);
  Quantized q;
  if (bits == 8) {
    q = quantize(p, 256);
  }
  const size_t colors = bits == 8 ? 256 : 0;
  std::string out;
  put32(out, 40);
  put32(out, static_cast<uint32_t>(n));
  // Colour rows and mask rows are counted together; decodeBitmap refuses a height that isn't twice
  // the entry's.
  put32(out, static_cast<uint32_t>(2 * n));
  put16(out, 1);
  put16(out, static_cast<uint32_t>(bits));
  put32(out, 0);  // no compression
  const size_t colorStride = (n * bits / 8 + 3) / 4 * 4;
  // One bit a pixel, in whole 4-byte words: 48 pixels take 6 bytes and are padded to 8.
  const size_t maskStride = (n + 31) / 32 * 4;
  put32(out, static_cast<uint32_t>((colorStride + maskStride) * n));
  put32(out, 0);
  put32(out, 0);
  put32(out, static_cast<uint32_t>(colors));
  put32(out, 0);
  // The header announces 256 colours, so 256 are written even if the picture has fewer; otherwise
  // the pixel rows would start too early. Blue comes first.
  for (size_t e = 0; e < colors; ++e) {
    const auto c = e < q.palette.size() ? q.palette[e] : std::array<uint8_t, 3>{0, 0, 0};
    out += {static_cast<char>(c[2]), static_cast<char>(c[1]), static_cast<char>(c[0]), '\0'};
  }
  // Tests before it decrements, so it visits n - 1 down to 0 without the unsigned counter
  // wrapping.
  for (size_t row = n; row-- > 0;) {
    std::string line;
    for (size_t x = 0; x < n; ++x) {
      const size_t i = row * n + x;
      if (bits == 8) {
        line += static_cast<char>(q.index[i]);
      } else {
        const uint8_t* c = &p.rgba[i * 4];
        line += {static_cast<char>(c[2]), static_cast<char>(c[1]), static_cast<char>(c[0]),
                 static_cast<char>(c[3])};
      }
    }
    line.resize(colorStride, '\0');
    out += line;
  }
  // The mask is written at 32 bits too: decodeBitmap counts its bytes in the length check even
  // when the alpha channel decides.
  for (size_t row = n; row-- > 0;) {
    std::string line(maskStride, '\0');
    for (size_t x = 0; x < n; ++x) {
      if (!opaque(p, row * n + x)) {
        // The highest bit is the leftmost pixel: x = 10 sets 0x20 in byte 1.
        line[x / 8] = static_cast<char>(line[x / 8] | (0x80 >> (x % 8)));
      }
    }
    out += line;
  }
  return {p.size, bits, 0, out};
}

// Writes the directory and then the data in the same order, so each offset is the end of the
// directory plus the sizes before it.
std::string ico(const std::vector<Image>& images) {
  std::string out;
  put16(out, 0);
  put16(out, 1);
  put16(out, static_cast<uint32_t>(images.size()));
  size_t offset = 6 + 16 * images.size();
  for (const Image& image : images) {
    // 256 doesn't fit a byte; the format writes it as 0, and parseICO turns it back.
    out += static_cast<char>(image.size == 256 ? 0 : image.size);
    out += static_cast<char>(image.size == 256 ? 0 : image.size);
    out += static_cast<char>(image.colors);
    out += '\0';
    put16(out, 1);
    put16(out, static_cast<uint32_t>(image.bits));
    put32(out, static_cast<uint32_t>(image.data.size()));
    put32(out, static_cast<uint32_t>(offset));
    offset += image.data.size();
  }
  for (const Image& image : images) {
    out += image.data;
  }
  return out;
}

// The generated text defines embeddedIcon, which tray/ico.h declares, so the built-in icon has the
// same bytes as the ICO file.
std::string source(const std::string& data) {
  std::string out =
      "// The program icon, written by qv_make_ico from src/tray/icon/quorvanta.svg.\n"
      "#include \"tray/ico.h\"\n\n"
      "namespace quorvanta::tray {\n"
      "namespace {\n"
      "constexpr unsigned char kIcon[] = {";
  char hex[8];
  for (size_t i = 0; i < data.size(); ++i) {
    if (i % 16 == 0) {
      out += "\n    ";
    }
    // Going through uint8_t keeps a byte such as 0x89 at two digits instead of a sign-extended
    // 0xffffff89. Each item is 5 characters plus the terminator, which fits the buffer.
    std::snprintf(hex, sizeof(hex), "0x%02x,",
                  static_cast<unsigned>(static_cast<uint8_t>(data[i])));
    out += hex;
  }
  out +=
      "\n};\n"
      "}  // namespace\n\n"
      "std::string_view embeddedIcon() {\n"
      "  return {reinterpret_cast<const char*>(kIcon), sizeof(kIcon)};\n"
      "}\n\n"
      "}  // namespace quorvanta::tray\n";
  return out;
}

void writeFile(const std::string& path, const std::string& data) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << data;
  // Flushing first brings out errors that buffering would hide. A file that couldn't be opened
  // also ends up here.
  if (!out.flush()) {
    fail("cannot write " + path);
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 8) {
    fail(
        "usage: qv_make_ico OUT.ico OUT.cpp icon-256.png icon-48.png icon-32.png "
        "icon-24.png icon-16.png");
  }
  // Pairs with the arguments from the third on, and sets the order of the directory that
  // ico_test.cpp expects.
  const std::vector<int> sizes = {256, 48, 32, 24, 16};
  std::vector<Image> images;
  for (size_t i = 0; i < sizes.size(); ++i) {
    const Picture p = readPicture(argv[3 + i]);
    // Catches pictures given in the wrong order, which would otherwise end up under another size.
    if (p.size != sizes[i]) {
      fail(std::string(argv[3 + i]) + " is not " + std::to_string(sizes[i]) + " pixels wide");
    }
    if (p.size == 256) {
      images.push_back(palettePNG(p, 16, 4));
      images.push_back(palettePNG(p, 256, 8));
      // The rendered PNG goes in as it is, entered as 32 bits.
      images.push_back({256, 32, 0, p.file});
    } else {
      images.push_back(bitmap(p, 8));
      images.push_back(bitmap(p, 32));
    }
  }
  const std::string data = ico(images);
  writeFile(argv[1], data);
  writeFile(argv[2], source(data));
  return 0;
}
