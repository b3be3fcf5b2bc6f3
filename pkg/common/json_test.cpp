/*
 * Checks JSON writing, field decoding and the nesting limit, mostly through tables of input and
 * expected result. Decoding tests parse real text first, because the parser's choice of signed,
 * unsigned or float storage decides which numbers a reader accepts. Error messages are compared in
 * full where callers would see them.
 */
#include "pkg/common/json.h"

#include <gtest/gtest.h>

namespace vorn {
namespace {

TEST(AppendJSONString, Escapes) {
  struct Case { std::string in; const char* want; };
  const Case cases[] = {
      {"plain", R"("plain")"},
      {"<a href=\"x\">&</a>", R"("\u003ca href=\"x\"\u003e\u0026\u003c/a\u003e")"},
      {"line\nbreak\ttab\\", R"("line\nbreak\ttab\\")"},
      {std::string("\x01", 1), R"("\u0001")"},
      {"\xE2\x80\xA8|\xE2\x80\xA9", R"("\u2028|\u2029")"},
      {"bad\xFFutf8", R"("bad\ufffdutf8")"},
      {"\xC3\xA9t\xC3\xA9", "\"\xC3\xA9t\xC3\xA9\""},
      {"\xED\xA0\x80", R"("\ufffd\ufffd\ufffd")"},  // a surrogate is invalid
  };
  for (const auto& c : cases) {
    std::string out;
    AppendJSONString(out, c.in);
    EXPECT_EQ(out, c.want);
  }
}

TEST(EncodeJSON, SortedCompactAndIndented) {
  // "b" is listed before "a" to show that Json sorts its members. The empty object under "c" stays
  // "{}" even when indented.
  Json v = {{"b", 1}, {"a", Json::array({1.5, true, nullptr})}, {"c", Json::object()}};
  EXPECT_EQ(EncodeJSON(v), R"({"a":[1.5,true,null],"b":1,"c":{}})");
  EXPECT_EQ(EncodeJSON(v, "  "),
            "{\n  \"a\": [\n    1.5,\n    true,\n    null\n  ],\n  \"b\": 1,\n  \"c\": {}\n}");
  EXPECT_EQ(EncodeJSON(Json(1e21)), "1e+21");
}

TEST(FieldDecoder, MatchesKeysAndRejectsWrongTypes) {
  struct Rec { std::string name; uint32_t id = 0; };
  // The readers capture r by pointer and the decoder is local to each call, so every decode writes
  // only into the record it was given.
  auto decode = [](std::string_view text, Rec* r) -> Status {
    auto j = ParseJSON(text);
    if (!j) return std::unexpected(j.error());
    FieldDecoder d;
    d.Field("name", [r](const OrderedJson& v) { return DecodeString(v, "name", &r->name); })
     .Field("id", [r](const OrderedJson& v) { return DecodeUint32(v, "id", &r->id); });
    return d.Decode(*j, "Rec");
  };
  Rec r;
  // Upper-case keys match by the fallback pass, and "other" is skipped without its array value
  // being examined.
  ASSERT_TRUE(decode(R"({"NAME":"x","ID":7,"other":[1]})", &r));
  EXPECT_EQ(r.name, "x");
  EXPECT_EQ(r.id, 7u);
  Rec n;
  ASSERT_TRUE(decode(R"({"name":null,"id":null})", &n));
  EXPECT_EQ(n.name, "");
  // 1.0 and 1e2 are whole numbers but are parsed as floats, so a uint32 field refuses them;
  // 4294967296 is one more than UINT32_MAX.
  for (const char* bad : {R"({"id":1.0})", R"({"id":1e2})", R"({"id":-1})",
                          R"({"id":4294967296})", R"({"id":"1"})", R"({"name":5})", "[]"}) {
    Rec b;
    EXPECT_FALSE(decode(bad, &b)) << bad;
  }
  auto st = decode(R"({"id":1.5})", &r);
  EXPECT_EQ(st.error().text(), "cannot unmarshal number 1.5 into field id of type uint32");
}

// DecodeText is ParseJSON then Decode: the parser's error as it is, else the
// decoder's; DecodeEach walks an array and names any other type plainly.
TEST(FieldDecoder, DecodesTextAndEachElement) {
  std::vector<std::string> names;
  FieldDecoder item;
  std::string name;
  item.Field("name", [&](const OrderedJson& v) { return DecodeString(v, "name", &name); });
  FieldDecoder d;
  d.Field("items", [&](const OrderedJson& v) {
    return DecodeEach(v, "items", "[]Item", [&](const OrderedJson& e) {
      // name is shared by all the elements, so it is reset before each one. The null element
      // decodes nothing and leaves "-"; without the reset it would repeat "a".
      name = "-";
      if (auto st = item.Decode(e, "Item"); !st) return st;
      names.push_back(name);
      return Ok();
    });
  });
  ASSERT_TRUE(d.DecodeText(R"({"Items":[{"name":"a"},null,{"name":"b"}]})", "List"));
  EXPECT_EQ(names, (std::vector<std::string>{"a", "-", "b"}));

  struct Case {
    const char* text;
    std::string error;
  } cases[] = {
      {R"({"items":5})", "cannot unmarshal number into field items of type []Item"},
      {R"({"items":{}})", "cannot unmarshal object into field items of type []Item"},
      {R"({"items":[{"name":"c"},"x"]})", "cannot unmarshal string into value of type Item"},
      {R"({"items":[{"name":1}]})", "cannot unmarshal number 1 into field name of type string"},
      {R"("x")", "cannot unmarshal string into value of type List"},
      {R"({"items":[})", ParseJSON(R"({"items":[})").error().text()},
      {"", ParseJSON("").error().text()},
  };
  // The two syntax-error cases take their expected text from ParseJSON itself, so the test does
  // not depend on the library's wording. names is cleared since elements before a failing one are
  // still appended.
  for (const auto& c : cases) {
    names.clear();
    auto st = d.DecodeText(c.text, "List");
    ASSERT_FALSE(st) << c.text;
    EXPECT_EQ(st.error().text(), c.error) << c.text;
  }
  // A null document succeeds without calling any reader.
  EXPECT_TRUE(d.DecodeText("null", "List"));
}

}  // namespace
TEST(CheckJSONDepth, CountsNestingOutsideStrings) {
  struct Case { std::string text; size_t max; bool ok; };
  const Case cases[] = {
      {"[[1]]", 2, true},
      {"[[1]]", 1, false},
      {R"({"a":{"b":[]}})", 3, true},
      {R"({"a":{"b":[]}})", 2, false},
      {R"(["[[[[", "\"[[[["])", 1, true},  // brackets inside strings, escaped quote
      {"[][][][]", 1, true},                  // siblings do not add up
      {"]]]][", 1, true},                     // stray closers do not go below zero
  };
  for (const auto& c : cases)
    EXPECT_EQ(CheckJSONDepth(c.text, c.max).has_value(), c.ok) << c.text;
  // This is 1001 open brackets, one over the default limit; dropping one leaves exactly 1000,
  // which passes. The text is never closed, showing that only depth is checked, not validity.
  std::string deep(kMaxJSONDepth + 1, '[');
  auto st = CheckJSONDepth(deep);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(), "exceeded max depth");
  EXPECT_TRUE(CheckJSONDepth(deep.substr(1)));
}

}  // namespace vorn
