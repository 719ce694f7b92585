/*
 * Checks provider choice, model lookup and the server's command line against real files in a
 * temporary folder. The fixture builds small folder trees with Touch and AddServer, and the
 * table-driven tests run the layout functions on them and compare results and full error messages.
 * Expected texts hold DIR where the folder's path belongs, since that path is known only at run
 * time. The argument test needs no files, as BuildArguments only assembles strings.
 */
#include "localmodel/layout.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <filesystem>
#include <fstream>

#include "base/testing/files.h"

namespace quorvanta::localmodel {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;

class LayoutTest : public ::testing::Test {
 protected:
  // The parent folders are made first because an output stream creates the file but not its
  // folders. The content does not matter: the layout code looks at names and file types only.
  void Touch(const std::string& rel) {
    fs::create_directories((fs::path(dir_) / rel).parent_path());
    std::ofstream(fs::path(dir_) / rel) << "x";
  }
  void AddServer() { Touch("runtime/llama/llama-server"); }
  base::testing::TempDir tmp_{"qv-layout"};
  // Must stay declared after tmp_, since members are initialised in order of declaration and this
  // one reads the path from it.
  std::string dir_ = tmp_.path().string();
};

TEST_F(LayoutTest, ProviderChoice) {
  struct Case {
    std::string name;
    std::string provider;
    bool server;
    std::vector<std::string> models;
    std::string modelFile;
    std::string want;   // selected provider, or empty when an error is expected
    std::string error;  // error message with DIR for the folder
  };
  // The same two-model folder appears under "auto", where it falls back to ollama, and under
  // "local", where it is an error unless modelFile names one of them. "Local" with a capital fails
  // even though its files are complete, which shows that the setting is compared exactly.
  const Case cases[] = {
      {"auto with server and one model", "auto", true, {"models/a.gguf"}, "", "local", ""},
      {"auto without server", "auto", false, {"models/a.gguf"}, "", "ollama", ""},
      {"auto with two models", "auto", true, {"models/a.gguf", "models/b.gguf"}, "", "ollama", ""},
      {"ollama looks at nothing", "ollama", true, {"models/a.gguf"}, "", "ollama", ""},
      {"local with two models, one configured",
       "local",
       true,
       {"models/a.gguf", "models/b.gguf"},
       "models/b.gguf",
       "local",
       ""},
      {"local without server",
       "local",
       false,
       {"models/a.gguf"},
       "",
       "",
       "provider local: local runtime not found: \"DIR/runtime/llama/llama-server\": no such "
       "file or directory"},
      {"local without models",
       "local",
       true,
       {},
       "",
       "",
       "provider local: no GGUF model found in \"DIR/models\""},
      {"local with two models",
       "local",
       true,
       {"models/a.gguf", "models/b.gguf"},
       "",
       "",
       "provider local: multiple GGUF models found in \"DIR/models\"; specify "
       "localModel.modelFile"},
      {"letter case counts",
       "Local",
       true,
       {"models/a.gguf"},
       "",
       "",
       "unsupported provider \"Local\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts from an empty folder; a model left by an earlier case would change the
    // count that decides between one, none and several.
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    if (c.server) {
      AddServer();
    }
    for (const auto& m : c.models) {
      Touch(m);
    }
    LocalModelConfig config;
    config.ModelFile = c.modelFile;
    auto choice = SelectProvider(c.provider, dir_, config);
    if (c.want.empty()) {
      ASSERT_FALSE(choice.ok());
      std::string want = c.error;
      // One replacement is enough here, as no message in the table holds DIR more than once.
      if (auto pos = want.find("DIR"); pos != std::string::npos) {
        want.replace(pos, 3, dir_);
      }
      EXPECT_EQ(choice.error().Message(), want);
      continue;
    }
    ASSERT_TRUE(choice.ok()) << choice.error().Message();
    EXPECT_EQ(choice->Provider, c.want);
    if (c.want == "local") {
      EXPECT_EQ(choice->Files.ServerPath, dir_ + "/runtime/llama/llama-server");
      EXPECT_EQ(choice->Files.RuntimeDir, dir_ + "/runtime/llama");
      // When no model is configured, the "local" case has exactly one file, so the first entry is
      // the expected one.
      EXPECT_EQ(choice->Files.ModelPath,
                dir_ + "/" + (c.modelFile.empty() ? c.models.front() : c.modelFile));
    } else {
      EXPECT_TRUE(choice->Files.ServerPath.empty());
    }
  }
}

TEST_F(LayoutTest, ListsOnlyGGUFFilesSortedByName) {
  // A folder without models/ must give an empty list and not an error.
  auto empty = ListModels(dir_ + "/absent");
  ASSERT_TRUE(empty.ok());
  EXPECT_TRUE(empty->empty());

  // The b file is made before the a file so that creation order cannot pass for sorting. The
  // others probe one rule each: upper-case extension, wrong extension, a name that is only an
  // extension, a file in a subfolder, and a folder with a model's name.
  Touch("models/b.gguf");
  Touch("models/a.GGUF");
  Touch("models/notes.txt");
  Touch("models/.gguf");
  Touch("models/sub/c.gguf");
  fs::create_directories(fs::path(dir_) / "models" / "folder.gguf");
  auto models = ListModels(dir_);
  ASSERT_TRUE(models.ok()) << models.error().Message();
  // By bytes "." comes before "a", so ".gguf" leads the list.
  EXPECT_THAT(*models, ElementsAre("models/.gguf", "models/a.GGUF", "models/b.gguf"));
}

TEST_F(LayoutTest, ConfiguredModel) {
  // This is the only regular GGUF file, so the blank setting below can resolve to it; dir.gguf is
  // a folder and does not count as a second model.
  Touch("models/one.gguf");
  Touch("models/other.bin");
  fs::create_directories(fs::path(dir_) / "models" / "dir.gguf");
  struct Case {
    std::string configured;
    std::string want;  // DIR-relative path, or empty when an error is expected
    std::string error;
  };
  // In the third case the dot, the step back and the double slash all vanish:
  // "./models/../models//one.gguf" becomes "models/one.gguf" below the folder. The last two cases
  // pass the extension check and fail only in requireFile.
  const Case cases[] = {
      {"   ", "/models/one.gguf", ""},
      {"models/one.gguf", "/models/one.gguf", ""},
      {"./models/../models//one.gguf", "/models/one.gguf", ""},
      {"DIR/models/one.gguf", "/models/one.gguf", ""},
      {"models/other.bin", "", "local model must have a .gguf extension: \"DIR/models/other.bin\""},
      {"models/missing.gguf", "",
       "local model is unavailable: \"DIR/models/missing.gguf\": no such file or directory"},
      {"models/dir.gguf", "", "local model is unavailable: \"DIR/models/dir.gguf\" is not a file"},
  };
  // Used for both the configured value and the expected message, so that absolute paths can be
  // written in the table too.
  auto expand = [&](std::string s) {
    for (auto pos = s.find("DIR"); pos != std::string::npos; pos = s.find("DIR")) {
      s.replace(pos, 3, dir_);
    }
    return s;
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.configured);
    auto model = ResolveModel(dir_, expand(c.configured));
    if (c.want.empty()) {
      ASSERT_FALSE(model.ok());
      EXPECT_EQ(model.error().Message(), expand(c.error));
    } else {
      ASSERT_TRUE(model.ok()) << model.error().Message();
      EXPECT_EQ(*model, dir_ + c.want);
    }
  }
}

TEST(BuildArgumentsTest, ProfilesDecideTheTemplateAndReasoningOptions) {
  const Layout layout{"/app/runtime/llama/llama-server", "/app/runtime/llama",
                      "/app/models/m.gguf"};
  // The profile changes only what stands between head and tail, so each expected list is head, the
  // case's middle, then tail. Comparing whole vectors also pins the order, which keeps each option
  // next to its value.
  const std::vector<std::string> head = {
      "--model", "/app/models/m.gguf", "--alias", "local-model", "--host", "127.0.0.1", "--port",
      "4242",    "--no-webui"};
  const std::vector<std::string> tail = {"--offline", "--parallel",   "1",    "--ctx-size",
                                         "2048",      "--gpu-layers", "auto", "--fit",
                                         "on",        "--fit-target", "1024"};
  struct Case {
    std::string profile;
    std::vector<std::string> middle;
  };
  const Case cases[] = {{"generic", {"--no-jinja", "--reasoning", "off"}},
                        {"translategemma-raw", {"--no-jinja"}},
                        {"translategemma", {}}};
  for (const auto& c : cases) {
    std::vector<std::string> want = head;
    want.insert(want.end(), c.middle.begin(), c.middle.end());
    want.insert(want.end(), tail.begin(), tail.end());
    const auto args = BuildArguments(layout, c.profile, 4242, 2048, 1024);
    EXPECT_EQ(args, want) << c.profile;
    // The access key must not appear on the command line, where process listings would show it.
    EXPECT_EQ(std::count(args.begin(), args.end(), "--api-key"), 0);
  }
}

}  // namespace
}  // namespace quorvanta::localmodel
