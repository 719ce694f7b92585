/*
 * Converts the batch service's records to and from JSON: the start request is decoded, while the
 * job status and the selection are encoded. Decoding is lenient about missing, unknown and
 * differently cased keys but refuses wrong types; encoding writes fixed key names.
 */
#include <string_view>

#include "base/format.h"
#include "imagebatch/service.h"

namespace quorvanta::imagebatch {

base::Result<StartImageBatchRequest> DecodeStartImageBatchRequest(const base::Json& value) {
  StartImageBatchRequest request;
  // A null document counts as a request with nothing set, not as an error.
  if (value.is_null()) {
    return request;
  }
  if (!value.is_object()) {
    return base::TypeError(value, "StartImageBatchRequest", "object");
  }
  for (const auto& [key, item] : value.items()) {
    // Keys match whatever their ASCII case, so "SELECTIONID" fills SelectionID. A key that matches
    // no branch is skipped with its value unread, and the first value that fails to decode ends
    // the whole request.
    const std::string name = base::ToLowerASCII(key);
    if (name == "selectionid") {
      QV_RETURN_IF_ERROR(
          base::DecodeString(item, "StartImageBatchRequest.selectionId", &request.SelectionID));
    } else if (name == "source") {
      QV_RETURN_IF_ERROR(
          base::DecodeString(item, "StartImageBatchRequest.source", &request.Source));
    } else if (name == "target") {
      QV_RETURN_IF_ERROR(
          base::DecodeString(item, "StartImageBatchRequest.target", &request.Target));
    } else if (name == "debug") {
      QV_RETURN_IF_ERROR(base::DecodeBool(item, "StartImageBatchRequest.debug", &request.Debug));
    }
  }
  return request;
}

base::Json ToJson(const ImageBatchStatus& status) {
  base::Json j = base::Json::object();
  j["id"] = status.ID;
  j["state"] = status.State;
  j["total"] = status.Total;
  j["processed"] = status.Processed;
  j["translated"] = status.Translated;
  j["rendered"] = status.Rendered;
  j["partial"] = status.Partial;
  j["warnings"] = status.Warnings;
  j["noText"] = status.NoText;
  j["failed"] = status.Failed;
  // Counters are written even when zero, but these texts only when not empty, so a reader must
  // expect their keys to be absent. The pointers refer into the status and are used only within
  // this call.
  const std::pair<const char*, const std::string*> optional[] = {
      {"currentFile", &status.CurrentFile},
      {"currentStage", &status.CurrentStage},
      {"outputDirectory", &status.OutputDirectory},
      {"error", &status.Error},
  };
  for (const auto& [key, text] : optional) {
    if (!text->empty()) {
      j[key] = *text;
    }
  }
  return j;
}

base::Json ToJson(const BatchSelection& selection) {
  base::Json j = base::Json::object();
  j["id"] = selection.ID;
  j["kind"] = selection.Kind;
  j["displayName"] = selection.DisplayName;
  j["fileCount"] = selection.FileCount;
  return j;
}

}  // namespace quorvanta::imagebatch
