// PNG and JPEG: the format of encoded bytes, their header (format and size, no pixels),
// decoding into 8-bit RGBA and encoding from it.
//
// Decoding gives the pixels as stored: palette, grey, 16-bit and transparent PNGs become 8-bit
// non-premultiplied RGBA (16-bit samples keep their high byte; no gamma or colour profile is
// applied); JPEGs in grey, YCbCr, RGB, CMYK and YCCK become opaque RGBA (Adobe CMYK, which is
// stored inverted, included); orientation metadata (EXIF) is not applied. A JPEG whose entropy
// data is damaged or cut short fails instead of decoding with grey blocks. Neither library ever
// writes to standard error: its warnings are dropped or become errors.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "base/byte_writer.h"
#include "base/result.h"
#include "imaging/image.h"

namespace quorvanta::imaging {

enum class Format { kUnknown, kPNG, kJPEG };

// The largest picture the decoders make. Pictures the program accepts stay within these
// bounds, so a declared size beyond them is refused before any pixel memory is taken.
inline constexpr int MaxWidth = 8192;
inline constexpr int MaxHeight = 8192;
inline constexpr int64_t MaxPixels = 25000000;

// The format whose signature starts the data: the eight PNG bytes 89 50 4E 47 0D 0A 1A 0A, or
// the JPEG start FF D8 FF.
Format Sniff(std::span<const uint8_t> data);

// "image/png" or "image/jpeg"; empty for kUnknown.
std::string_view MediaType(Format format);

struct Header {
  Format Type = Format::kUnknown;
  // The size the picture declares. It is reported even where the library itself would refuse
  // to decode it (too large, or 0), so that callers apply their own limits in their own words.
  int64_t Width = 0;
  int64_t Height = 0;
};

// Reads only the header of a PNG or JPEG (format sniffed from the data). Errors carry the
// library's message, e.g. "IHDR: CRC error" or "Not a JPEG file: starts with 0x89 0x50".
base::Result<Header> ReadHeader(std::span<const uint8_t> data);

// Decodes a PNG or JPEG (format sniffed from the data) into a picture whose bounds start at
// (0, 0).
base::Result<RGBAImage> Decode(std::span<const uint8_t> data);

// Encodes the picture's bounds as PNG with the default compression: 8-bit RGB when every pixel
// is opaque, else 8-bit RGBA. A failed write ends the encoding with the writer's error.
base::Status EncodePNG(const RGBAImage& image, base::ByteWriter& out);
base::Result<std::vector<uint8_t>> EncodePNG(const RGBAImage& image);

// Encodes the picture's bounds as a baseline YCbCr JPEG of the quality (1 to 100) with 4:2:0
// chroma; the alpha channel is dropped. A failed write ends the encoding with the writer's
// error.
base::Status EncodeJPEG(const RGBAImage& image, int quality, base::ByteWriter& out);
base::Result<std::vector<uint8_t>> EncodeJPEG(const RGBAImage& image, int quality);

}  // namespace quorvanta::imaging
