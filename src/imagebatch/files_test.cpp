/*
 * Checks that a path error gives up only its reason even when another error wraps it, and that the
 * name helpers agree on where a path's last element and its extension begin.
 */
#include "imagebatch/files.h"

#include <gtest/gtest.h>

#include <cerrno>

namespace quorvanta::imagebatch {
namespace {

TEST(Files, SafeMessagesHoldNoPath) {
  const base::Error open = NewPathError("open", "/home/u/secret/scan.png", ENOENT);
  EXPECT_EQ(open.Message(), "open /home/u/secret/scan.png: no such file or directory");
  const base::Error wrapped = base::Error::Wrap(open, "prepare source: {}", open);
  EXPECT_EQ(safeMessage(wrapped), "no such file or directory");
  EXPECT_EQ(safePathError(wrapped).Message(), "no such file or directory");
  EXPECT_EQ(safeMessage(base::Error("image dimensions are invalid")),
            "image dimensions are invalid");
}

TEST(Files, NameParts) {
  struct Case {
    const char* path;
    const char* base;
    const char* ext;
    const char* stem;
  };
  // The rows cover a second dot, no dot, a dot in a folder name, backslashes, and a name that is
  // all extension, whose stem keeps just the folder part.
  const Case cases[] = {
      {"/a/scan.02.png", "scan.02.png", ".png", "/a/scan.02"},
      {"scan", "scan", "", "scan"},
      {"/a.b/scan", "scan", "", "/a.b/scan"},
      {"C:\\pics\\x.webp", "x.webp", ".webp", "C:\\pics\\x"},
      {"/a/.png", ".png", ".png", "/a/"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(baseName(c.path), c.base);
    EXPECT_EQ(extension(c.path), c.ext);
    EXPECT_EQ(stem(c.path), c.stem);
  }
}

}  // namespace
}  // namespace quorvanta::imagebatch
