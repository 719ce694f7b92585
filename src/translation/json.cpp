/*
 * Binds the JSON keys to the members of the two request records and leaves the checking and
 * filling to base::DecodeObject. Each key also carries a path such as TranslateRequest.text, so
 * that a decoding error can name the record and the field.
 */
#include "translation/json.h"

namespace quorvanta::translation {

namespace {

constexpr std::string_view kTranslateRequest = "TranslateRequest";
constexpr std::string_view kImageTranslateRequest = "ImageTranslateRequest";

// The lambda owns its copy of the path because the string built here is gone once the function
// returns. `out` stays a raw pointer, so the record must outlive the field.
base::Field TextField(std::string_view name, std::string_view record, std::string* out) {
  return {name, [path = std::string(record) + "." + std::string(name), out](const base::Json& v) {
            return base::DecodeString(v, path, out);
          }};
}

}  // namespace

base::Status Decode(const base::Json& value, TranslateRequest* out) {
  return base::DecodeObject(value, kTranslateRequest,
                            {TextField("text", kTranslateRequest, &out->Text),
                             TextField("source", kTranslateRequest, &out->Source),
                             TextField("target", kTranslateRequest, &out->Target)});
}

base::Status Decode(const base::Json& value, ImageTranslateRequest* out) {
  return base::DecodeObject(value, kImageTranslateRequest,
                            {TextField("dataBase64", kImageTranslateRequest, &out->DataBase64),
                             TextField("mediaType", kImageTranslateRequest, &out->MediaType),
                             TextField("source", kImageTranslateRequest, &out->Source),
                             TextField("target", kImageTranslateRequest, &out->Target)});
}

}  // namespace quorvanta::translation
