// Files as the program writes them: whole, or not at all.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <string>
#include <string_view>

#include "base/result.h"

namespace quorvanta::base {

// Writes data to a new file beside path (with these permission bits), flushes it to the disk
// and renames it over path, then flushes the folder, so that path holds either its old content
// or the complete new one, after a power cut too. A symbolic link at path is followed, not
// replaced. Errors name path, not the temporary file: "write /a/b.json: file too large".
Status WriteFileAtomic(const std::filesystem::path& path, std::string_view data, mode_t mode);

}  // namespace quorvanta::base
