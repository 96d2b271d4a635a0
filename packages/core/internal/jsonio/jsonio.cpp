/*
 * Turns values into JSON text and back. Compact and Indented dump a tree and then escape markup
 * characters; Parse builds a tree, Reader copies typed fields out of it and Writer assembles an
 * object. TextWriter produces the same bytes without a tree, tracking its position in counts_ and
 * afterKey_, so its calls must follow document order, with a Key before each object member's value
 * and an End for each Begin. With a sink, a last Flush is needed to hand over the tail.
 */
#include "jsonio/jsonio.hpp"

#include <limits>
#include <sstream>

namespace velarin::jsonio {
namespace {

// Works on bytes: in UTF-8 these three characters never occur inside a longer sequence. For
// example, a<b grows from 3 to 8 bytes.
std::string escapeMarkup(std::string s) {
  std::string out;
  out.reserve(s.size() + s.size() / 16);
  for (char c : s) {
    switch (c) {
      case '<': out += "\\u003c"; break;
      case '>': out += "\\u003e"; break;
      case '&': out += "\\u0026"; break;
      default: out += c;
    }
  }
  return out;
}

// Folds ASCII letters only; other bytes, such as those of accented letters, must be identical.
bool equalFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    unsigned char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x += 32;
    if (y >= 'A' && y <= 'Z') y += 32;
    if (x != y) return false;
  }
  return true;
}

}  // namespace

std::string Compact(const Json& v) {
  // '<', '>' and '&' never occur outside strings in JSON text, so escaping the dump is exact.
  auto s = escapeMarkup(v.dump(-1, ' ', false, Json::error_handler_t::replace));
  s += '\n';
  return s;
}

// As in Compact, the replace handler puts U+FFFD for broken UTF-8, where the default handler would
// throw.
std::string Indented(const Json& v) {
  return escapeMarkup(v.dump(2, ' ', false, Json::error_handler_t::replace));
}

Result<Json> Parse(std::string_view text) {
  size_t i = 0;
  while (i < text.size() && (text[i] == ' ' || text[i] == '\t' || text[i] == '\n' || text[i] == '\r')) ++i;
  // Blank text gives "EOF", while a value that is cut off gives "unexpected EOF" below, so callers
  // can tell the two apart.
  if (i == text.size()) return fail("EOF");
  // operator>> reads exactly one value and leaves the rest of the stream alone.
  std::istringstream in{std::string(text.substr(i))};
  Json v;
  try {
    in >> v;
  } catch (const Json::parse_error& e) {
    std::string msg = e.what();
    if (msg.find("unexpected end of input") != std::string::npos) return fail("unexpected EOF");
    // Drops the library's bracketed exception name and number from the front of the message.
    if (auto p = msg.find("] "); p != std::string::npos) msg = msg.substr(p + 2);
    return fail(msg);
  } catch (const std::exception& e) {
    // Reached by errors other than syntax, such as a number too large for a double (1e999).
    return fail(e.what());
  }
  return v;
}

std::string typeName(const Json& v) {
  switch (v.type()) {
    case Json::value_t::object: return "object";
    case Json::value_t::array: return "array";
    case Json::value_t::string: return "string";
    case Json::value_t::boolean: return "bool";
    case Json::value_t::null: return "null";
    default:
      // Signed, unsigned and floating values are separate kinds in the library but all count as
      // "number".
      if (v.is_number()) return "number";
      return "value";
  }
}

// Numbers are quoted in the message: 1.5 for an integer field port gives "json: cannot unmarshal
// number 1.5 into field port of type int64".
Error typeError(const Json& v, std::string_view field, std::string_view want) {
  std::string msg = "json: cannot unmarshal " + typeName(v);
  if (v.is_number()) msg += " " + v.dump();
  msg += " into field ";
  msg += field;
  msg += " of type ";
  msg += want;
  return Error(std::move(msg));
}

// The Reader keeps a pointer to v, so v must outlive it.
Result<Reader> Reader::Of(const Json& v, std::string_view what) {
  if (v.is_null()) return Reader(nullptr);
  if (!v.is_object()) {
    std::string msg = "json: cannot unmarshal " + typeName(v) + " into value of type ";
    msg += what;
    return fail(std::move(msg));
  }
  return Reader(&v);
}

