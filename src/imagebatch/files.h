// File-system errors that keep their path for the log but hand only their reason to documents
// and to the page, and the small path helpers of the output tree.
#pragma once

#include <string>
#include <string_view>
#include <system_error>

#include "base/error.h"

namespace quorvanta::imagebatch {

// A failed file-system operation on a path. The error's message is "<op> <path>: <reason>";
// it wraps the reason.
struct PathError {
  static constexpr base::ErrorKind kKind{"PathError"};
  std::string Op;
  std::string Path;
  base::Error Err;
};

base::Error NewPathError(std::string_view op, const std::string& path, std::error_code code);
base::Error NewPathError(std::string_view op, const std::string& path, int err);

// The reason of the first path error within err, else err itself.
base::Error safePathError(const base::Error& err);

// "<what>: <reason>" wrapping safePathError(err).
base::Error wrapSafe(const base::Error& err, std::string_view what);

// The text of an error as job documents and the page show it: the reason alone when it holds
// a path error, otherwise its message.
std::string safeMessage(const base::Error& err);

// The last element of a path ("/" and "\" both separate).
std::string_view baseName(std::string_view path);
// The extension of the last element from its last "." on, or empty.
std::string_view extension(std::string_view path);
// The path without the extension of its last element.
std::string_view stem(std::string_view path);

}  // namespace quorvanta::imagebatch
