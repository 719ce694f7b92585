/*
 * Exercises both config loaders and the scalar helpers on small YAML texts written to temporary
 * files. Tables pair each text with the expected fields, and the failure cases compare error
 * messages. A file exists only as long as its ConfigFile object, so each load happens within that
 * object's scope.
 */
#include "ocr/config.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

namespace quorvanta::ocr {
namespace {
namespace fs = std::filesystem;

// Owns one temporary file and removes it on destruction. The process id and a counter keep names
// apart between concurrent test processes and between files of one process. Copying is deleted
// because two owners would remove the same path.
class ConfigFile {
 public:
  explicit ConfigFile(const std::string& text) {
    static int counter = 0;
    path_ = (fs::temp_directory_path() / ("qv-ocr-config-" + std::to_string(::getpid()) + "-" +
                                          std::to_string(counter++) + ".yml"))
                .string();
    // The temporary stream closes at the end of this statement, so the text is flushed before a
    // loader opens the file. Binary mode keeps "\r\n" as written.
    std::ofstream(path_, std::ios::binary) << text;
  }
  ~ConfigFile() { fs::remove(path_); }
  ConfigFile(const ConfigFile&) = delete;
  ConfigFile& operator=(const ConfigFile&) = delete;
  [[nodiscard]] const std::string& path() const { return path_; }

