#pragma once
// The daemon's JSON rules, shared by config.json and the control API:
//  - writing keeps keys in insertion (field) order; <, > and & inside strings are written as
//    \u003c, \u003e and \u0026; replies are compact plus a newline, the file is indented by two;
//  - reading takes the first JSON value of the text and ignores what follows; an empty text is
//    "EOF"; object keys match exactly or else without regard to letter case; unknown keys are
//    ignored, absent or null keys leave the field alone, a value of the wrong type is an error.

#include <cstdint>
#include <functional>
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

// Writes JSON text straight into a string, byte for byte as Compact (indent < 0, without the
// final newline) or Indented (indent 2) would write the same value as a tree: for large
// documents, which a tree would need several times the memory of. With a sink, the text is
// handed over in pieces of about 256 KiB as it grows (Flush hands over the rest).
class TextWriter {
 public:
  using Sink = std::function<void(std::string_view)>;
  explicit TextWriter(int indent = -1, Sink sink = nullptr);

  TextWriter& BeginObject();
  TextWriter& EndObject();
  TextWriter& BeginArray();
  TextWriter& EndArray();
  TextWriter& Key(std::string_view key);
  TextWriter& String(std::string_view s);
  TextWriter& Int(int64_t v);
  TextWriter& Bool(bool v);
  TextWriter& Null();

  // Key and value in one call, skipped when omitEmpty and the value is empty or false.
  TextWriter& Str(std::string_view key, std::string_view v, bool omitEmpty = false);
  TextWriter& I64(std::string_view key, int64_t v) { return Key(key).Int(v); }
  TextWriter& Flag(std::string_view key, bool v, bool omitEmpty = false);

  std::string& Text() { return out_; }
  void Flush();

 private:
  void beforeValue();
  void writeString(std::string_view s);
  void newline(size_t depth);
  void maybeFlush();

  int indent_;
  Sink sink_;
  std::string out_;
  std::vector<size_t> counts_;  // values written so far in each open container
  bool afterKey_ = false;
};

std::string typeName(const Json& v);  // "string", "number", "object", ... as a JSON reader says
Error typeError(const Json& v, std::string_view field, std::string_view want);

}  // namespace velarin::jsonio
