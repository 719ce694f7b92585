// JSON on top of nlohmann-json, with the rules the program's documents need: strict decoding
// (unknown keys are errors, keys matched regardless of letter case, nothing after the root
// value), and a writer with the documents' number form, HTML-safe escapes and indentation.
#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/result.h"

namespace quorvanta::base {

// Objects keep the order of their keys.
using Json = nlohmann::ordered_json;

// The kind of the error Parse returns when the text holds more than one value.
inline constexpr ErrorKind kJSONExtraData{"json extra data"};

// Parses exactly one JSON value. White space may follow it; anything else fails with
// "extra data follows the root object" (kind kJSONExtraData). The first value's own errors
// take precedence. Invalid UTF-8 never throws: it is read as U+FFFD.
Result<Json> Parse(std::string_view text);

// Parses the first JSON value of text and sets *end to the offset just after it.
Result<Json> ParseFirst(std::string_view text, size_t* end);

struct WriteOptions {
  // Spaces per indentation level; 0 writes everything on one line without spaces.
  int indent = 0;
  // Writes <, > and & as \u003c, \u003e and \u0026 (and U+2028, U+2029 escaped).
  bool escape_html = true;
};

// Writes a value: whole numbers without a decimal point, floating-point numbers in their
// shortest form (7, 1.15, 1e-7), invalid UTF-8 in texts replaced by U+FFFD.
std::string Write(const Json& value, const WriteOptions& options = {});

// The name of a JSON value's type as messages show it: "string", "number", "bool", "array",
// "object", "null".
std::string_view TypeName(const Json& value);

// Strict decoding of one object. Every key of the input must match one field (exact match
// first, else regardless of letter case); the first key that matches none fails with
// "json: unknown field %q". Fields are decoded in the order of the input's keys. A non-object
// (other than null, which decodes nothing) fails with the field type error.
struct Field {
  std::string_view name;
  std::function<Status(const Json&)> decode;
};
Status DecodeObject(const Json& value, std::string_view path, const std::vector<Field>& fields);

// Field decoders. Each leaves *out unchanged for JSON null, and fails with
// "json: cannot decode <type> into <path> of type <kind>" for a value of another type.
Status DecodeString(const Json& value, std::string_view path, std::string* out);
Status DecodeInt(const Json& value, std::string_view path, int64_t* out);
Status DecodeInt(const Json& value, std::string_view path, int* out);
Status DecodeDouble(const Json& value, std::string_view path, double* out);
Status DecodeBool(const Json& value, std::string_view path, bool* out);
// A list of texts; null empties it.
Status DecodeStringList(const Json& value, std::string_view path, std::vector<std::string>* out);

// The error of a value of the wrong type.
Error TypeError(const Json& value, std::string_view path, std::string_view kind);

}  // namespace quorvanta::base