 private:
  std::string path_;
};

TEST(ConfigTest, DetectorKeysAndDefaults) {
  struct Case {
    std::string text;
    int resize_long;
    float thresh;
    float box_thresh;
    double unclip;
    std::array<float, 3> mean;
    int max_candidates;
  };
  const std::array<float, 3> default_mean{0.485F, 0.456F, 0.406F};
  // The third row shows that box_thresh is not taken for thresh. In the fourth the first thresh
  // does not parse, so the second counts, and 640.9 is cut to 640. A bad list item restores the
  // whole default mean, whereas a list cut off without a newline keeps 0.5 and zeros.
  const std::vector<Case> cases = {
      {"Global:\n  name: x\n", 960, 0.3F, 0.6F, 1.5, default_mean, 1000},
      {"PostProcess:\n    thresh: 0.25\n", 960, 0.25F, 0.6F, 1.5, default_mean, 1000},
      {"box_thresh: 0.5\n", 960, 0.3F, 0.5F, 1.5, default_mean, 1000},
      {"thresh: abc\nthresh: 0.4\nresize_long: 640.9\nmax_candidates: 0\nunclip_ratio: 2\n", 640,
       0.4F, 0.6F, 2, default_mean, 0},
      {"mean:\n- 0.5\n  - 0.5\n- 0.5\n", 960, 0.3F, 0.6F, 1.5, {0.5F, 0.5F, 0.5F}, 1000},
      {"mean:\n- 0.5\n- abc\n- 0.5\n", 960, 0.3F, 0.6F, 1.5, default_mean, 1000},
      {"mean: [0.5, 0.5, 0.5]\n", 960, 0.3F, 0.6F, 1.5, default_mean, 1000},
      {"mean:\n- 0.5", 960, 0.3F, 0.6F, 1.5, {0.5F, 0, 0}, 1000},  // the file ends early
  };
  for (const Case& c : cases) {
    ConfigFile file(c.text);
    auto config = loadDetectorConfig(file.path());
    ASSERT_TRUE(config.ok()) << c.text << config.error().Message();
    EXPECT_EQ(config->ResizeLong, c.resize_long) << c.text;
    EXPECT_EQ(config->Threshold, c.thresh) << c.text;
    EXPECT_EQ(config->BoxThreshold, c.box_thresh) << c.text;
    EXPECT_EQ(config->UnclipRatio, c.unclip) << c.text;
    EXPECT_EQ(config->Mean, c.mean) << c.text;
    EXPECT_EQ(config->Std, (std::array<float, 3>{0.229F, 0.224F, 0.225F})) << c.text;
    EXPECT_EQ(config->MaxCandidates, c.max_candidates) << c.text;
  }
}

TEST(ConfigTest, DetectorErrors) {
  // Each text makes one value non-positive and leaves the others at their defaults, so each tests
  // one clause of the loader's check.
  for (const char* text :
       {"thresh: 0\n", "unclip_ratio: -1\n", "resize_long: 0\n", "box_thresh: -0.1\n"}) {
    ConfigFile file(text);
    auto config = loadDetectorConfig(file.path());
    ASSERT_FALSE(config.ok()) << text;
    EXPECT_EQ(config.error().Message(),
              "PaddleOCR detector config \"" + file.path() + "\" has unexpected schema");
  }
  auto missing = loadDetectorConfig("/nonexistent/det.yml");
  ASSERT_FALSE(missing.ok());
  // Only the prefix is compared, since the rest carries the system's error text.
  EXPECT_EQ(missing.error().Message().rfind("PaddleOCR detector config missing: ", 0), 0u);
}

TEST(ConfigTest, RecognizerDictionaryAndWidth) {
  struct Case {
    std::string text;
    std::vector<std::string> characters;  // without the appended space
    int max_width;
  };
  // In the second row the bare dash is an empty character, the carriage return is dropped, and
  // "name: z" ends the list before w. In the third, 640 raises the width but 900, coming after the
  // header, is a character.
  const std::vector<Case> cases = {
      {"character_dict:\n- a\n- ''''\n- ' '\n", {"a", "'", " "}, 320},
      {"  character_dict:\n\n  - x\n  -\n  - \"y\"\r\nname: z\n- w\n", {"x", "", "y"}, 320},
      {"image_shape:\n- 3\n- 48\n- 640\ncharacter_dict:\n- 900\n", {"900"}, 640},
      {"image_shape:\n- 200\ncharacter_dict:\n- a\n", {"a"}, 320},
  };
  for (const Case& c : cases) {
    ConfigFile file(c.text);
    auto config = loadRecognizerConfig(file.path());
    ASSERT_TRUE(config.ok()) << c.text << config.error().Message();
    std::vector<std::string> expected = c.characters;
    expected.emplace_back(" ");
    EXPECT_EQ(config->Characters, expected) << c.text;
    EXPECT_EQ(config->MaxWidth, c.max_width) << c.text;
    EXPECT_EQ(config->Height, 48);
    EXPECT_EQ(config->Width, 320);
  }
}

TEST(ConfigTest, RecognizerErrors) {
  // Another key directly after the header leaves the dictionary empty.
  ConfigFile empty("character_dict:\nname: x\n");
  auto config = loadRecognizerConfig(empty.path());
  ASSERT_FALSE(config.ok());
  EXPECT_EQ(config.error().Message(),
            "PaddleOCR recognizer config \"" + empty.path() + "\" has unexpected schema");

  // The item line is 4194307 bytes long with its dash and space, just over the limit of 4194304.
  ConfigFile huge("character_dict:\n- " + std::string((4 << 20) + 1, 'a') + "\n");
  auto too_long = loadRecognizerConfig(huge.path());
  ASSERT_FALSE(too_long.ok());
  EXPECT_EQ(too_long.error().Message().rfind("read PaddleOCR recognizer config: ", 0), 0u);

  auto missing = loadRecognizerConfig("/nonexistent/latin_rec.yml");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().Message().rfind("PaddleOCR recognizer config missing: ", 0), 0u);
}

TEST(ConfigTest, ScalarsAndKeys) {
  EXPECT_EQ(parseYAMLScalar("'it''s'"), "it's");
  EXPECT_EQ(parseYAMLScalar("\"a\""), "a");
  EXPECT_EQ(parseYAMLScalar("'"), "'");
  EXPECT_EQ(parseYAMLScalar("'a\""), "'a\"");
  // The box_thresh line comes first to prove that a key is not matched inside a longer one; the
  // second line has no space after its colon.
  std::vector<std::string_view> lines = {"box_thresh: 0.6", "  thresh:0.2"};
  EXPECT_EQ(yamlFloat(lines, "thresh", 1), 0.2);
  EXPECT_EQ(yamlInt({"n: -3.9"}, "n", 0), -3);
}

}  // namespace
}  // namespace quorvanta::ocr
