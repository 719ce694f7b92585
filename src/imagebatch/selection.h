// Helpers of the selection store that the job service and the tests use as well.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace quorvanta::imagebatch {

// The prefix and 24 lower-case hexadecimal digits from 12 random bytes of the system's
// cryptographic source ("generate identifier: %w").
base::Result<std::string> randomID(std::string_view prefix);

// Byte order with runs of ASCII digits compared by value: img2 < img10, img7 < img007 < img8.
bool naturalLess(std::string_view left, std::string_view right);

// Whether the lower-cased extension of the path is one of the picture formats a job reads.
bool supportedExtension(std::string_view path);

// The supported paths, lexically cleaned, in their order; a path already kept is dropped.
std::vector<std::string> supportedPaths(const std::vector<std::string>& paths);

// Names of files that the system, editors and downloads leave in folders.
bool isServiceFileName(std::string_view name);

}  // namespace quorvanta::imagebatch
