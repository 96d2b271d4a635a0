/*
 * Checks JSON writing, parsing and typed reading, mostly against exact text. The writing tests
 * build a value with Writer and compare the text from Compact or Indented. The reading tests take
 * a value from Parse, wrap it with Reader::Of and read fields into locals that may hold a starting
 * value, so an untouched field shows. The last test walks a finished tree through TextWriter and
 * expects the same text as the tree functions give.
 */
#include "jsonio/jsonio.hpp"

#include <gtest/gtest.h>

namespace velarin::jsonio {
namespace {

TEST(JsonWrite, CompactEscapesMarkupAndEndsWithNewline) {
  Json v = Writer().Str("url", "https://a/?x=1&y=<2>").I64("n", 3).Val("l", Json::array()).Done();
  EXPECT_EQ(Compact(v), "{\"url\":\"https://a/?x=1\\u0026y=\\u003c2\\u003e\",\"n\":3,\"l\":[]}\n");
  EXPECT_EQ(Compact(Json(nullptr)), "null\n");
}

TEST(JsonWrite, IndentedFileForm) {
  Json v = Writer().Val("a", Json::array()).Val("b", Writer().Str("c", "d").Bool("e", true).Done()).Done();
  // Unlike Compact, this form ends without a newline, and an empty array stays on one line.
  EXPECT_EQ(Indented(v), "{\n  \"a\": [],\n  \"b\": {\n    \"c\": \"d\",\n    \"e\": true\n  }\n}");
}

TEST(JsonWrite, OmitEmptyAndFieldOrder) {
  // The extra true drops an empty value: y and x vanish, while z, w and a stay although they are
  // empty, false and zero. Keys keep insertion order, so z comes before a.
  Json v = Writer().Str("z", "").Str("y", "", true).Bool("x", false, true).Bool("w", false).I64("a", 0).Done();
  EXPECT_EQ(Compact(v), "{\"z\":\"\",\"w\":false,\"a\":0}\n");
}

TEST(JsonWrite, InvalidUtf8IsReplacedNotThrown) {
  EXPECT_EQ(Compact(Json("a\xff")), "\"a\xEF\xBF\xBD\"\n");
}

TEST(JsonParse, Cases) {
  // errOrDump is the expected dump when ok is true and the error message otherwise. Blank input
  // reports a different error from input cut off midway, and text after the first complete value
  // is ignored.
  struct Case {
    const char* in;
    bool ok;
    const char* errOrDump;
  } cases[] = {
      {"", false, "EOF"},
      {"  \n\t", false, "EOF"},
      {"{\"a\":", false, "unexpected EOF"},
      {"{\"a\":1} trailing garbage", true, "{\"a\":1}"},
      {"{\"a\":1}{\"b\":2}", true, "{\"a\":1}"},
      {"[1,2]", true, "[1,2]"},
      {"null", true, "null"},
  };
  for (const auto& c : cases) {
    auto r = Parse(c.in);
    ASSERT_EQ(r.has_value(), c.ok) << c.in;
    if (c.ok)
      EXPECT_EQ(r->dump(), c.errOrDump) << c.in;
    else
      EXPECT_EQ(r.error().message, c.errOrDump) << c.in;
  }
  EXPECT_FALSE(Parse("{bad}").has_value());
}

TEST(JsonRead, KeyMatchExactThenCaseInsensitive) {
  // The folded spelling comes first, so taking the first case-insensitive match would give
  // "folded" instead of "exact".
  auto v = Parse(R"({"ID":"folded","id":"exact","Name":"n","other":1})");
  ASSERT_TRUE(v);
  auto r = Reader::Of(*v, "T");
  ASSERT_TRUE(r);
  std::string id, name, absent = "keep";
  ASSERT_TRUE(r->Str("id", id));
  ASSERT_TRUE(r->Str("name", name));
  ASSERT_TRUE(r->Str("missing", absent));
  EXPECT_EQ(id, "exact");
  EXPECT_EQ(name, "n");
  EXPECT_EQ(absent, "keep");
}

TEST(JsonRead, TypesAreChecked) {
  auto v = Parse(R"({"s":1,"i":"x","f":1.5,"big":18446744073709551615,"b":"true","n":null,"ok":-7})");
  ASSERT_TRUE(v);
  auto r = Reader::Of(*v, "T");
  std::string s;
  int64_t i = 42;
  bool b = true;
  EXPECT_FALSE(r->Str("s", s));
  EXPECT_FALSE(r->I64("i", i));
  EXPECT_FALSE(r->I64("f", i));
  EXPECT_FALSE(r->I64("big", i));
  EXPECT_FALSE(r->Bool("b", b));
  // Reading null succeeds; i still being 42 also proves that the three failed reads above stored
  // nothing.
  EXPECT_TRUE(r->I64("n", i));
  EXPECT_EQ(i, 42);  // null leaves the field alone
  EXPECT_TRUE(r->I64("ok", i));
  EXPECT_EQ(i, -7);
  EXPECT_FALSE(Reader::Of(Json::array(), "T").has_value());
  EXPECT_TRUE(Reader::Of(Json(nullptr), "T").has_value());
}

}  // namespace
}  // namespace velarin::jsonio

namespace velarin::jsonio {
namespace {

// Recurses through the tree in its own key order. Remaining types fall to the int64_t branch, so a
// float would lose its fraction; test documents must hold only integers that fit.
void emit(TextWriter& w, const Json& v) {
  switch (v.type()) {
    case Json::value_t::object:
      w.BeginObject();
      for (auto it = v.begin(); it != v.end(); ++it) {
        w.Key(it.key());
        emit(w, it.value());
      }
      w.EndObject();
      break;
    case Json::value_t::array:
      w.BeginArray();
      for (const auto& x : v) emit(w, x);
      w.EndArray();
      break;
    case Json::value_t::string: w.String(v.get_ref<const std::string&>()); break;
    case Json::value_t::boolean: w.Bool(v.get<bool>()); break;
    case Json::value_t::null: w.Null(); break;
    default: w.Int(v.get<int64_t>());
  }
}

TEST(TextWriter, SameBytesAsTheTreeWriter) {
  Json doc = Writer()
                 .Val("empty", Json::array())
                 .Val("none", Json::object())
                 .Val("null", nullptr)
                 .Val("list", Json::array({Writer().Str("a", "x<y>&z\"\\\b\f\n\r\t\x01\x1f").I64("n", -5).Done(),
                                           Writer().Bool("t", true).Bool("f", false).Str("u", "节点 ✓").Done(),
                                           Json("bad\xff\xfeutf8"), Json(Json::array({Json::array()}))}))
                 .Str("key<&>", "")
                 .Done();
  for (int indent : {-1, 2}) {
    TextWriter w(indent);
    emit(w, doc);
    // TextWriter adds no final newline, so the compact case appends the one Compact writes.
    EXPECT_EQ(w.Text() + (indent < 0 ? "\n" : ""), indent < 0 ? Compact(doc) : Indented(doc));
  }
  // With a sink the pieces add up to the same text.
  std::string pieces;
  TextWriter big(2, [&](std::string_view s) { pieces += s; });
  Json arr = Json::array();
  for (int i = 0; i < 20000; ++i) arr.push_back(Writer().Str("id", "node-" + std::to_string(i)).I64("port", i).Done());
  emit(big, arr);
  big.Flush();
  EXPECT_EQ(pieces, Indented(arr));
}

}  // namespace
}  // namespace velarin::jsonio
