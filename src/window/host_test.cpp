// The program's icon as the windows load it.
#include "window/host.h"

#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include "base/testing/files.h"
#include "config/config.h"

namespace quorvanta::window {
namespace {

TEST(IconPictureTest, TheLargeAndSmallPicturesOfAnIconFile) {
  auto dir = config::ExecutableDir();
  ASSERT_TRUE(dir.ok());
  // The build puts the program's icon beside the test, as setup puts it into the program
  // folder.
  const std::filesystem::path installed = *dir / kProgramIconFile;
  base::testing::TempDir temp("icon");
  const std::filesystem::path missing = temp.path() / "missing.ico";
  const std::filesystem::path broken = temp.path() / "broken.ico";
  std::ofstream(broken, std::ios::binary) << "not an icon file";
  struct Case {
    std::filesystem::path file;
    bool small;
    int size;           // of the picture, or 0
    std::string error;  // the start of the error, when it fails
  };
  const Case cases[] = {
      {installed, false, 32, ""},
      {installed, true, 16, ""},
      {missing, false, 0, "read icon file " + missing.string() + ": No such file or directory"},
      {broken, true, 0, "parse icon file " + broken.string() + ": "},
      {temp.path(), false, 0, "read icon file " + temp.path().string() + ": Is a directory"},
  };
  for (const Case& c : cases) {
    auto picture = LoadIconPicture(c.file, c.small);
    if (c.size > 0) {
      ASSERT_TRUE(picture.ok()) << c.file << ": " << picture.error().Message();
      EXPECT_EQ(picture->Width(), c.size) << c.file;
      EXPECT_EQ(picture->Height(), c.size) << c.file;
    } else {
      ASSERT_FALSE(picture.ok()) << c.file;
      EXPECT_EQ(picture.error().Message().rfind(c.error, 0), 0U) << picture.error().Message();
    }
  }
}

}  // namespace
}  // namespace quorvanta::window
