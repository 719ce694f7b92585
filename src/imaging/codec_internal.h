// The format-specific halves of the codec, used by codec.cpp.
#pragma once

#include <cstdint>
#include <optional>
#include <span>

#include "base/byte_writer.h"
#include "base/result.h"
#include "imaging/codec.h"
#include "imaging/image.h"

namespace quorvanta::imaging {

base::Result<Header> readPNGHeader(std::span<const uint8_t> data);
base::Result<Header> readJPEGHeader(std::span<const uint8_t> data);
// The decoders trust the size in the header: Decode checks it against the limits first.
base::Result<RGBAImage> decodePNG(std::span<const uint8_t> data);
base::Result<RGBAImage> decodeJPEG(std::span<const uint8_t> data);

// Writes all bytes; on failure keeps the writer's error (or a short-write error) in *failure
// and returns false. Called from the libraries' output callbacks, which then jump out.
bool writeAll(base::ByteWriter& out, const uint8_t* data, size_t length,
              std::optional<base::Error>& failure);

}  // namespace quorvanta::imaging