// An exact match wins wherever it stands, otherwise the first match without regard to case. With
// Port, PORT and port present, "port" finds the third; without that one, Port.
const Json* Reader::Find(std::string_view key) const {
  if (obj_ == nullptr) return nullptr;
  const Json* folded = nullptr;
  for (auto it = obj_->begin(); it != obj_->end(); ++it) {
    if (it.key() == key) return &it.value();
    if (folded == nullptr && equalFold(it.key(), key)) folded = &it.value();
  }
  return folded;
}

Result<void> Reader::Str(std::string_view key, std::string& out) const {
  const Json* v = Find(key);
  if (v == nullptr || v->is_null()) return {};
  if (!v->is_string()) return fail(typeError(*v, key, "string"));
  out = v->get_ref<const std::string&>();
  return {};
}

Result<void> Reader::I64(std::string_view key, int64_t& out) const {
  const Json* v = Find(key);
  if (v == nullptr || v->is_null()) return {};
  // A number written with a fraction or exponent is refused, even 1.0.
  if (v->is_number_integer()) {
    // The parser stores non-negative integers as unsigned. Without this check 9223372036854775808,
    // one above the limit, would turn negative in the conversion.
    if (v->is_number_unsigned() &&
        v->get<uint64_t>() > static_cast<uint64_t>(std::numeric_limits<int64_t>::max()))
      return fail(typeError(*v, key, "int64"));
    out = v->get<int64_t>();
    return {};
  }
  return fail(typeError(*v, key, "int64"));
}

Result<void> Reader::Bool(std::string_view key, bool& out) const {
  const Json* v = Find(key);
  if (v == nullptr || v->is_null()) return {};
  if (!v->is_boolean()) return fail(typeError(*v, key, "bool"));
  out = v->get<bool>();
  return {};
}

Writer& Writer::Str(std::string_view key, const std::string& v, bool omitEmpty) {
  // Setting a key again replaces its value but keeps its first position.
  if (!(omitEmpty && v.empty())) obj_[std::string(key)] = v;
  return *this;
}

Writer& Writer::I64(std::string_view key, int64_t v) {
  obj_[std::string(key)] = v;
  return *this;
}

Writer& Writer::Bool(std::string_view key, bool v, bool omitEmpty) {
  if (!(omitEmpty && !v)) obj_[std::string(key)] = v;
  return *this;
}

Writer& Writer::Val(std::string_view key, Json v) {
  obj_[std::string(key)] = std::move(v);
  return *this;
}

// ---- TextWriter ----

namespace {

bool validUTF8(std::string_view s) {
  size_t i = 0;
  while (i < s.size()) {
    auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      ++i;
      continue;
    }
    size_t n;
    // Bounds for the first continuation byte. They are narrowed to shut out overlong forms (after
    // E0 and F0), surrogates (after ED) and code points above U+10FFFF (after F4).
    unsigned char lo = 0x80, hi = 0xBF;
    if (c >= 0xC2 && c <= 0xDF) n = 1;
    else if (c == 0xE0) n = 2, lo = 0xA0;
    else if (c == 0xED) n = 2, hi = 0x9F;
    else if (c >= 0xE1 && c <= 0xEF) n = 2;
    else if (c == 0xF0) n = 3, lo = 0x90;
    else if (c == 0xF4) n = 3, hi = 0x8F;
    else if (c >= 0xF1 && c <= 0xF3) n = 3;
    else return false;
    // The sequence's last byte is at i + n, so a lone C3 at the end (n = 1) fails here before
    // anything is read past the text.
    if (i + n >= s.size()) return false;
    for (size_t k = 1; k <= n; ++k) {
      auto d = static_cast<unsigned char>(s[i + k]);
      if (d < (k == 1 ? lo : 0x80) || d > (k == 1 ? hi : 0xBF)) return false;
    }
    i += n + 1;
  }
  return true;
}

constexpr size_t kFlushAt = 256 * 1024;

}  // namespace

TextWriter::TextWriter(int indent, Sink sink) : indent_(indent), sink_(std::move(sink)) {}

// Callers must check that indent_ is not negative, or the cast would ask for a huge run of spaces.
void TextWriter::newline(size_t depth) {
  out_ += '\n';
  out_.append(depth * static_cast<size_t>(indent_), ' ');
}

