// Pictures of the tests' folders.
#pragma once

#include <cstdint>
#include <filesystem>
#include <span>
#include <string>

#include "base/testing/files.h"
#include "imaging/codec.h"

namespace quorvanta::imaging::testing {

// The picture a file holds, decoded as the program decodes it.
inline base::Result<RGBAImage> ReadPicture(const std::filesystem::path& file) {
  const std::string bytes = base::testing::ReadFile(file);
  return Decode(
      std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()));
}

}  // namespace quorvanta::imaging::testing
