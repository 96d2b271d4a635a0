#pragma once
// The daemon's JSON rules, shared by config.json and the control API:
//  - writing keeps keys in insertion (field) order; <, > and & inside strings are written as
//    \u003c, \u003e and \u0026; replies are compact plus a newline, the file is indented by two;
//  - reading takes the first JSON value of the text and ignores what follows; an empty text is
//    "EOF"; object keys match exactly or else without regard to letter case; unknown keys are
//    ignored, absent or null keys leave the field alone, a value of the wrong type is an error.

#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "errors/errors.hpp"

namespace velarin::jsonio {

using Json = nlohmann::ordered_json;

std::string Compact(const Json& v);   // one line, newline at the end
std::string Indented(const Json& v);  // two-space indentation, no newline at the end

Result<Json> Parse(std::string_view text);

// Reads fields out of one JSON object. A null or absent value leaves the target unchanged.
class Reader {
 public:
  // Fails unless v is an object or null (null reads as an empty object).
  static Result<Reader> Of(const Json& v, std::string_view what);

  const Json* Find(std::string_view key) const;

  Result<void> Str(std::string_view key, std::string& out) const;
  Result<void> I64(std::string_view key, int64_t& out) const;
  Result<void> Bool(std::string_view key, bool& out) const;

 private:
  explicit Reader(const Json* obj) : obj_(obj) {}
  const Json* obj_;  // nullptr for null
};

// Builds one object in field order.
class Writer {
 public:
  Writer& Str(std::string_view key, const std::string& v, bool omitEmpty = false);
  Writer& I64(std::string_view key, int64_t v);
  Writer& Bool(std::string_view key, bool v, bool omitEmpty = false);
  Writer& Val(std::string_view key, Json v);
  Json Done() { return std::move(obj_); }

 private:
  Json obj_ = Json::object();
};

std::string typeName(const Json& v);  // "string", "number", "object", ... as a JSON reader says
Error typeError(const Json& v, std::string_view field, std::string_view want);

}  // namespace velarin::jsonio
