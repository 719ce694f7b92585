/*
 * Reads JSON text into values, writes values back as text and decodes them into typed fields with
 * errors that name the path. Reading first finds where a value ends by its brackets and strings,
 * repairs invalid UTF-8 in that slice and only then runs the parser; Parse adds the rule that
 * nothing but white space may follow. Writing walks the value recursively. Decoding goes through
 * DecodeObject, which matches each key to a field and calls that field's decode function, while
 * the scalar decoders check the type before they store.
 */
#include "base/json.h"

#include <unicode/uchar.h>

#include "base/format.h"

namespace quorvanta::base {
namespace {

bool IsJSONSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

size_t SkipSpace(std::string_view text, size_t pos) {
  while (pos < text.size() && IsJSONSpace(text[pos])) {
    ++pos;
  }
  return pos;
}

// The offset just after the JSON value that starts at `pos` (after white space), judged by its
// brackets and strings only; a value cut short ends at the end of the text.
size_t ValueEnd(std::string_view text, size_t pos) {
  pos = SkipSpace(text, pos);
  if (pos >= text.size()) {
    return pos;
  }
  const char first = text[pos];
  if (first == '{' || first == '[' || first == '"') {
    int depth = 0;
    bool in_string = false;
    for (size_t i = pos; i < text.size(); ++i) {
      const char c = text[i];
      if (in_string) {
        if (c == '\\') {
          // Skips the escaped character, so \" does not end the string.
          ++i;
        } else if (c == '"') {
          in_string = false;
          // At depth 0 the string is the whole value; deeper down it is only a part of one.
          if (depth == 0) {
            return i + 1;
          }
        }
        continue;
      }
      if (c == '"') {
        in_string = true;
      } else if (c == '{' || c == '[') {
        ++depth;
      } else if (c == '}' || c == ']') {
        --depth;
        // Either kind of closing bracket lowers the depth, as mismatches are left to the parser.
        // In {"a":"}"} x the brace inside the string is passed over and the end is 9.
        if (depth <= 0) {
          return i + 1;
        }
      }
    }
    return text.size();
  }
  size_t i = pos;
  while (i < text.size() && !IsJSONSpace(text[i]) && text[i] != ',' && text[i] != '{' &&
         text[i] != '[' && text[i] != '}' && text[i] != ']' && text[i] != '"' && text[i] != ':') {
    ++i;
  }
  // A stray character such as a comma still gives one byte, so the parser has something to report
  // and the end moves forward.
  return i == pos ? pos + 1 : i;
}

std::string ParseErrorText(const std::exception& e) {
  std::string what = e.what();
  // nlohmann prefixes its messages with "[json.exception.parse_error.101] ".
  if (!what.empty() && what.front() == '[') {
    size_t close = what.find("] ");
    if (close != std::string::npos) {
      what = what.substr(close + 2);
    }
  }
  return what;
}

// Copies valid characters beyond ASCII as they are and escapes only what JSON requires, plus a few
// characters when escape_html is set.
void WriteString(std::string& out, std::string_view s, bool escape_html) {
  out += '"';
  size_t i = 0;
  while (i < s.size()) {
    const auto b = static_cast<unsigned char>(s[i]);
    if (b < 0x80) {
      switch (b) {
        case '"':
          out += "\\\"";
          break;
        case '\\':
          out += "\\\\";
          break;
        case '\n':
          out += "\\n";
          break;
        case '\r':
          out += "\\r";
          break;
        case '\t':
          out += "\\t";
          break;
        case '\b':
          out += "\\b";
          break;
        case '\f':
          out += "\\f";
          break;
        default:
          if (b < 0x20 || (escape_html && (b == '<' || b == '>' || b == '&'))) {
            out += fmt::format("\\u{:04x}", b);
          } else {
            out += static_cast<char>(b);
          }
      }
      ++i;
      continue;
    }
    size_t size = 0;
    char32_t r = DecodeRune(s, i, &size);
    if (r == 0xFFFD && size == 1) {
      // An invalid byte is written as an escape, while a U+FFFD already in the text is copied
      // below.
      out += "\\ufffd";
    } else if (escape_html && (r == 0x2028 || r == 0x2029)) {
      // These two line separators are legal in JSON but ended a line in older JavaScript strings.
      out += fmt::format("\\u{:04x}", static_cast<uint32_t>(r));
    } else {
      out.append(s.substr(i, size));
    }
    i += size;
  }
  out += '"';
}

// Calls itself for each item with a level one deeper. An indent above 0 puts every item on its own
// line, at level times indent spaces; otherwise no white space is added.
void WriteValue(std::string& out, const Json& v, const WriteOptions& opt, int level) {
  auto newline = [&](int lvl) {
    out += '\n';
    out.append(static_cast<size_t>(lvl) * static_cast<size_t>(opt.indent), ' ');
  };
  switch (v.type()) {
    case Json::value_t::null:
    case Json::value_t::discarded:
      out += "null";
      break;
    case Json::value_t::boolean:
      out += v.get<bool>() ? "true" : "false";
      break;
    case Json::value_t::number_integer:
      out += std::to_string(v.get<int64_t>());
      break;
    case Json::value_t::number_unsigned:
      out += std::to_string(v.get<uint64_t>());
      break;
    case Json::value_t::number_float:
      out += FormatJSONNumber(v.get<double>());
      break;
    case Json::value_t::string:
      WriteString(out, v.get_ref<const std::string&>(), opt.escape_html);
      break;
    case Json::value_t::binary:
      // JSON has no binary form, so such a value is written as null.
      out += "null";
      break;
    case Json::value_t::array: {
      // Empty arrays, like empty objects below, stay on one line even when indenting.
      if (v.empty()) {
        out += "[]";
        break;
      }
      out += '[';
      bool first = true;
      for (const Json& item : v) {
        if (!first) {
          out += ',';
        }
        first = false;
        if (opt.indent > 0) {
          newline(level + 1);
        }
        WriteValue(out, item, opt, level + 1);
      }
      if (opt.indent > 0) {
        newline(level);
      }
      out += ']';
      break;
    }
    case Json::value_t::object: {
      if (v.empty()) {
        out += "{}";
        break;
      }
      out += '{';
      bool first = true;
      for (const auto& [key, item] : v.items()) {
        if (!first) {
          out += ',';
        }
        first = false;
        if (opt.indent > 0) {
          newline(level + 1);
        }
        WriteString(out, key, opt.escape_html);
        out += opt.indent > 0 ? ": " : ":";
        WriteValue(out, item, opt, level + 1);
      }
      if (opt.indent > 0) {
        newline(level);
      }
      out += '}';
      break;
    }
  }
}

// Simple case folding of ASCII and other letters, as names are compared.
std::u32string Fold(std::string_view s) {
  std::u32string out;
  size_t i = 0;
  while (i < s.size()) {
    size_t size = 0;
    char32_t r = DecodeRune(s, i, &size);
    // Folding goes further than lowering: the long s (U+017F) becomes a plain s, for example.
    out += static_cast<char32_t>(u_foldCase(static_cast<UChar32>(r), U_FOLD_CASE_DEFAULT));
    i += size;
  }
  return out;
}

}  // namespace

// Reads only the first value and reports through end where it stopped, so a caller can go on from
// there. The end is set on failure too.
Result<Json> ParseFirst(std::string_view text, size_t* end) {
  const size_t start = SkipSpace(text, 0);
  if (start >= text.size()) {
    *end = text.size();
    return Error("unexpected end of JSON input");
  }
  const size_t stop = ValueEnd(text, start);
  *end = stop;
  // Repair may lengthen the slice, so the end is measured in the original text beforehand.
  std::string valid = ToValidUTF8(text.substr(start, stop - start));
  // Parser exceptions stop here and become an Error.
  try {
    return Json::parse(valid);
  } catch (const std::exception& e) {
    return Error(ParseErrorText(e));
  }
}

Result<Json> Parse(std::string_view text) {
  size_t end = 0;
  Result<Json> first = ParseFirst(text, &end);
  if (!first.ok()) {
    return first;
  }
  // A fault in the first value is reported before this check: "1 2" is well formed up to the 1 and
  // fails only here, with its own kind.
  if (SkipSpace(text, end) != text.size()) {
    return Error::OfKind(kJSONExtraData, "extra data follows the root object");
  }
  return first;
}

std::string Write(const Json& value, const WriteOptions& options) {
  std::string out;
  WriteValue(out, value, options, 0);
  return out;
}

std::string_view TypeName(const Json& value) {
  switch (value.type()) {
    case Json::value_t::null:
      return "null";
    case Json::value_t::boolean:
      return "bool";
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned:
    case Json::value_t::number_float:
      return "number";
    case Json::value_t::string:
      return "string";
    case Json::value_t::array:
      return "array";
    case Json::value_t::object:
      return "object";
    default:
      return "value";
  }
}

Error TypeError(const Json& value, std::string_view path, std::string_view kind) {
  std::string shown(TypeName(value));
  // Numbers are shown with their value, as in "cannot decode number 1.5 into ... of type integer";
  // other values show only their type.
  if (value.is_number()) {
    shown = "number " + Write(value);
  }
  return Error::Format("json: cannot decode {} into {} of type {}", shown, path, kind);
}

// Null counts as absent and changes nothing. Otherwise every key must match a field, and the first
// failure ends the work, with fields decoded before it already stored.
Status DecodeObject(const Json& value, std::string_view path, const std::vector<Field>& fields) {
  if (value.is_null()) {
    return Ok();
  }
  if (!value.is_object()) {
    return TypeError(value, path, "object");
  }
  for (const auto& [key, item] : value.items()) {
    const Field* match = nullptr;
    for (const Field& f : fields) {
      if (f.name == key) {
        match = &f;
        break;
      }
    }
    // Folded names are tried only when no exact match exists, so a field spelled exactly like the
    // key wins wherever it stands in the list. Among folded matches the first one wins.
    if (match == nullptr) {
      const std::u32string folded = Fold(key);
      for (const Field& f : fields) {
        if (Fold(f.name) == folded) {
          match = &f;
          break;
        }
      }
    }
    if (match == nullptr) {
      return Error::Format("json: unknown field {}", Quote(key));
    }
    QV_RETURN_IF_ERROR(match->decode(item));
  }
  return Ok();
}

// Null leaves the target alone, so a default set beforehand survives.
Status DecodeString(const Json& value, std::string_view path, std::string* out) {
  if (value.is_null()) {
    return Ok();
  }
  if (!value.is_string()) {
    return TypeError(value, path, "string");
  }
  *out = value.get<std::string>();
  return Ok();
}

Status DecodeInt(const Json& value, std::string_view path, int64_t* out) {
  if (value.is_null()) {
    return Ok();
  }
  if (value.is_number_integer()) {
    *out = value.get<int64_t>();
    return Ok();
  }
  if (value.is_number_unsigned() && value.get<uint64_t>() <= uint64_t(INT64_MAX)) {
    *out = static_cast<int64_t>(value.get<uint64_t>());
    return Ok();
  }
  return TypeError(value, path, "integer");
}

Status DecodeInt(const Json& value, std::string_view path, int* out) {
  // Starts from the current value because null leaves wide unchanged, and the last step then
  // writes that same value back.
  int64_t wide = *out;
  QV_RETURN_IF_ERROR(DecodeInt(value, path, &wide));
  // 3000000000 fits the wide type but not this one, so it is refused here before the target is
  // touched.
  if (wide < INT32_MIN || wide > INT32_MAX) {
    return TypeError(value, path, "integer");
  }
  *out = static_cast<int>(wide);
  return Ok();
}

Status DecodeDouble(const Json& value, std::string_view path, double* out) {
  if (value.is_null()) {
    return Ok();
  }
  // Whole numbers are accepted too, so 7 is stored as 7.0.
  if (!value.is_number()) {
    return TypeError(value, path, "number");
  }
  *out = value.get<double>();
  return Ok();
}

// Accepts only true and false; numbers and strings such as "true" are refused.
Status DecodeBool(const Json& value, std::string_view path, bool* out) {
  if (value.is_null()) {
    return Ok();
  }
  if (!value.is_boolean()) {
    return TypeError(value, path, "bool");
  }
  *out = value.get<bool>();
  return Ok();
}

Status DecodeStringList(const Json& value, std::string_view path, std::vector<std::string>* out) {
  if (value.is_null()) {
    // Unlike the scalar decoders, null empties the list here instead of keeping its old content.
    out->clear();
    return Ok();
  }
  if (!value.is_array()) {
    return TypeError(value, path, "list of strings");
  }
  // Collected apart from the target, so a bad item leaves the old list whole.
  std::vector<std::string> items;
  items.reserve(value.size());
  for (const Json& item : value) {
    // A null item is refused as well; only null in place of the whole list is accepted.
    if (!item.is_string()) {
      return TypeError(item, path, "string");
    }
    items.push_back(item.get<std::string>());
  }
  *out = std::move(items);
  return Ok();
}

}  // namespace quorvanta::base
