// Checks of pictures handed in for translation (page requests with Base64 data and image
// files of batch jobs): PNG or JPEG only, bounded in size and dimensions, header read only.
// Also the prompt with which a vision model is asked to translate a picture.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "base/result.h"
#include "imaging/codec.h"
#include "translation/types.h"

namespace quorvanta::translation {

inline constexpr int64_t MaxImageBytes = 10485760;
// The padded Base64 length of MaxImageBytes.
inline constexpr int64_t MaxImageBase64Characters = 13981016;
// The decoders' limits: every accepted picture can be decoded.
inline constexpr int MaxImageWidth = imaging::MaxWidth;
inline constexpr int MaxImageHeight = imaging::MaxHeight;
inline constexpr int64_t MaxImagePixels = imaging::MaxPixels;

// The checks of a page request: language pair, Base64 payload, then ValidateImageData.
base::Result<ValidatedImage> ValidateImageRequest(const ImageTranslateRequest& request);

// The checks of a picture's bytes with the media type claimed for them.
base::Result<ValidatedImage> ValidateImageData(std::span<const uint8_t> data,
                                               std::string_view media_type);

// The prompt that asks a vision model to read and translate the text of a picture.
base::Result<std::string> BuildImagePrompt(std::string_view source, std::string_view target);

}  // namespace quorvanta::translation
