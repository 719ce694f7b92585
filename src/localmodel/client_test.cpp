/*
 * Checks the parts of the client that work without a live server: reading answers, building
 * prompts, refusing bad requests and judging by size whether a text fits. The parsing and prompt
 * functions are called directly with literal input. The client tests talk to an address where
 * nothing answers, so the outcome reveals how far a call got: a refusal has its own message, while
 * an attempted exchange reports an unavailable model or a text that could not be measured.
 */
#include "localmodel/client.h"

#include <gtest/gtest.h>

#include <string>

#include "base/format.h"

namespace quorvanta::localmodel {
namespace {

using translation::TranslateRequest;

// A client whose server is gone: every exchange fails, which shows whether one was attempted.
std::unique_ptr<Client> DeadClient(const std::string& profile, int64_t contextSize = 2048) {
  // Relies on nothing listening on local port 9. The context size and the 1024 answer tokens
  // determine the budget that the pre-check test expects.
  auto client = Client::newClient("http://127.0.0.1:9///", "key", contextSize, 1024, 0, 131072,
                                  std::chrono::seconds(5));
  client->SetProfile(profile);
  return client;
}

TEST(ParseResponseTest, ChatAnswers) {
  // A genuine overflow message, used below with status 500 to show that the wording alone does not
  // make a ContextOverflowError; the status must be 400 too.
  const std::string overflow =
      "request (3000 tokens) exceeds the available context size (2048 tokens), try increasing it";
  struct Case {  // NOLINT(clang-analyzer-optin.performance.Padding)
    int status;
    std::string body;
    std::string text;   // expected text, or empty when an error is expected
    std::string error;  // expected message (prefix for invalid JSON)
    // True for problems inside a 200 answer; HTTP failures keep the default.
    bool marked = false;
  };
  // Answers are trimmed, and a usable choice wins over an error object beside it. A blank error
  // message is replaced by the standard phrase for the status, as in 503, while an unreadable
  // error body still reports the status.
  const Case cases[] = {
      {200, R"({"choices":[{"message":{"content":"  Hallo Welt \n"}}]})", "Hallo Welt", ""},
      {200, R"({"choices":[{"message":{"content":"ok"}}],"error":{"message":"ignored"}})", "ok",
       ""},
      {200, R"({"choices":[]})", "", "the local model returned no translation choices", true},
      {200, R"({"choices":[{"message":{"content":"   "}}]})", "",
       "the local model returned an empty translation", true},
      {200, "not json", "", "the local model returned invalid JSON: ", true},
      {503, R"({"error":{"message":"  "}})", "",
       "the local model returned HTTP 503: Service Unavailable"},
      {500, "oops", "", "the local model returned HTTP 500 and an invalid response"},
      {401, R"({"error":{"message":"Invalid API Key"}})", "",
       "the local model returned HTTP 401: Invalid API Key"},
      {500, R"({"error":{"message":")" + overflow + R"("}})", "",
       "the local model returned HTTP 500: " + overflow},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    auto result = ParseChatResponse(c.status, c.body);
    if (!c.text.empty()) {
      ASSERT_TRUE(result.ok()) << result.error().Message();
      EXPECT_EQ(result->Text, c.text);
      continue;
    }
    ASSERT_FALSE(result.ok());
    // Compares as many characters as the expected text has, so the invalid JSON case can leave out
    // the decoder's own wording.
    EXPECT_EQ(result.error().Message().substr(0, c.error.size()), c.error);
    EXPECT_EQ(result.error().Is(kModelResponseError), c.marked);
    EXPECT_EQ(result.error().As<ContextOverflowError>(), nullptr);
  }
  // The decoding failure stays inside the marked error.
  auto invalid = ParseChatResponse(200, "not json");
  ASSERT_FALSE(invalid.ok());
  // The decoder is run on the same input to get the expected text, so a change in its wording does
  // not break the test.
  const auto decodeError = base::Parse("not json");
  ASSERT_FALSE(decodeError.ok());
  EXPECT_EQ(invalid.error().Message(),
            "the local model returned invalid JSON: " + decodeError.error().Message());
  // The marked error wraps the one that describes the problem, which in turn wraps the decoding
  // failure; hence two steps down. The first is asserted because the second dereferences it.
  ASSERT_NE(invalid.error().Cause(), nullptr);
  EXPECT_NE(invalid.error().Cause()->Cause(), nullptr);
}

TEST(ParseResponseTest, RawAnswersAreNeverMarked) {
  auto ok = ParseRawCompletionResponse(200, R"({"content":" Bonjour "})");
  ASSERT_TRUE(ok.ok());
  EXPECT_EQ(ok->Text, "Bonjour");
  auto empty = ParseRawCompletionResponse(200, R"({"content":""})");
  ASSERT_FALSE(empty.ok());
  EXPECT_EQ(empty.error().Message(), "the local model returned an empty translation");
  // The same empty answer is marked when it comes from the chat parser. Here the text is identical
  // but the marker is absent.
  EXPECT_FALSE(empty.error().Is(kModelResponseError));
}

TEST(ParseResponseTest, ContextOverflow) {
  struct Case {
    std::string message;
    int64_t requested;
    int64_t available;
  };
  // The match ignores case and accepts "1 token" as well as "context size of 256 tokens". A
  // message without numbers is still an overflow, with both counts 0. The largest int64_t is kept,
  // while the 20-digit number does not fit and becomes 0 without affecting the other count.
  const Case cases[] = {
      {"request (3000 tokens) exceeds the available context size (2048 tokens), try increasing it",
       3000, 2048},
      {"Request (1 token) EXCEEDS the context size of 256 tokens", 1, 256},
      {"the prompt exceeds the context size", 0, 0},
      {"request (9223372036854775807 tokens) exceeds the context size (99999999999999999999 "
       "tokens)",
       9223372036854775807, 0},
  };
  for (const auto& c : cases) {
    const std::string body = base::Write(base::Json{{"error", {{"message", c.message}}}});
    // Both parsers must recognise the overflow in the same way.
    for (bool chat : {true, false}) {
      auto result = chat ? ParseChatResponse(400, body) : ParseRawCompletionResponse(400, body);
      ASSERT_FALSE(result.ok());
      const auto* overflow = result.error().As<ContextOverflowError>();
      ASSERT_NE(overflow, nullptr) << c.message;
      EXPECT_EQ(overflow->StatusCode, 400);
      EXPECT_EQ(overflow->RequestedTokens, c.requested);
      EXPECT_EQ(overflow->AvailableTokens, c.available);
      // The field keeps the server's own words; the status prefix appears just in the error text.
      EXPECT_EQ(overflow->Message, c.message);
      EXPECT_EQ(result.error().Message(), "the local model returned HTTP 400: " + c.message);
    }
  }
}

TEST(PromptTest, GenericPromptNamesTheLanguages) {
  // With "auto" the prompt asks the model to detect the language and names the target alone.
  const std::string autoPrompt = buildGenericPrompt({"Hallo  ", "auto", "de"});
  EXPECT_EQ(autoPrompt.substr(0, autoPrompt.find("\n\n")),
            "You are a professional translator into German (de). Your goal is to detect the "
            "language of the source text and accurately convey its meaning and nuances in German "
            "while adhering to German grammar, vocabulary, and cultural sensitivities.");
  EXPECT_NE(autoPrompt.find("Please translate the following source text into German.\n"),
            std::string::npos);
  // The text goes in unchanged, trailing spaces included, unlike in the turn prompt, which trims
  // it.
  EXPECT_NE(autoPrompt.find("\n\n<text>\nHallo  \n</text>"), std::string::npos);

  const std::string ruEn = buildGenericPrompt({"x", "ru", "en"});
  EXPECT_EQ(ruEn.substr(0, ruEn.find('.') + 1),
            "You are a professional Russian (ru) to English (en) translator.");
  EXPECT_NE(ruEn.find("original Russian text while adhering to English grammar"),
            std::string::npos);

  // Unknown codes are not refused here: the code takes the place of the name, and the code in
  // parentheses is dropped.
  const std::string unknown = buildGenericPrompt({"x", "xx", "yy"});
  EXPECT_EQ(unknown.substr(0, unknown.find('.') + 1),
            "You are a professional xx to yy translator.");
}

TEST(PromptTest, TurnPrompt) {
  // The spaces and line break around the text must be gone from the result. The prompt is compared
  // in full and ends with an opened model turn, where the answer is to begin.
  auto prompt = renderTranslateGemmaCanonicalPrompt("ru", "en", "  Привет \n");
  ASSERT_TRUE(prompt.ok());
  EXPECT_EQ(*prompt,
            "<start_of_turn>user\nYou are a professional Russian (ru) to English (en) translator. "
            "Your goal is to accurately convey the meaning and nuances of the original Russian "
            "text while adhering to English grammar, vocabulary, and cultural sensitivities.\n"
            "Produce only the English translation, without any additional explanations or "
            "commentary. Please translate the following Russian text into English:\n\n\n"
            "Привет<end_of_turn>\n<start_of_turn>model\n");
  // One unsupported code is enough for a refusal, even though "ru" was accepted above.
  auto pair = renderTranslateGemmaCanonicalPrompt("ru", "xx", "t");
  ASSERT_FALSE(pair.ok());
  EXPECT_EQ(pair.error().Message(),
            "TranslateGemma does not support language pair \"ru\" to \"xx\"");
}

TEST(ClientTest, RefusalsComeBeforeAnyRequest) {
  const base::Context ctx = base::Context::Background();
  struct Case {
    std::string profile;
    TranslateRequest request;
    std::string error;
  };
  const std::string autoRefused =
      "TranslateGemma requires an explicit source language; select a source language instead of "
      "auto";
  // "AUTO" shows that the check ignores case. Had a request been attempted, the message would be
  // about an unavailable model instead.
  const Case cases[] = {
      {"translategemma", {"text", "AUTO", "en"}, autoRefused},
      {"translategemma-raw", {"text", "auto", "en"}, autoRefused},
      {"other", {"text", "ru", "en"}, "unsupported local model profile \"other\""},
  };
  for (const auto& c : cases) {
    auto result = DeadClient(c.profile)->Translate(ctx, c.request);
    ASSERT_FALSE(result.ok()) << c.profile;
    EXPECT_EQ(result.error().Message(), c.error);
  }
  auto blank = DeadClient("generic")->Complete(ctx, " \n\t");
  ASSERT_FALSE(blank.ok());
  EXPECT_EQ(blank.error().Message(), "model prompt is empty");
  // The counterpart to the refusals: a valid prompt does reach the exchange and gets the message
  // that the cases above must not show.
  auto gone = DeadClient("generic")->Complete(ctx, "hello");
  ASSERT_FALSE(gone.ok());
  EXPECT_EQ(gone.error().Message().rfind("the local model is unavailable: ", 0), 0u)
      << gone.error().Message();
}

TEST(ClientTest, BytePreCheckSkipsCountingForSmallTexts) {
  const base::Context ctx = base::Context::Background();
  struct Case {
    std::string profile;
    int64_t contextSize;
    size_t bytes;
    bool fits;
  };
  // Budget 896 with the defaults (and with a context of 0); overhead 256 generic, 128 otherwise.
  // Texts past the pre-check go to the server, which is gone here: not measured, not fitting.
  const Case cases[] = {{"generic", 2048, 640, true},
                        {"generic", 2048, 641, false},
                        {"generic", 0, 640, true},
                        {"translategemma", 2048, 768, true},
                        {"translategemma", 2048, 769, false},
                        {"translategemma-raw", 2048, 769, false}};
  for (const auto& c : cases) {
    auto client = DeadClient(c.profile, c.contextSize);
    // 896 is what remains of 2048 after 1024 for the answer and a margin of 128. The context of 0
    // gives the same budget because the default size of 2048 applies.
    EXPECT_EQ(client->inputTokenBudget(), 896);
    auto fit = client->requestFits(ctx, {std::string(c.bytes, 'a'), "en", "de"});
    ASSERT_TRUE(fit.ok()) << fit.error().Message();
    // The pre-check counts a byte as a token: 640 + 256 = 896 still fits for generic, and 641
    // makes 897, which needs a count from the server. With an overhead of 128 the edge is at 768.
    EXPECT_EQ(fit->Fits, c.fits) << c.profile << " " << c.bytes;
    // Zero in both outcomes: either no count was needed or none could be had.
    EXPECT_EQ(fit->Tokens, 0);
  }
  const base::Context cancelled = base::Context::WithCancel(ctx);
  cancelled.Cancel();
  // 700 bytes is past the generic edge of 640, so a count is needed. A cancelled context must come
  // back as an error here, not as a text that doesn't fit.
  auto fit = DeadClient("generic")->requestFits(cancelled, {std::string(700, 'a'), "en", "de"});
  ASSERT_FALSE(fit.ok());
  EXPECT_TRUE(fit.error().Is(base::kCancelled));
}

}  // namespace
}  // namespace quorvanta::localmodel
