/*
 * Turns the bytes of an icon file into the pixels of one image in three steps. parseICO checks the
 * directory and returns frames, selectIconFrame compares them pairwise for a wanted size, and
 * decodeIconFrame unpacks the chosen one as a PNG or a bitmap. The frames hold views into the
 * caller's buffer, so that buffer must outlive them and their copies. The directory's width and
 * height are what both decoders check the image against. Nothing is kept between calls, and the
 * first fault found is returned as an error.
 */
#include "tray/ico.h"

#include <cstddef>
#include <cstdint>
#include <span>

#include "imaging/codec.h"

namespace quorvanta::tray {
namespace {

constexpr size_t kHeaderSize = 6;
constexpr size_t kEntrySize = 16;
constexpr size_t kBitmapHeaderSize = 40;  // BITMAPINFOHEADER

// Low byte first: 0x28 0x00 gives 40. The casts to uint8_t keep bytes above 0x7F from
// sign-extending. There is no bounds check, so the caller must know that at + 1 lies inside data.
uint16_t u16(std::string_view data, size_t at) {
  return static_cast<uint16_t>(static_cast<uint8_t>(data[at]) | static_cast<uint8_t>(data[at + 1])
                                                                    << 8);
}

// The upper half is widened before the shift; as a promoted int, a half of 0x8000 or more would
// shift into the sign bit.
uint32_t u32(std::string_view data, size_t at) {
  return static_cast<uint32_t>(u16(data, at)) | static_cast<uint32_t>(u16(data, at + 2)) << 16;
}

// Squared distance is enough for comparing and needs no root. For a wanted 20x20, 16x16 and 24x24
// both give 32. The products are 64-bit because a large wanted size would overflow int.
int64_t squaredDistance(const iconFrame& f, int wantWidth, int wantHeight) {
  const int64_t dw = f.width - wantWidth;
  const int64_t dh = f.height - wantHeight;
  return dw * dw + dh * dh;
}

// One short side is enough: 20x12 is undersized for 18x14 although it is wide enough.
bool undersized(const iconFrame& f, int wantWidth, int wantHeight) {
  return f.width < wantWidth || f.height < wantHeight;
}

// substr clamps, so data shorter than the signature simply compares unequal.
bool isPNG(std::string_view data) { return data.substr(0, 8) == "\x89PNG\r\n\x1a\n"; }

// A device-independent bitmap as ICO files hold it: the header, a palette for up to 8 bits
// per pixel, the colour rows and then a 1-bit transparency mask (set bits are transparent),
// rows bottom-up and each padded to 4 bytes. The header's height counts both parts.
base::Result<imaging::RGBAImage> decodeBitmap(const iconFrame& f) {
  const std::string_view d = f.data;
  // The length test comes first because u32 reads without checking. The header may state more than
  // 40 bytes, as long as they lie inside the data.
  if (d.size() < kBitmapHeaderSize || u32(d, 0) < kBitmapHeaderSize || u32(d, 0) > d.size()) {
    return base::Error::Format("ICO image {} has a truncated bitmap header", f.index);
  }
  const size_t headerSize = u32(d, 0);
  // Read as signed, so a negative height, which marks a top-down bitmap, fails the size check
  // below.
  const auto width = static_cast<int32_t>(u32(d, 4));
  const auto height = static_cast<int32_t>(u32(d, 8));
  const uint16_t bits = u16(d, 14);
  const uint32_t compression = u32(d, 16);
  const uint32_t colorsUsed = u32(d, 32);
  // For frames from parseICO this also limits both sides to 1 to 256, which keeps the size
  // arithmetic and the allocation below small.
  if (width != f.width || height != 2 * f.height) {
    return base::Error::Format("ICO image {} is a bitmap of {}x{} for an entry of {}x{}", f.index,
                               width, height / 2, f.width, f.height);
  }
  // The depths up to 8 divide a byte evenly, so the pixel loop never meets a palette index that
  // straddles two bytes.
  if (bits != 1 && bits != 4 && bits != 8 && bits != 24 && bits != 32) {
    return base::Error::Format("ICO image {} has {} bits per pixel", f.index, bits);
  }
  if (compression != 0) {
    return base::Error::Format("ICO image {} is a compressed bitmap", f.index);
  }
  const size_t maxColors = bits <= 8 ? size_t{1} << bits : 0;
  // A count of 0 stands for the full palette, 256 entries at 8 bits. At 24 and 32 bits the field
  // is ignored and the pixels follow the header directly.
  const size_t colors = bits <= 8 ? (colorsUsed != 0 ? colorsUsed : maxColors) : 0;
  if (colors > maxColors) {
    return base::Error::Format("ICO image {} has {} palette colors for {} bits per pixel", f.index,
                               colors, bits);
  }
  const auto w = static_cast<size_t>(width);
  const auto h = static_cast<size_t>(f.height);
  // Rows round up to whole 32-bit words: 3 pixels at 24 bits are 72 bits, so 12 bytes.
  const size_t colorStride = (w * bits + 31) / 32 * 4;
  const size_t maskStride = (w + 31) / 32 * 4;
  const size_t paletteAt = headerSize;
  const size_t colorAt = paletteAt + colors * 4;
  const size_t maskAt = colorAt + colorStride * h;
  // This one check covers the palette, colour and mask reads below. A 2x2 bitmap at 32 bits needs
  // 40 + 16 + 8 = 64 bytes.
  if (d.size() < maskAt + maskStride * h) {
    return base::Error::Format("ICO image {} bitmap data is truncated", f.index);
  }

  imaging::RGBAImage image = imaging::RGBAImage::New(width, f.height);
  // One non-zero alpha byte anywhere makes the alpha channel count for the whole image, and the
  // mask is then ignored.
  bool anyAlpha = false;
  for (size_t y = 0; y < h; ++y) {
    const size_t row = colorAt + (h - 1 - y) * colorStride;  // bottom-up
    uint8_t* out = image.At(0, static_cast<int>(y));
    for (size_t x = 0; x < w; ++x, out += 4) {
      if (bits == 32 || bits == 24) {
        const size_t at = row + x * (bits / 8);
        out[0] = static_cast<uint8_t>(d[at + 2]);
        out[1] = static_cast<uint8_t>(d[at + 1]);
        out[2] = static_cast<uint8_t>(d[at]);
        // 24-bit pixels get 0 here so that anyAlpha stays false and the mask pass fills in their
        // alpha.
        out[3] = bits == 32 ? static_cast<uint8_t>(d[at + 3]) : 0;
        anyAlpha = anyAlpha || out[3] != 0;
        continue;
      }
      const size_t bitPos = x * bits;
      const auto byte = static_cast<uint8_t>(d[row + bitPos / 8]);
      // The leftmost pixel sits in the highest bits: at 4 bits, x = 0 shifts by 4 and x = 1 by 0.
      const size_t shift = 8 - bits - bitPos % 8;
      const size_t index = (byte >> shift) & ((1U << bits) - 1);
      // A short palette leaves indexes without an entry; reading on would take pixel bytes for a
      // colour.
      if (index >= colors) {
        return base::Error::Format("ICO image {} uses color {} of a palette of {}", f.index, index,
                                   colors);
      }
      const size_t at = paletteAt + index * 4;  // blue, green, red, unused
      // Alpha is left to the mask pass, which runs for palette images because nothing here sets
      // anyAlpha.
      out[0] = static_cast<uint8_t>(d[at + 2]);
      out[1] = static_cast<uint8_t>(d[at + 1]);
      out[2] = static_cast<uint8_t>(d[at]);
    }
  }
  // Without an alpha channel (or with one left all zero) the mask decides.
  if (!anyAlpha) {
    for (size_t y = 0; y < h; ++y) {
      const size_t row = maskAt + (h - 1 - y) * maskStride;
      uint8_t* out = image.At(0, static_cast<int>(y));
      for (size_t x = 0; x < w; ++x, out += 4) {
        const bool transparent = ((static_cast<uint8_t>(d[row + x / 8]) >> (7 - x % 8)) & 1) != 0;
        out[3] = transparent ? 0 : 255;
      }
    }
  }
  return image;
}

}  // namespace

// One bad entry refuses the whole file, even if the other images are sound. The image bytes
// themselves are not looked at here.
base::Result<std::vector<iconFrame>> parseICO(std::string_view data) {
  if (data.size() < kHeaderSize) {
    return base::Error("ICO header is truncated");
  }
  if (u16(data, 0) != 0) {
    return base::Error("ICO reserved field is not zero");
  }
  if (u16(data, 2) != 1) {
    return base::Error("resource is not a Windows icon");
  }
  const size_t count = u16(data, 4);
  if (count == 0) {
    return base::Error("ICO contains no images");
  }
  // The count comes from 16 bits, so the directory ends at 1048566 at most.
  const size_t directoryEnd = kHeaderSize + kEntrySize * count;
  if (data.size() < directoryEnd) {
    return base::Error("ICO directory is truncated");
  }
  std::vector<iconFrame> frames;
  frames.reserve(count);
  for (size_t i = 0; i < count; ++i) {
    const size_t entry = kHeaderSize + kEntrySize * i;
    iconFrame f;
    f.index = static_cast<int>(i);
    f.width = static_cast<uint8_t>(data[entry]) == 0 ? 256 : static_cast<uint8_t>(data[entry]);
    f.height =
        static_cast<uint8_t>(data[entry + 1]) == 0 ? 256 : static_cast<uint8_t>(data[entry + 1]);
    f.bitCount = u16(data, entry + 6);
    const uint64_t size = u32(data, entry + 8);
    const uint64_t offset = u32(data, entry + 12);
    if (size == 0) {
      return base::Error::Format("ICO image {} is empty", i);
    }
    if (offset < directoryEnd) {
      return base::Error::Format("ICO image {} overlaps the directory", i);
    }
    // The first test keeps the unsigned subtraction in the second from wrapping.
    if (offset > data.size() || data.size() - offset < size) {
      return base::Error::Format("ICO image {} data is out of bounds", i);
    }
    f.data = data.substr(offset, size);
    frames.push_back(f);
  }
  return frames;
}

// Each rule is reached only when the ones before it tie. The result is strict, so equal frames
// give false and selectIconFrame keeps the earlier one.
bool iconFrameBetter(const iconFrame& candidate, const iconFrame& best, int wantWidth,
                     int wantHeight) {
  const int64_t candidateDistance = squaredDistance(candidate, wantWidth, wantHeight);
  const int64_t bestDistance = squaredDistance(best, wantWidth, wantHeight);
  if (candidateDistance != bestDistance) {
    return candidateDistance < bestDistance;
  }
  const bool candidateSmall = undersized(candidate, wantWidth, wantHeight);
  const bool bestSmall = undersized(best, wantWidth, wantHeight);
  if (candidateSmall != bestSmall) {
    return !candidateSmall;
  }
  if (candidate.bitCount != best.bitCount) {
    return candidate.bitCount > best.bitCount;
  }
  // For 18x14, 16x16 and 20x12 are equally far and both undersized; at equal depth 16x16 wins with
  // 256 pixels against 240.
  return int64_t{candidate.width} * candidate.height > int64_t{best.width} * best.height;
}

base::Result<iconFrame> selectIconFrame(const std::vector<iconFrame>& frames, int wantWidth,
                                        int wantHeight) {
  if (frames.empty()) {
    return base::Error("ICO contains no selectable images");
  }
  if (wantWidth <= 0 || wantHeight <= 0) {
    return base::Error("target icon size must be positive");
  }
  // Starting from the first frame is harmless: compared with itself it is not better.
  const iconFrame* best = &frames.front();
  for (const iconFrame& f : frames) {
    if (iconFrameBetter(f, *best, wantWidth, wantHeight)) {
      best = &f;
    }
  }
  return *best;
}

base::Result<imaging::RGBAImage> decodeIconFrame(const iconFrame& frame) {
  if (!isPNG(frame.data)) {
    return decodeBitmap(frame);
  }
  const std::span<const uint8_t> bytes(reinterpret_cast<const uint8_t*>(frame.data.data()),
                                       frame.data.size());
  // The header is read on its own first, so a PNG of the wrong size is refused before its pixels
  // are unpacked.
  const base::Result<imaging::Header> header = imaging::ReadHeader(bytes);
  if (!header.ok()) {
    return base::Error::Wrap(header.error(), "ICO image {}: {}", frame.index, header.error());
  }
  if (header->Width != frame.width || header->Height != frame.height) {
    return base::Error::Format("ICO image {} is a PNG image of {}x{} for an entry of {}x{}",
                               frame.index, header->Width, header->Height, frame.width,
                               frame.height);
  }
  base::Result<imaging::RGBAImage> image = imaging::Decode(bytes);
  if (!image.ok()) {
    return base::Error::Wrap(image.error(), "ICO image {}: {}", frame.index, image.error());
  }
  return image;
}

}  // namespace quorvanta::tray
