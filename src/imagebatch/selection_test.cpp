/*
 * Checks the natural order, the random identifiers and the selection store through its public
 * calls. Store tests create a selection, compare the returned summary, then take it by its id to
 * see the ordered paths. Folder tests work on real temporary directories, while the expiry test
 * moves a clock of its own instead of waiting.
 */
#include "imagebatch/selection.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "base/testing/files.h"
#include "imagebatch/service.h"

namespace quorvanta::imagebatch {
namespace {

namespace fs = std::filesystem;
using base::testing::TempDir;
using base::testing::WriteFile;
using std::chrono::system_clock;

TEST(Selection, NaturalOrder) {
  // Each left name must sort before its right one. In "page-1b" and "page-01a" the numbers are
  // equal, so the shorter digit run decides before the letters "b" and "a" are reached.
  const std::pair<const char*, const char*> ordered[] = {
      {"img2", "img10"},       {"img7", "img007"},  {"img007", "img8"},  {"a", "a1"},
      {"page-1b", "page-01a"}, {"1.png", "01.png"}, {"01.png", "2.png"}, {"a\x80", "a\xff"},
  };
  for (const auto& [left, right] : ordered) {
    EXPECT_TRUE(naturalLess(left, right)) << left << " < " << right;
    // The reverse must be false as well, which a comparison that treats both as smaller would not
    // pass.
    EXPECT_FALSE(naturalLess(right, left)) << right << " < " << left;
  }
  // Equal names are not less than each other; std::stable_sort relies on that.
  EXPECT_FALSE(naturalLess("img10", "img10"));
  EXPECT_FALSE(naturalLess("", ""));
}

TEST(Selection, RandomIdentifiers) {
  base::Result<std::string> a = randomID("selection-");
  base::Result<std::string> b = randomID("selection-");
  ASSERT_TRUE(a.ok() && b.ok());
  // "selection-" has 10 characters and 24 digits follow, which makes 34.
  EXPECT_EQ(a->size(), 34U);
  EXPECT_NE(*a, *b);
  // The search starts at 10, behind the prefix, whose letters are not all hexadecimal digits.
  EXPECT_EQ(a->find_first_not_of("0123456789abcdef", 10), std::string::npos) << *a;
}

// The paths do not have to exist, because CreateFiles looks at their text alone.
TEST(Selection, PickedFiles) {
  SelectionStore store(DefaultSelectionTTL);
  struct Case {
    std::vector<std::string> picked;
    std::vector<std::string> files;
    std::string displayName;
  };
  // In the third case "." sorts before digits and "~" after them, and 2 comes before 10 by value.
  // In the last, "IMG9.jpg" and "img9.png" agree in lower case up to the dot, so "j" before "p"
  // decides.
  const Case cases[] = {
      // Case matters on Linux: both files are kept; the extension is compared in lower case.
      {{"/p/A.PNG", "/p/a.png", "/p/./a.png", "/p//a.png"},
       {"/p/A.PNG", "/p/a.png"},
       "Selected images"},
      {{"/pics/x.webp", "/pics/notes.txt", "/pics/x"}, {"/pics/x.webp"}, "x.webp"},
      // Picked files are not judged by their names, only by the extension.
      {{"/d/~scan.png", "/d/.hidden.JPEG", "/d/sub/../10.tif", "/d/2.BMP"},
       {"/d/.hidden.JPEG", "/d/2.BMP", "/d/10.tif", "/d/~scan.png"},
       "Selected images"},
      {{"/d/img10.TIFF", "/d/IMG9.jpg", "/d/img9.png"},
       {"/d/IMG9.jpg", "/d/img9.png", "/d/img10.TIFF"},
       "Selected images"},
  };
  for (const Case& c : cases) {
    base::Result<BatchSelection> got = store.CreateFiles(c.picked);
    ASSERT_TRUE(got.ok()) << got.error().Message();
    EXPECT_EQ(got->Kind, "files");
    EXPECT_EQ(got->DisplayName, c.displayName);
    EXPECT_EQ(got->FileCount, static_cast<int64_t>(c.files.size()));
    EXPECT_EQ(got->ID.rfind("selection-", 0), 0U);
    // The summary carries just a count, so the order of the paths is visible only after taking the
    // selection.
    base::Result<storedBatchSelection> taken = store.Take(got->ID);
    ASSERT_TRUE(taken.ok());
    EXPECT_EQ(taken->Files, c.files);
  }
  // Nothing qualifies: an unsupported format, a name whose last extension is ".txt", and a folder
  // path that has no extension once its slash is dropped.
  base::Result<BatchSelection> none = store.CreateFiles({"/a.gif", "/b.png.txt", "/c/"});
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(none.error().Message(), "no supported images were selected");
}

TEST(Selection, FolderSkipsWhatIsNotAPicture) {
  TempDir dir("qv-selection");
  const fs::path d = dir.path() / "Scans 2";
  // From here on the folder is filled with entries that fail one rule each, beside the eight files
  // expected below.
  fs::create_directories(d / "b.png");  // a folder with a picture's name
  fs::create_directories(d / "_OUTPUT");
  for (const char* name :
       {"10.png", "2.jpg", "1.PNG", "01.png", "~scan.png", ".a.png", "c.png.part", "d.TMP",
        "notes.txt", "x.webp", "Y.Tif", "y.tiff", "z.bmp"}) {
    WriteFile(d / name, "x");
  }
  fs::create_directories(dir.path() / "outside");
  WriteFile(dir.path() / "outside" / "secret.png", "x");
  // Both links point outside the folder and are named like pictures; they must be skipped as
  // links, whatever they lead to.
  fs::create_symlink(dir.path() / "outside" / "secret.png", d / "link.png");
  fs::create_directory_symlink(dir.path() / "outside", d / "linked.png");
  // A FIFO is neither folder nor link, so only the check for a regular file keeps it out.
  ASSERT_EQ(::mkfifo((d / "pipe.png").c_str(), 0600), 0);

  SelectionStore store(DefaultSelectionTTL);
  // The "/./" and the trailing slash must not reach the display name or the stored paths.
  base::Result<BatchSelection> got =
      store.CreateDirectory((dir.path() / "." / "Scans 2/").string());
  ASSERT_TRUE(got.ok()) << got.error().Message();
  EXPECT_EQ(got->Kind, "directory");
  EXPECT_EQ(got->DisplayName, "Scans 2");
  base::Result<storedBatchSelection> taken = store.Take(got->ID);
  ASSERT_TRUE(taken.ok());
  // Natural order by base name: "1.PNG" and "01.png" have the same value and the shorter run goes
  // first, 10 follows 2, and "y.tif" precedes "y.tiff" because it ends sooner.
  std::vector<std::string> want;
  for (const char* name :
       {"1.PNG", "01.png", "2.jpg", "10.png", "x.webp", "Y.Tif", "y.tiff", "z.bmp"}) {
    want.push_back((d / name).string());
  }
  EXPECT_EQ(taken->Files, want);
  EXPECT_EQ(got->FileCount, static_cast<int64_t>(want.size()));
}

TEST(Selection, FolderErrorsHoldNoPath) {
  // The folder is not empty, but each entry is refused for a reason of its own: extension, leading
  // dot, ".part" ending, being a directory.
  TempDir dir("qv-selection");
  WriteFile(dir.path() / "notes.txt", "x");
  WriteFile(dir.path() / ".a.png", "x");
  WriteFile(dir.path() / "c.png.part", "x");
  fs::create_directories(dir.path() / "b.png");
  SelectionStore store(DefaultSelectionTTL);
  base::Result<BatchSelection> empty = store.CreateDirectory(dir.path().string());
  ASSERT_FALSE(empty.ok());
  EXPECT_EQ(empty.error().Message(), "the selected directory contains no supported images");

  base::Result<BatchSelection> missing = store.CreateDirectory((dir.path() / "gone").string());
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().Message(), "read selected directory: no such file or directory");
  // Opening a plain file as a directory fails, and the message must not reveal its path.
  base::Result<BatchSelection> file = store.CreateDirectory((dir.path() / "notes.txt").string());
  ASSERT_FALSE(file.ok());
  EXPECT_EQ(file.error().Message(), "read selected directory: not a directory");
}

TEST(Selection, EntriesExpireAndAreTakenOnce) {
  system_clock::time_point now = system_clock::now();
  // The clock captures now by reference, so changing the variable moves the store's time.
  SelectionStore store(DefaultSelectionTTL, [&] { return now; });
  base::Result<BatchSelection> old = store.CreateFiles({"/a.png"});
  now += std::chrono::seconds(1);
  base::Result<BatchSelection> young = store.CreateFiles({"/b.png"});
  ASSERT_TRUE(old.ok() && young.ok());
  // With the first entry stored at T and the second at T+1s, the time is now T+30min: the first is
  // 30:00 old and expired, the second 29:59 old and still valid.
  now += DefaultSelectionTTL - std::chrono::seconds(1);  // old is exactly 30 minutes old

  base::Result<storedBatchSelection> gone = store.Take(old->ID);
  ASSERT_FALSE(gone.ok());
  EXPECT_EQ(gone.error().Message(),
            "batch selection \"" + old->ID + "\" was not found or has expired");
  base::Result<storedBatchSelection> kept = store.Take(young->ID);
  ASSERT_TRUE(kept.ok());
  EXPECT_EQ(kept->Files, std::vector<std::string>{"/b.png"});
  // T+30min less 30 minutes plus 1 second is T+1s, the moment the second entry was stored.
  EXPECT_EQ(kept->CreatedAt, now - DefaultSelectionTTL + std::chrono::seconds(1));
  // The entry has not expired yet, so this fails because the first Take removed it.
  EXPECT_FALSE(store.Take(young->ID).ok());
}

}  // namespace
}  // namespace quorvanta::imagebatch
