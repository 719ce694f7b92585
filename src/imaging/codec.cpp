/*
 * Picks the PNG or JPEG half of the codec by the leading bytes and applies the limits that both
 * halves share. Decoding reads the header first and hands the data to a decoder only after the
 * declared size has passed the checks. The in-memory encoders run the streaming ones over a writer
 * that collects bytes.
 */
#include "imaging/codec.h"

#include <algorithm>
#include <array>
#include <string>
#include <string_view>

#include "imaging/codec_internal.h"

namespace quorvanta::imaging {
namespace {

constexpr std::array<uint8_t, 8> kPNGSignature = {0x89, 0x50, 0x4E, 0x47, 0x0D, 0x0A, 0x1A, 0x0A};

// Collects encoded bytes in memory.
class vectorWriter : public base::ByteWriter {
 public:
  // Takes all the data it is given, so writeAll sees no short write from it.
  base::Result<size_t> Write(std::string_view data) override {
    bytes.insert(bytes.end(), data.begin(), data.end());
    return data.size();
  }
  std::vector<uint8_t> bytes;
};

}  // namespace

Format Sniff(std::span<const uint8_t> data) {
  // The size test must come first, as std::equal reads eight bytes of data.
  if (data.size() >= kPNGSignature.size() &&
      std::equal(kPNGSignature.begin(), kPNGSignature.end(), data.begin())) {
    return Format::kPNG;
  }
  if (data.size() >= 3 && data[0] == 0xFF && data[1] == 0xD8 && data[2] == 0xFF) {
    return Format::kJPEG;
  }
  return Format::kUnknown;
}

std::string_view MediaType(Format format) {
  switch (format) {
    case Format::kPNG:
      return "image/png";
    case Format::kJPEG:
      return "image/jpeg";
    case Format::kUnknown:
      break;
  }
  return {};
}

base::Result<Header> ReadHeader(std::span<const uint8_t> data) {
  switch (Sniff(data)) {
    case Format::kPNG:
      return readPNGHeader(data);
    case Format::kJPEG:
      return readJPEGHeader(data);
    case Format::kUnknown:
      break;
  }
  return base::Error("unknown image format: not PNG or JPEG");
}

base::Result<RGBAImage> Decode(std::span<const uint8_t> data) {
  QV_ASSIGN_OR_RETURN(Header header, ReadHeader(data));
  // The sides are tested before the product, which is then at most 8192 x 8192 and cannot
  // overflow. 5000x5001 passes both side limits but has 25005000 pixels and is refused.
  if (header.Width > MaxWidth || header.Height > MaxHeight ||
      header.Width * header.Height > MaxPixels) {
    return base::Error::Format("image is too large to decode: {}x{} pixels", header.Width,
                               header.Height);
  }
  if (header.Width < 1 || header.Height < 1) {
    return base::Error::Format("image has no pixels: {}x{}", header.Width, header.Height);
  }
  // Data of neither format has already failed in ReadHeader, so the other branch means JPEG.
  return header.Type == Format::kPNG ? decodePNG(data) : decodeJPEG(data);
}

base::Result<std::vector<uint8_t>> EncodePNG(const RGBAImage& image) {
  vectorWriter out;
  QV_RETURN_IF_ERROR(EncodePNG(image, out));
  return std::move(out.bytes);
}

base::Result<std::vector<uint8_t>> EncodeJPEG(const RGBAImage& image, int quality) {
  vectorWriter out;
  QV_RETURN_IF_ERROR(EncodeJPEG(image, quality, out));
  return std::move(out.bytes);
}

// Expects an empty failure on entry: an error left from an earlier write makes the result false
// even if this write succeeds.
bool writeAll(base::ByteWriter& out, const uint8_t* data, size_t length,
              std::optional<base::Error>& failure) {
  base::Result<size_t> written =
      out.Write(std::string_view(reinterpret_cast<const char*>(data), length));
  if (!written.ok()) {
    failure = written.error();
  } else if (*written != length) {
    failure = base::Error("short write");
  }
  return !failure.has_value();
}

}  // namespace quorvanta::imaging
