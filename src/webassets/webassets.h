// The built-in web pages. The React application is built ahead of time into an entry
// document, one script bundle and one stylesheet, which are embedded in the executable;
// HTML turns them into one self-contained document that every web view loads from a string.
#pragma once

#include <map>
#include <string>
#include <string_view>

#include "base/result.h"

namespace quorvanta::webassets {

// Embedded files by path. The built pages are rooted at "dist/".
using FileTree = std::map<std::string, std::string_view, std::less<>>;

// The files embedded at build time.
const FileTree& EmbeddedFiles();

// The main, popup and Batch Images page: "dist/index.html" with its stylesheet and script
// bundle inlined.
base::Result<std::string> HTML();

// HTML over any file tree.
base::Result<std::string> Assemble(const FileTree& files);

// The start-up window's static page, loaded unchanged.
std::string_view StartupPage();

}  // namespace quorvanta::webassets
