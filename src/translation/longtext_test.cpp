/*
 * Checks the long-text code from the bottom up: first the arithmetic for budgets and piece sizes,
 * then the splitter, then whole translations against a scripted model. FakeModel supplies the
 * hooks, counts one token per character and logs the fit questions and requests, so a test can
 * assert which texts were sent as well as the joined result. Its hooks point back into the
 * FakeModel, which must stay alive and in place while the options are in use.
 */
#include "translation/longtext.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/format.h"

namespace quorvanta::translation {
namespace {

TEST(SafeInputTokenBudgetTest, Budgets) {
  struct Case {
    int64_t context, generate, want;
  };
  // The margin is a sixteenth of the context, raised to at least 32 and then held to a quarter of
  // the context. For 64 the sixteenth is 4, which becomes 32 and then 16.
  const Case cases[] = {
      {2048, 1024, 896},  // 2048 - 1024 - 128
      {64, 32, 16},       // 64 - 32 - 16
      {64, 1000, 16},     // the answer takes at most half the context
      {4096, 0, 3839},    // at least one token is reserved: 4096 - 1 - 256
      {0, 100, 1},        // never below 1
  };
  for (const Case& c : cases) {
    EXPECT_EQ(SafeInputTokenBudget(c.context, c.generate), c.want) << c.context;
  }
}

TEST(SuggestedChunkRunesTest, Sizes) {
  struct Case {
    std::string text;
    int64_t measured, budget, overhead, want;
  };
  // Unmeasured text is sized by bytes: 800 - 256 leaves 544 for 1000 bytes, and nine tenths of 544
  // is 489. Measured text is sized by its token count and ignores the overhead: 896 * 10000 / 3000
  // = 2986, of which nine tenths is 2687. When neither shows the text to be too long, it is
  // halved, as 100 characters against 1000 become 50. Each division rounds down.
  const Case cases[] = {
      {"a", 0, 896, 258, 1},
      {std::string(100, 'a'), 0, 1000, 0, 50},
      {std::string(1000, 'a'), 0, 800, 256, 489},
      {std::string(10000, 'a'), 3000, 896, 258, 2687},
      // Two-byte letters: the byte length drives the estimate.
      {std::string(2000, 'a') + std::string(1000, 'x'), 0, 1258, 258, 900},
      {std::string(10, 'a'), 11, 10, 0, 8},
      // A size below 1 becomes 1.
      {std::string(10, 'a'), 1000, 1, 0, 1},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(SuggestedChunkRunes(c.text, c.measured, c.budget, c.overhead), c.want)
        << c.text.size() << " " << c.measured;
  }
}

std::string Join(const std::vector<std::string>& pieces) {
  std::string out;
  for (const std::string& p : pieces) {
    out += p;
  }
  return out;
}

TEST(SplitTextTest, CutsAtNaturalBoundaries) {
  struct Case {
    std::string text;
    int64_t max;
    std::vector<std::string> want;
  };
  // The limit selects which boundary wins, in the order paragraph, line, sentence, white space.
  // With "alpha beta gamma" and 3, no boundary lies in the first three characters, so the cut
  // moves on past the next space; "gamma" has no space after it and is cut hard at 3. The
  // ideographic space U+3000 counts as white space, so the full stop before it ends a sentence,
  // while the same stop followed directly by a letter does not.
  const Case cases[] = {
      {"", 5, {}},
      {"abc", 0, {"a", "b", "c"}},
      // Sentence end within the limit; the space begins the next piece.
      {"One two. Three four", 12, {"One two.", " Three four"}},
      {"He said \"Stop!\" Then left", 18, {"He said \"Stop!\"", " Then left"}},
      {"終わり。\u3000次の文", 6, {"終わり。", "\u3000次の文"}},
      {"終わり。次の文", 5, {"終わり。次", "の文"}},
      // No sentence end: after the last space within the limit.
      {"alpha beta gamma", 12, {"alpha beta ", "gamma"}},
      // No white space: a hard cut.
      {"abcdefghij", 4, {"abcd", "efgh", "ij"}},
      // Words longer than the limit stay whole while white space follows them.
      {"alpha beta gamma", 3, {"alpha ", "beta ", "gam", "ma"}},
      {"a verylongword b", 4, {"a ", "verylongword ", "b"}},
      // A line break before a sentence end.
      {"one. two\nthree", 10, {"one. two\n", "three"}},
      // A carriage return at the limit whose line feed lies beyond is no line boundary; it is
      // still white space.
      {"ab. cd\r\nef", 7, {"ab.", " cd\r\nef"}},
      {"ab. cd\r\nef", 8, {"ab. cd\r\n", "ef"}},
      {"ab cd\r\nef", 7, {"ab cd\r\n", "ef"}},
      // A blank line of spaces is a paragraph boundary, preferred over a later line break.
      {"p1\n  \np2\np3 x", 11, {"p1\n  \n", "p2\np3 x"}},
      {"a\r\n\r\nb\nc", 7, {"a\r\n\r\n", "b\nc"}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(SplitText(c.text, c.max), c.want) << c.text;
  }
}

std::string LongText(size_t runes) {
  static const std::vector<std::string> words = {
      "Lorem", "ipsum", "dolor",    "sit",         "amet.", "Привет,",   "мир!",
      "\n",    "\n\n",  "日本語。", "(quoted).\"", "\r\n",  "tab\there", "x"};
  std::string text;
  size_t i = 0;
  size_t count = 0;
  while (count < runes) {
    // There are 14 words, so i * 7 alone would alternate between two of them; i / 3 shifts the
    // pick so that the others get their turn.
    const std::string& w = words[(i * 7 + i / 3) % words.size()];
    std::string next = w + (i % 5 == 0 ? "  " : " ");
    const size_t n = base::RuneCount(next);
    if (count + n > runes) {
      // The filler is ASCII, one byte per code point, so the text ends at exactly `runes` code
      // points and the loop stops.
      next = std::string(runes - count, 'z');
    }
    count += base::RuneCount(next);
    text += next;
    ++i;
  }
  return text;
}

TEST(SplitTextTest, JoinsBackExactly) {
  const std::string long_text = LongText(131072);
  ASSERT_EQ(base::RuneCount(long_text), 131072u);
  struct Case {
    std::string text;
    int64_t max;
  };
  const Case cases[] = {
      {long_text, 2687},     {long_text, 100},
      {long_text, 1},        {LongText(5000), 37},
      {"  \n\n  ", 2},       {"日本語のテキスト。次。", 3},
      {"a\r\n\r\n\r\nb", 2}, {"no boundaries at all", 1000},
  };
  for (const Case& c : cases) {
    const std::vector<std::string> pieces = SplitText(c.text, c.max);
    EXPECT_EQ(Join(pieces), c.text) << c.max;
    for (const std::string& p : pieces) {
      // An empty piece would mean a cut at 0, after which SplitText could not advance.
      EXPECT_FALSE(p.empty());
      // A longer piece is one word with the white space around it.
      if (static_cast<int64_t>(base::RuneCount(p)) > c.max) {
        const std::string_view word = base::TrimSpace(p);
        // Without inner white space find_first_of returns npos and substr yields the whole word;
        // any inner space would shorten it and fail the comparison.
        EXPECT_EQ(base::TrimSpace(word.substr(0, word.find_first_of(" \t\r\n"))), word) << p;
      }
    }
  }
}

TEST(SplitTextTest, InvalidUTF8BecomesReplacement) {
  // The stray byte decodes to one code point, so the text has three and is cut into "ab" and
  // U+FFFD.
  EXPECT_EQ(Join(SplitText("ab\xff", 2)), "ab\xEF\xBF\xBD");
}

// A model whose context holds `limit` characters; it translates by upper-casing ASCII and
// records every request.
struct FakeModel {
  explicit FakeModel(size_t limit, bool overflow_on_translate = false)
      : limit(limit), overflow_on_translate(overflow_on_translate) {}

  size_t limit = 0;
  bool overflow_on_translate = false;  // reports fit always and overflows on long texts
  std::vector<std::string> requests;
  std::vector<std::string> fit_checks;

  static constexpr base::ErrorKind kOverflow{"test context overflow"};

  LongTextOptions Options() {
    LongTextOptions o;
    o.RequestFits = [this](const base::Context&, const TranslateRequest& r) {
      fit_checks.push_back(r.Text);
      const auto n = static_cast<int64_t>(base::RuneCount(r.Text));
      // The 0 stands for not measured, so after the overflow the piece size comes from the byte
      // length.
      if (overflow_on_translate) {
        return base::Result<RequestFit>(RequestFit{true, 0});
      }
      return base::Result<RequestFit>(RequestFit{n <= static_cast<int64_t>(limit), n});
    };
    o.TranslateOnce = [this](const base::Context&, const TranslateRequest& r) {
      // Pieces are sent as new requests, which must carry over the language pair of the original.
      EXPECT_EQ(r.Source, "auto");
      EXPECT_EQ(r.Target, "de");
      requests.push_back(r.Text);
      if (base::RuneCount(r.Text) > limit) {
        return base::Result<std::string>(base::Error::OfKind(kOverflow, "context overflow"));
      }
      // The expected results lack this prefix, so they hold only if each answer is cleaned before
      // the pieces are joined.
      std::string out = "Translation: ";
      for (char c : r.Text) {
        out += (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c;
      }
      return base::Result<std::string>(out);
    };
    o.ContextOverflow = [](const base::Error& err) -> std::optional<base::Error> {
      if (err.Is(kOverflow)) {
        return err;
      }
      return std::nullopt;
    };
    o.SuggestedChunkSize = [this](std::string_view text, int64_t tokens) {
      return SuggestedChunkRunes(text, tokens, static_cast<int64_t>(limit), 0);
    };
    return o;
  }
};

std::string Upper(std::string s) {
  for (char& c : s) {
    if (c >= 'a' && c <= 'z') {
      c = static_cast<char>(c - 'a' + 'A');
    }
  }
  return s;
}

TEST(TranslateLongTextTest, FittingTextIsSentOnceAndCleaned) {
  FakeModel model(100);
  // A text that fits goes out untrimmed, and its outer white space is not put back around the
  // answer, unlike that of a text handled in pieces.
  auto result = TranslateLongText(base::Context::Background(), {"  hello world \n", "auto", "de"},
                                  model.Options());
  ASSERT_TRUE(result.ok()) << result.error().Message();
  EXPECT_EQ(*result, "HELLO WORLD");
  EXPECT_EQ(model.requests, std::vector<std::string>{"  hello world \n"});
}

TEST(TranslateLongTextTest, LongTextKeepsWhiteSpaceBetweenPieces) {
  // The text has 365 characters, 360 without its outer white space, so the piece size is 40 * 360
  // / 365 = 39, less a tenth: 35. That holds one sentence of 28 or 29 characters with the space
  // around it.
  FakeModel model(40);
  std::string text = "\n  ";
  for (int i = 0; i < 12; ++i) {
    text += "sentence number " + std::to_string(i) + " ends here.";
    text += i % 4 == 3 ? "\n\n" : "  ";
  }
  auto result =
      TranslateLongText(base::Context::Background(), {text, "auto", "de"}, model.Options());
  ASSERT_TRUE(result.ok()) << result.error().Message();
  EXPECT_EQ(*result, Upper(text));
  EXPECT_GT(model.requests.size(), 2u);
  for (const std::string& r : model.requests) {
    EXPECT_LE(base::RuneCount(r), 40u) << r;
    EXPECT_EQ(std::string(base::TrimSpace(r)), r);
  }
  // The whole text was asked once; its measured count spares a second question.
  EXPECT_EQ(model.fit_checks.front(), text);
  EXPECT_EQ(std::count(model.fit_checks.begin(), model.fit_checks.end(), text), 1);
}

TEST(TranslateLongTextTest, MeasuredTokensSizeThePieces) {
  // 10,000 characters measured at 3,000 tokens against a budget of 896.
  const std::string text = LongText(10000);
  std::vector<size_t> sizes;
  LongTextOptions o;
  o.RequestFits = [&](const base::Context&, const TranslateRequest& r) {
    // Only the full text is refused; its pieces fit at once, so each recorded size comes from the
    // first split.
    const bool top = r.Text == text;
    return base::Result<RequestFit>(RequestFit{!top, top ? 3000 : 0});
  };
  o.TranslateOnce = [&](const base::Context&, const TranslateRequest& r) {
    sizes.push_back(base::RuneCount(r.Text));
    return base::Result<std::string>(r.Text);
  };
  o.SuggestedChunkSize = [](std::string_view t, int64_t tokens) {
    return SuggestedChunkRunes(t, tokens, 896, 258);
  };
  auto result = TranslateLongText(base::Context::Background(), {text, "auto", "de"}, o);
  ASSERT_TRUE(result.ok());
  ASSERT_GE(sizes.size(), 4u);
  for (size_t s : sizes) {
    EXPECT_LE(s, 2687u);
  }
}

TEST(TranslateLongTextTest, OverflowIsRetriedInSmallerPieces) {
  // The 65 characters overflow as a whole, and 30 less a tenth gives a piece size of 27. The cuts
  // fall after each sentence, which makes four pieces and five requests in all.
  FakeModel model(30, true);
  const std::string text = "first part of it. second part of it. third part here. fourth one.";
  auto result =
      TranslateLongText(base::Context::Background(), {text, "auto", "de"}, model.Options());
  ASSERT_TRUE(result.ok()) << result.error().Message();
  EXPECT_EQ(*result, Upper(text));
  EXPECT_EQ(model.requests.front(), text);
  EXPECT_GT(model.requests.size(), 3u);
}

TEST(TranslateLongTextTest, OneCharacterOverflowFails) {
  // A single character cannot be split, so the overflow error itself is returned and the request
  // is not repeated.
  FakeModel model(0, true);
  auto result =
      TranslateLongText(base::Context::Background(), {"x", "auto", "de"}, model.Options());
  ASSERT_FALSE(result.ok());
  EXPECT_TRUE(result.error().Is(FakeModel::kOverflow));
}

TEST(TranslateLongTextTest, OtherErrorsEndTheTranslation) {
  FakeModel model(100);
  LongTextOptions o = model.Options();
  o.TranslateOnce = [](const base::Context&, const TranslateRequest&) {
    return base::Result<std::string>(base::Error("server down"));
  };
  // With an empty hook no error counts as an overflow, so the failure is passed on without a
  // split.
  o.ContextOverflow = nullptr;
  auto result = TranslateLongText(base::Context::Background(), {"text", "auto", "de"}, o);
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error().Message(), "server down");
}

TEST(TranslateLongTextTest, WhiteSpacePiecesNeedNoRequest) {
  // The 12 characters against 5 give a piece size of 4 and the pieces "ab" with two line feeds,
  // four line feeds alone, and two line feeds with "cd". The middle one is returned as it is.
  FakeModel model(5);
  auto result = TranslateLongText(base::Context::Background(),
                                  {"ab\n\n\n\n\n\n\n\ncd", "auto", "de"}, model.Options());
  ASSERT_TRUE(result.ok());
  EXPECT_EQ(*result, "AB\n\n\n\n\n\n\n\nCD");
  EXPECT_EQ(model.requests, (std::vector<std::string>{"ab", "cd"}));
}

TEST(TranslateLongTextTest, CancellationStopsBeforeTheNextPiece) {
  FakeModel model(10);
  const base::Context ctx = base::Context::WithCancel(base::Context::Background());
  LongTextOptions o = model.Options();
  // The copy keeps the model's own hook callable after the replacement below. The first piece,
  // "aaaa ", still gets its answer; the cancellation is noticed when the next piece begins.
  auto translate = o.TranslateOnce;
  o.TranslateOnce = [&](const base::Context& c, const TranslateRequest& r) {
    ctx.Cancel();
    return translate(c, r);
  };
  auto result = TranslateLongText(ctx, {"aaaa bbbb cccc dddd", "auto", "de"}, o);
  ASSERT_FALSE(result.ok());
  EXPECT_TRUE(result.error().Is(base::kCancelled));
  EXPECT_EQ(model.requests.size(), 1u);
}

}  // namespace
}  // namespace quorvanta::translation