void TextWriter::beforeValue() {
  // The Key call has already written the separator and counted the pair, so its value adds
  // neither.
  if (afterKey_) {
    afterKey_ = false;
    return;
  }
  if (counts_.empty()) return;
  // In {"a":1,"b":2} the first key finds 0 and writes no comma; the second finds 1 and does.
  if (counts_.back()++ > 0) out_ += ',';
  if (indent_ >= 0) newline(counts_.size());
}

// Called only when a container closes, so a long run of plain values can make a piece larger than
// kFlushAt.
void TextWriter::maybeFlush() {
  if (sink_ && out_.size() >= kFlushAt) Flush();
}

// The sink gets a view of out_, valid only during the call because the buffer is cleared right
// after. Without a sink nothing happens and Text() keeps the whole document.
void TextWriter::Flush() {
  if (sink_ && !out_.empty()) {
    sink_(out_);
    out_.clear();
  }
}

TextWriter& TextWriter::BeginObject() {
  beforeValue();
  out_ += '{';
  counts_.push_back(0);
  return *this;
}

TextWriter& TextWriter::EndObject() {
  size_t n = counts_.back();
  counts_.pop_back();
  // After the pop, the size is the depth of the closing brace itself. An empty object stays {} on
  // one line.
  if (n > 0 && indent_ >= 0) newline(counts_.size());
  out_ += '}';
  maybeFlush();
  return *this;
}

TextWriter& TextWriter::BeginArray() {
  beforeValue();
  out_ += '[';
  counts_.push_back(0);
  return *this;
}

TextWriter& TextWriter::EndArray() {
  size_t n = counts_.back();
  counts_.pop_back();
  if (n > 0 && indent_ >= 0) newline(counts_.size());
  out_ += ']';
  maybeFlush();
  return *this;
}

TextWriter& TextWriter::Key(std::string_view key) {
  beforeValue();
  writeString(key);
  out_ += indent_ >= 0 ? ": " : ":";
  afterKey_ = true;
  return *this;
}

TextWriter& TextWriter::String(std::string_view s) {
  beforeValue();
  writeString(s);
  return *this;
}

void TextWriter::writeString(std::string_view s) {
  // Broken text takes the tree's path, so that both writers replace the same bytes in the same
  // way.
  if (!validUTF8(s)) {
    // Rare: the tree writer's replacement rules for broken UTF-8.
    out_ += escapeMarkup(Json(std::string(s)).dump(-1, ' ', false, Json::error_handler_t::replace));
    return;
  }
  static constexpr char kHex[] = "0123456789abcdef";
  out_ += '"';
  for (char ch : s) {
    auto c = static_cast<unsigned char>(ch);
    switch (c) {
      case '"': out_ += "\\\""; break;
      case '\\': out_ += "\\\\"; break;
      case '\b': out_ += "\\b"; break;
      case '\f': out_ += "\\f"; break;
      case '\n': out_ += "\\n"; break;
      case '\r': out_ += "\\r"; break;
      case '\t': out_ += "\\t"; break;
      case '<': out_ += "\\u003c"; break;
      case '>': out_ += "\\u003e"; break;
      case '&': out_ += "\\u0026"; break;
      default:
        if (c < 0x20) {
          out_ += "\\u00";
          out_ += kHex[c >> 4];
          out_ += kHex[c & 15];
        } else {
          out_ += ch;
        }
    }
  }
  out_ += '"';
}

TextWriter& TextWriter::Int(int64_t v) {
  beforeValue();
  out_ += std::to_string(v);
  return *this;
}

TextWriter& TextWriter::Bool(bool v) {
  beforeValue();
  out_ += v ? "true" : "false";
  return *this;
}

TextWriter& TextWriter::Null() {
  beforeValue();
  out_ += "null";
  return *this;
}

TextWriter& TextWriter::Str(std::string_view key, std::string_view v, bool omitEmpty) {
  // Has to come before Key, which would already have written a comma and counted a member.
  if (omitEmpty && v.empty()) return *this;
  return Key(key).String(v);
}

TextWriter& TextWriter::Flag(std::string_view key, bool v, bool omitEmpty) {
  if (omitEmpty && !v) return *this;
  return Key(key).Bool(v);
}

}  // namespace velarin::jsonio
