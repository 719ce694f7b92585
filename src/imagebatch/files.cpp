/*
 * Builds path errors that carry the bare reason as a separate inner error, so callers can drop the
 * path before text reaches a user. safePathError does the dropping, and wrapSafe and safeMessage
 * both go through it. The path helpers return views into the caller's string, which must outlive
 * them; stem builds on extension, and extension on baseName.
 */
#include "imagebatch/files.h"

#include <fmt/format.h>

#include "base/file.h"
#include "base/format.h"

namespace quorvanta::imagebatch {

base::Error NewPathError(std::string_view op, const std::string& path, std::error_code code) {
  // Codes of the generic and system categories are errno values here and get the errno text;
  // another category's number would mean something else there, so it supplies its own message.
  base::Error reason(code.category() == std::generic_category() ||
                             code.category() == std::system_category()
                         ? base::ErrnoText(code.value())
                         : code.message());
  return base::Error::Typed(PathError{std::string(op), path, reason},
                            fmt::format("{} {}: {}", op, path, reason.Message()), reason);
}

base::Error NewPathError(std::string_view op, const std::string& path, int err) {
  return NewPathError(op, path, std::error_code(err, std::generic_category()));
}

base::Error safePathError(const base::Error& err) {
  const PathError* p = err.As<PathError>();
  return p != nullptr ? p->Err : err;
}

base::Error wrapSafe(const base::Error& err, std::string_view what) {
  const base::Error inner = safePathError(err);
  return base::Error::Wrap(inner, "{}: {}", what, inner);
}

std::string safeMessage(const base::Error& err) { return safePathError(err).Message(); }

std::string_view baseName(std::string_view path) {
  const size_t slash = path.find_last_of("/\\");
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

std::string_view extension(std::string_view path) {
  // Searching only the last element keeps a folder's dot from counting: "/a.b/scan" has no
  // extension.
  const std::string_view name = baseName(path);
  const size_t dot = name.rfind('.');
  return dot == std::string_view::npos ? std::string_view() : name.substr(dot);
}

std::string_view stem(std::string_view path) {
  return path.substr(0, path.size() - extension(path).size());
}

}  // namespace quorvanta::imagebatch
