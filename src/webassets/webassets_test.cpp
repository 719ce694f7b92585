/*
 * Checks the page assembly on the files embedded in the program and on small trees made up in the
 * tests. The embedded pages are checked only for certain features, while the made-up trees are
 * compared as whole documents or exact error messages. Page builds both the entry and the expected
 * result, so a change outside the replaced tag shows up too.
 */
#include "webassets/webassets.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

namespace quorvanta::webassets {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// Counts matches that do not overlap. The needle must not be empty, or the search would never move
// on.
size_t Count(const std::string& text, std::string_view needle) {
  size_t n = 0;
  for (size_t pos = text.find(needle); pos != std::string::npos;
       pos = text.find(needle, pos + needle.size())) {
    ++n;
  }
  return n;
}

std::string Page(std::string_view head) {
  return "<!doctype html><html><head>" + std::string(head) +
         "</head><body><div id=\"root\"></div></body></html>";
}

TEST(WebAssetsTest, EmbeddedPageIsSelfContained) {
  auto html = HTML();
  ASSERT_TRUE(html.ok()) << html.error().Message();
  EXPECT_THAT(*html, Not(HasSubstr("./assets/app.js")));
  EXPECT_THAT(*html, Not(HasSubstr("./assets/style.css")));
  EXPECT_THAT(*html, HasSubstr("<title>Quorvanta</title>"));
  EXPECT_THAT(*html, HasSubstr("<div id=\"root\"></div>"));
  // One inline module script, standing ahead of the inline style as the entry had it.
  EXPECT_EQ(Count(*html, "<script type=\"module\">"), 1U);
  // Together with the count above, this shows that the bundle's own text holds no lower-case
  // "</script" that would end the element early.
  EXPECT_EQ(Count(*html, "</script"), 1U);
  const size_t script = html->find("<script type=\"module\">");
  const size_t style = html->find("<style>");
  ASSERT_NE(script, std::string::npos);
  ASSERT_NE(style, std::string::npos);
  // Inlining happens in place, so the order of the tags in the entry document is kept.
  EXPECT_LT(script, style);
  EXPECT_LT(style, html->find("</head>"));
}

TEST(WebAssetsTest, StartupPageIsEmbedded) {
  const std::string_view page = StartupPage();
  EXPECT_THAT(std::string(page), HasSubstr("StartupReady"));
  EXPECT_THAT(std::string(page), HasSubstr("Loading local model"));
}

// All four forms lead to dist/assets/app.js. In the last, "." is dropped, "x/.." folds away and
// the double slash collapses. The attributes of the original tag, crossorigin among them, do not
// carry over.
TEST(WebAssetsTest, ReferenceFormsReadTheSameFile) {
  for (const char* ref :
       {"/assets/app.js", "assets/app.js", "./assets/app.js", "./x/../assets//app.js"}) {
    SCOPED_TRACE(ref);
    const std::string entry =
        Page(std::string("<script type=\"module\" crossorigin src=\"") + ref + "\"></script>");
    // The tree stores views, so entry must live as long as files does.
    FileTree files{{"dist/index.html", entry}, {"dist/assets/app.js", "run();"}};
    auto html = Assemble(files);
    ASSERT_TRUE(html.ok()) << html.error().Message();
    EXPECT_EQ(*html, Page("<script type=\"module\">run();</script>"));
  }
}

TEST(WebAssetsTest, InlinesStyleAndEscapesScriptEnd) {
  const std::string entry = Page(
      "<script type=\"module\" crossorigin src=\"./assets/app.js\"></script>"
      "<link rel=\"stylesheet\" crossorigin href=\"./assets/style.css\">");
  FileTree files{
      {"dist/index.html", entry},
      {"dist/assets/app.js", "const a = \"</script>\"; const b = '</SCRIPT'; // </script"},
      {"dist/assets/style.css", "a::after{content:\"</script\"}"},
  };
  auto html = Assemble(files);
  ASSERT_TRUE(html.ok()) << html.error().Message();
  // Three script ends are escaped, in a string, in capitals and in a comment, each keeping its
  // letter case. The same text in the stylesheet stays as it is, since only script text is
  // escaped.
  EXPECT_EQ(*html, Page("<script type=\"module\">const a = \"<\\/script>\"; const b = "
                        "'<\\/SCRIPT'; // <\\/script</script>"
                        "<style>a::after{content:\"</script\"}</style>"));
}

TEST(WebAssetsTest, LeavesOtherTagsUntouched) {
  const std::string head =
      "<link rel=\"icon\" href=\"./icon.png\">"
      "<script type=\"module\">import './assets/app.js';</script>"
      "<script src=\"./assets/data.json\"></script>";
  const std::string entry = Page(head);
  // The tree has no file but the entry, so a tag wrongly taken for a reference would fail the
  // assembly. "data.json" does not match because the quote must follow ".js" directly.
  FileTree files{{"dist/index.html", entry}};
  auto html = Assemble(files);
  ASSERT_TRUE(html.ok()) << html.error().Message();
  EXPECT_EQ(*html, Page(head));
}

TEST(WebAssetsTest, RefusesBrokenReferences) {
  struct Case {
    const char* tag;
    const char* message;
  };
  const Case cases[] = {
      {"<script src=\"../secret.js\"></script>", "invalid frontend asset path \"../secret.js\""},
      {"<script src=\"/../secret.js\"></script>", "invalid frontend asset path \"../secret.js\""},
      {"<link rel=\"stylesheet\" href=\"assets/../../up.css\">",
       "invalid frontend asset path \"../up.css\""},
      {"<script src=\"./assets/gone.js\"></script>",
       "read frontend asset \"assets/gone.js\": open dist/assets/gone.js: file does not exist"},
      // Every tag is tried; the last failure is the one reported.
      {"<link href=\"../a.css\"><link href=\"./b.css\">",
       "read frontend asset \"b.css\": open dist/b.css: file does not exist"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.tag);
    const std::string entry = Page(c.tag);
    // secret.js and up.css do exist in the tree, but outside "dist/", so those references are
    // refused for their path and not because a file is absent.
    FileTree files{{"dist/index.html", entry}, {"secret.js", "x"}, {"up.css", "x"}};
    auto html = Assemble(files);
    ASSERT_FALSE(html.ok());
    EXPECT_EQ(html.error().Message(), c.message);
  }
}

TEST(WebAssetsTest, MissingEntryDocument) {
  // Without an entry document nothing can be inlined, and the error names the path that was looked
  // for.
  auto html = Assemble(FileTree{});
  ASSERT_FALSE(html.ok());
  EXPECT_EQ(html.error().Message(),
            "read embedded frontend: open dist/index.html: file does not exist");
}

}  // namespace
}  // namespace quorvanta::webassets
