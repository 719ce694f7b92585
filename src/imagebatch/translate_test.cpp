/*
 * Runs translatePage against a scripted model, through the same guard and structured translator
 * that the service uses. The text of a paragraph selects the model's behaviour: "garbled" breaks
 * the JSON, "offline" fails the call and "silent" gives a blank per-block answer. The main cases
 * run twice, with and without per-block translation, because the two paths fail and count requests
 * differently.
 */
#include "imagebatch/translate.h"

#include <gtest/gtest.h>

#include <functional>

#include "base/format.h"
#include "base/json.h"

namespace quorvanta::imagebatch {
namespace {

using translation::TranslateRequest;
using translation::TranslateResult;

// The ids and texts of a structured prompt's input document.
std::vector<std::pair<std::string, std::string>> promptBlocks(const std::string& prompt) {
  // The JSON is taken to run from just after this marker to the end of the prompt, so the helper
  // depends on the exact wording of the structured prompt.
  const std::string marker = "Input JSON:\n";
  base::Result<base::Json> doc = base::Parse(prompt.substr(prompt.find(marker) + marker.size()));
  std::vector<std::pair<std::string, std::string>> blocks;
  for (const auto& b : (*doc)["blocks"]) {
    blocks.emplace_back(b["id"].get<std::string>(), b["text"].get<std::string>());
  }
  return blocks;
}

// Answers prompts of several blocks with broken JSON and single blocks properly, except the
// texts it is told to garble; offers per-block translation when asked to.
class scriptedCompleter : public translation::RawCompleter,
                          public translation::BatchBlockTranslationProvider,
                          public translation::BatchBlockTranslator {
 public:
  base::Result<std::string> Complete(const base::Context& ctx, const std::string& prompt) override {
    ++completions;
    const auto blocks = promptBlocks(prompt);
    // Reading blocks[0] needs at least one block in the prompt. A joint prompt is spoiled whatever
    // its texts are, which forces the retry paragraph by paragraph.
    if (blocks.size() > 1 || blocks[0].second == "garbled") {
      return std::string("not JSON");
    }
    if (blocks[0].second == "offline") {
      return base::Error("connection refused");
    }
    base::Json list =
        base::Json::array({{{"id", blocks[0].first}, {"text", "T:" + blocks[0].second}}});
    return base::Write(base::Json{{"blocks", list}});
  }
  translation::BatchBlockTranslator* BatchBlockTranslator() override {
    return perBlock ? this : nullptr;
  }
  base::Result<TranslateResult> Translate(const base::Context& ctx,
                                          const TranslateRequest& request) override {
    if (request.Text == "offline") {
      return base::Error("connection refused");
    }
    if (request.Text == "silent") {
      // A successful result with only white space: the guard, not this model, has to turn it into
      // a failure.
      return TranslateResult{" \n", "", request.Target};
    }
    return TranslateResult{"T:" + request.Text, "", request.Target};
  }

  bool perBlock = false;
  // Counts calls of Complete; per-block calls of Translate leave it unchanged.
  int completions = 0;
};

ocr::OCRPage pageOf(const std::vector<std::pair<std::string, std::string>>& paragraphs) {
  ocr::OCRPage page;
  for (const auto& [id, text] : paragraphs) {
    ocr::OCRParagraph p;
    p.ID = id;
    p.Text = text;
    ocr::OCRLine line;
    line.Text = text;
    p.Lines = {line};
    page.Paragraphs.push_back(p);
  }
  return page;
}

// The service's translator over the guarded completer.
struct guardedTranslator {
  explicit guardedTranslator(translation::RawCompleter* completer)
      : guarded(guardBlockAnswers(completer)),
        translator(*translation::NewStructuredTranslator(guarded.get(), 4096)) {}
  // Must stay declared before the translator: members are initialized in this order, and the
  // translator is built on the pointer held here. Destruction runs the other way round, so the
  // pointer outlives its user.
  std::unique_ptr<translation::RawCompleter> guarded;
  translation::StructuredTranslator translator;
};

std::vector<std::string> texts(const pageTranslation& t) {
  std::vector<std::string> out;
  for (const auto& b : t.Blocks) {
    out.push_back(b.ID + "=" + b.Text);
  }
  return out;
}

// Of the eight paragraphs, the blank one, the one without an id and both "dup" ones are dropped
// before any request. That leaves four blocks: p1, p2, p4 and p5.
TEST(TranslatePage, BlocksWithoutATranslationFailAlone) {
  for (const bool perBlock : {true, false}) {
    SCOPED_TRACE(perBlock ? "per block" : "structured");
    scriptedCompleter completer;
    completer.perBlock = perBlock;
    const guardedTranslator t(&completer);
    const ocr::OCRPage page = pageOf({{"p1", "one"},
                                      {"p2", "silent"},
                                      {"p3", "  "},
                                      {"dup", "two"},
                                      {"p4", "garbled"},
                                      {"dup", "three"},
                                      {"", "four"},
                                      {"p5", "five"}});
    const pageTranslation got =
        translatePage(base::Context::Background(), t.translator, "en", "ru", page);
    ASSERT_TRUE(got.Status.ok()) << got.Status.error().Message();
    if (perBlock) {
      // The model answered nothing for "silent"; "garbled" is translated as any text.
      EXPECT_EQ(texts(got), (std::vector<std::string>{"p1=T:one", "p4=T:garbled", "p5=T:five"}));
      // Both "dup" paragraphs fail, but the set holds their id once.
      EXPECT_EQ(got.Failed, (std::set<std::string>{"", "dup", "p2", "p3"}));
      EXPECT_EQ(got.Chunks, 4);
    } else {
      // The structured answer stays broken, so each paragraph is asked alone; "silent" is a
      // text like any other there.
      EXPECT_EQ(texts(got), (std::vector<std::string>{"p1=T:one", "p2=T:silent", "p5=T:five"}));
      EXPECT_EQ(got.Failed, (std::set<std::string>{"", "dup", "p3", "p4"}));
      // One request for the joint attempt and one for each of the four blocks, 5 in all.
      EXPECT_EQ(got.Chunks, 1 + 4);
      // A broken answer costs two completions within one request: two for the joint prompt, one
      // for p1, one for p2, two for the garbled p4 and one for p5, which makes 7.
      EXPECT_EQ(completer.completions, 2 + 1 + 1 + 2 + 1);
    }
  }
}

// On the structured path the joint answer is broken JSON, so p1 is translated alone before p2 hits
// the failed call. The empty Blocks at the end shows that p1's finished translation is discarded.
TEST(TranslatePage, AFailedModelCallEndsThePicture) {
  for (const bool perBlock : {true, false}) {
    SCOPED_TRACE(perBlock ? "per block" : "structured");
    scriptedCompleter completer;
    completer.perBlock = perBlock;
    const guardedTranslator t(&completer);
    const pageTranslation got = translatePage(base::Context::Background(), t.translator, "en", "ru",
                                              pageOf({{"p1", "one"}, {"p2", "offline"}}));
    ASSERT_FALSE(got.Status.ok());
    EXPECT_NE(got.Status.error().As<translation::CompletionError>(), nullptr);
    EXPECT_EQ(got.Status.error().Message(), "connection refused");
    EXPECT_TRUE(got.Blocks.empty());
  }
}

TEST(TranslatePage, CancellationIsKept) {
  scriptedCompleter completer;
  const guardedTranslator t(&completer);
  const base::Context ctx = base::Context::WithCancel(base::Context::Background());
  // Cancelled before the call, so the status must carry the cancellation instead of listing both
  // paragraphs as failed.
  ctx.Cancel();
  completer.perBlock = true;
  const pageTranslation got =
      translatePage(ctx, t.translator, "en", "ru", pageOf({{"p1", "one"}, {"p2", "two"}}));
  ASSERT_FALSE(got.Status.ok());
  EXPECT_TRUE(got.Status.error().Is(base::kCancelled));
}

TEST(TranslatePage, GuardKeepsTheCompletersOffers) {
  struct budgeted : scriptedCompleter, translation::CompletionBudgetProvider {
    translation::CompletionTokenBudget CompletionBudget() override {
      return {512, 256, 64, "numCtx", 1024};
    }
  } withBudget;
  std::unique_ptr<translation::RawCompleter> guarded = guardBlockAnswers(&withBudget);
  auto* budget = dynamic_cast<translation::CompletionBudgetProvider*>(guarded.get());
  ASSERT_NE(budget, nullptr);
  EXPECT_EQ(budget->CompletionBudget().InputTokens, 512);
  scriptedCompleter plain;
  // The temporary guard lives until the end of the full expression, so the cast pointer is still
  // valid when compared.
  EXPECT_EQ(dynamic_cast<translation::CompletionBudgetProvider*>(guardBlockAnswers(&plain).get()),
            nullptr);
  // Here the cast succeeds although the plain completer offers nothing; the missing offer shows
  // only in the null translator.
  EXPECT_EQ(
      dynamic_cast<translation::BatchBlockTranslationProvider*>(guardBlockAnswers(&plain).get())
          ->BatchBlockTranslator(),
      nullptr);
  EXPECT_EQ(guardBlockAnswers(nullptr), nullptr);
}

}  // namespace
}  // namespace quorvanta::imagebatch
