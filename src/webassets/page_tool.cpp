// Prints a built-in page to standard output: the assembled main page, or with --startup the
// start-up window's page. The browser tests load exactly what the program would.
#include <cstdio>
#include <string_view>

#include "webassets/webassets.h"

int main(int argc, char** argv) {
  const bool startup = argc > 1 && std::string_view(argv[1]) == "--startup";
  if (startup) {
    const std::string_view page = quorvanta::webassets::StartupPage();
    std::fwrite(page.data(), 1, page.size(), stdout);
    return 0;
  }
  auto html = quorvanta::webassets::HTML();
  if (!html.ok()) {
    std::fprintf(stderr, "%s\n", html.error().Message().c_str());
    return 1;
  }
  std::fwrite(html->data(), 1, html->size(), stdout);
  return 0;
}
