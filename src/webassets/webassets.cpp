/*
 * Turns a tree of embedded files into one HTML string. Assemble takes dist/index.html through
 * Inline twice, first for stylesheet links and then, on that result, for script tags; Inline
 * cleans each reference with CleanPath and looks it up under "dist/". The tree is built once and
 * holds views into the embedded data, so text is copied only into the assembled page. A reference
 * that cannot be resolved fails the whole page, so no half-assembled document comes out.
 */
#include "webassets/webassets.h"

#include <re2/re2.h>

#include <optional>
#include <vector>

#include "base/format.h"
#include "webassets/embedded.h"

namespace quorvanta::webassets {
namespace {

// Group 1 is the path, which must stand in double quotes and end in ".css", so a link to an icon
// does not match. [^>] keeps the match inside one tag.
const RE2& StylePattern() {
  static const RE2 pattern(R"re(<link[^>]+href="([^"]+\.css)"[^>]*>)re");
  return pattern;
}

// The end tag must follow the opening tag directly, so a script with a body of its own does not
// match.
const RE2& ScriptPattern() {
  static const RE2 pattern(R"re(<script[^>]+src="([^"]+\.js)"[^>]*></script>)re");
  return pattern;
}

// Lexical clean of a slash-separated path: drops "." elements, folds "x/.." pairs and
// collapses repeated slashes. A relative path keeps the ".." elements it cannot fold.
std::string CleanPath(std::string_view path) {
  if (path.empty()) {
    return ".";
  }
  const bool rooted = path.front() == '/';
  std::vector<std::string_view> parts;
  size_t pos = 0;
  // The last part sets pos to one past the size, which ends the loop; a trailing slash only yields
  // an empty part, which is dropped.
  while (pos <= path.size()) {
    size_t end = path.find('/', pos);
    if (end == std::string_view::npos) {
      end = path.size();
    }
    std::string_view part = path.substr(pos, end - pos);
    pos = end + 1;
    if (part.empty() || part == ".") {
      continue;
    }
    // "a/../../b" becomes "../b", since the second ".." has nothing left to fold. In a rooted path
    // such a ".." is dropped, as nothing lies above the root.
    if (part == "..") {
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back(part);
      }
      continue;
    }
    parts.push_back(part);
  }
  std::string out = rooted ? "/" : "";
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) {
      out += '/';
    }
    out += parts[i];
  }
  return out.empty() ? "." : out;
}

base::Result<std::string_view> ReadFile(const FileTree& files, std::string_view name) {
  auto it = files.find(name);
  if (it == files.end()) {
    return base::Error::Format("open {}: file does not exist", name);
  }
  return it->second;
}

// Writes the script with every "</script" (in any letter case, as the HTML parser matches end
// tags) as "<\\/script", so the text cannot close its element early.
void AppendScriptText(std::string& out, std::string_view text) {
  constexpr std::string_view kEnd = "</script";
  size_t pos = 0;
  for (size_t hit = text.find("</"); hit != std::string_view::npos;
       hit = text.find("</", hit + 2)) {
    // Near the end of the text substr gives a shorter piece, which then simply differs from kEnd.
    const std::string_view candidate = text.substr(hit, kEnd.size());
    if (base::ToLowerASCII(candidate) != kEnd) {
      continue;
    }
    out.append(text.substr(pos, hit - pos));
    // Only "</" is replaced. The word after it is copied later with its own letter case, and
    // inside a JavaScript string "<\/" means the same as "</".
    out.append("<\\/");
    pos = hit + 2;
  }
  out.append(text.substr(pos));
}

enum class Tag { kStyle, kScript };

// Replaces every match of the pattern by the referenced file inline. Errors are recorded
// and the tag stays; the last recorded error is the result.
base::Result<std::string> Inline(const FileTree& files, std::string_view document,
                                 const RE2& pattern, Tag tag) {
  std::string out;
  out.reserve(document.size());
  std::optional<base::Error> failure;
  re2::StringPiece input(document.data(), document.size());
  re2::StringPiece groups[2];
  size_t pos = 0;
  while (pos <= document.size() &&
         pattern.Match(input, pos, document.size(), RE2::UNANCHORED, groups, 2)) {
    // The groups are views into document, so subtracting the pointers gives the position.
    const size_t start = groups[0].data() - document.data();
    const size_t end = start + groups[0].size();
    out.append(document.substr(pos, start - pos));
    std::string_view reference(groups[1].data(), groups[1].size());
    // Removed before the cleaning, so that "/../secret.js" becomes "../secret.js" and is refused;
    // cleaned as a rooted path it would fold to "/secret.js".
    if (!reference.empty() && reference.front() == '/') {
      reference.remove_prefix(1);
    }
    const std::string cleaned = CleanPath(reference);
    const std::string_view tag_text = document.substr(start, end - start);
    // A ".." still in front after cleaning would lead out of "dist/", as in "assets/../../up.css",
    // which cleans to "../up.css".
    if (cleaned.rfind("../", 0) == 0) {
      failure = base::Error::Format("invalid frontend asset path {}", base::Quote(cleaned));
      out.append(tag_text);
    } else if (auto file = ReadFile(files, "dist/" + cleaned); !file.ok()) {
      failure = base::Error::Wrap(file.error(), "read frontend asset {}: {}", base::Quote(cleaned),
                                  file.error().Message());
      out.append(tag_text);
    } else if (tag == Tag::kStyle) {
      out.append("<style>").append(*file).append("</style>");
    } else {
      out.append("<script type=\"module\">");
      AppendScriptText(out, *file);
      out.append("</script>");
    }
    pos = end;
  }
  if (failure) {
    return *failure;
  }
  out.append(document.substr(pos));
  return out;
}

}  // namespace

const FileTree& EmbeddedFiles() {
  static const FileTree files = [] {
    FileTree tree;
    for (size_t i = 0; i < internal::kEmbeddedFileCount; ++i) {
      const internal::EmbeddedFile& f = internal::kEmbeddedFiles[i];
      tree.emplace(f.name, std::string_view(f.data, f.size));
    }
    return tree;
  }();
  return files;
}

base::Result<std::string> Assemble(const FileTree& files) {
  auto entry = ReadFile(files, "dist/index.html");
  if (!entry.ok()) {
    return base::Error::Wrap(entry.error(), "read embedded frontend: {}", entry.error().Message());
  }
  // Styles go first: the other way round, this pass would also search the inlined script and could
  // replace a link tag quoted in it.
  auto styled = Inline(files, *entry, StylePattern(), Tag::kStyle);
  if (!styled.ok()) {
    return styled.error();
  }
  return Inline(files, *styled, ScriptPattern(), Tag::kScript);
}

base::Result<std::string> HTML() { return Assemble(EmbeddedFiles()); }

std::string_view StartupPage() {
  // A missing page gives an empty view, not an error.
  const FileTree& files = EmbeddedFiles();
  auto it = files.find("startup.html");
  return it == files.end() ? std::string_view() : it->second;
}

}  // namespace quorvanta::webassets
