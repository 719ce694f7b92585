/*
 * Pins the JSON form of the batch records. Encoded records are compared as whole strings, so a
 * change in key names, key order or escaping fails a test. Decoding is checked through accepted
 * requests, compared field by field, and refused ones, compared by their full message.
 */
#include <gtest/gtest.h>

#include "imagebatch/service.h"

namespace quorvanta::imagebatch {
namespace {

// The first status sets only the total among its counters, so the others must appear as 0 while
// the four empty texts leave no key at all.
TEST(Records, StatusLeavesOutEmptyTexts) {
  ImageBatchStatus status;
  status.ID = "batch-1";
  status.State = "pending";
  status.Total = 3;
  EXPECT_EQ(base::Write(ToJson(status)),
            R"({"id":"batch-1","state":"pending","total":3,"processed":0,"translated":0,)"
            R"("rendered":0,"partial":0,"warnings":0,"noText":0,"failed":0})");

  status.State = "processing";
  status.Processed = 2;
  status.Translated = 1;
  status.Rendered = 2;
  status.Partial = 1;
  status.Warnings = 4;
  status.NoText = 0;
  status.Failed = 0;
  status.CurrentFile = "a<b>.png";
  status.CurrentStage = "ocr";
  status.OutputDirectory = "/app/_output/2025-03-07_14-05-09";
  status.Error = "x";
  EXPECT_EQ(base::Write(ToJson(status)),
            R"({"id":"batch-1","state":"processing","total":3,"processed":2,"translated":1,)"
            R"("rendered":2,"partial":1,"warnings":4,"noText":0,"failed":0,)"
            R"("currentFile":"a\u003cb\u003e.png","currentStage":"ocr",)"
            R"("outputDirectory":"/app/_output/2025-03-07_14-05-09","error":"x"})");
}

// Unlike a status, a selection with empty texts still writes them as "" beside a zero count.
TEST(Records, SelectionKeepsEveryKey) {
  EXPECT_EQ(base::Write(ToJson(BatchSelection{})),
            R"({"id":"","kind":"","displayName":"","fileCount":0})");
  EXPECT_EQ(base::Write(ToJson(BatchSelection{"selection-0a", "files", "x.webp", 1})),
            R"({"id":"selection-0a","kind":"files","displayName":"x.webp","fileCount":1})");
}

TEST(Records, DecodesTheStartRequest) {
  struct Case {
    const char* json;
    StartImageBatchRequest want;
  };
  // The second case mixes key cases and adds an unknown key holding an array, which must be passed
  // over; its debug flag is absent and stays false. In the third, null members leave their fields
  // at the defaults, and the last is a null document.
  const Case cases[] = {
      {R"({"selectionId":"selection-1","source":"auto","target":"ru","debug":true})",
       {"selection-1", "auto", "ru", true}},
      {R"({"SELECTIONID":"s","Source":"en","TARGET":"de","other":[1,2]})",
       {"s", "en", "de", false}},
      {R"({"selectionId":null,"debug":null})", {}},
      {"null", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.json);
    base::Result<StartImageBatchRequest> got = DecodeStartImageBatchRequest(*base::Parse(c.json));
    // The value may be read only after success, so a failure ends the test here with its message.
    ASSERT_TRUE(got.ok()) << got.error().Message();
    EXPECT_EQ(got->SelectionID, c.want.SelectionID);
    EXPECT_EQ(got->Source, c.want.Source);
    EXPECT_EQ(got->Target, c.want.Target);
    EXPECT_EQ(got->Debug, c.want.Debug);
  }
}

TEST(Records, RefusesWrongTypes) {
  // A refused number is quoted with its value, a refused string is named by type alone. The last
  // case fails on the document itself, so its message names the record without a field.
  const std::pair<const char*, const char*> cases[] = {
      {R"({"selectionId":5})",
       "json: cannot decode number 5 into StartImageBatchRequest.selectionId of type string"},
      {R"({"debug":"yes"})",
       "json: cannot decode string into StartImageBatchRequest.debug of type bool"},
      {R"(["s"])", "json: cannot decode array into StartImageBatchRequest of type object"},
  };
  for (const auto& [json, message] : cases) {
    base::Result<StartImageBatchRequest> got = DecodeStartImageBatchRequest(*base::Parse(json));
    ASSERT_FALSE(got.ok()) << json;
    EXPECT_EQ(got.error().Message(), message);
  }
}

}  // namespace
}  // namespace quorvanta::imagebatch
