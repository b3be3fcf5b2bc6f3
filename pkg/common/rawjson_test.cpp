/*
 * Pins the behaviour of the raw JSON functions against literal texts, comparing results byte for
 * byte so that any rewriting of a number or string shows. Validation comes first, then navigation,
 * whose spans point back into the text under test, then the two ways of writing text out again,
 * and last the incremental search for a value's end. Where output is produced, several tests pass
 * it through Validate again, since escaping must leave valid JSON behind.
 */
#include "pkg/common/rawjson.h"

#include <gtest/gtest.h>

#include "pkg/common/json.h"

namespace vorn::rawjson {
namespace {

TEST(RawJSONValidate, AcceptsWhatTheGrammarAllows) {
  for (std::string_view text :
       {"0", "-0", "1e400", "-1E-400", "12345678901234567890", "18446744073709551615",
        "9007199254740993", "123456789012345678901234567890.5e+3", "\"\"", " \"a\\u00e9\\n\" ",
        "[]", "{}", "[1,[2,{\"a\":[]}]]", "{\"a\" : 1 , \"b\":[true,false,null]}", "\n\t null \r\n"}) {
    EXPECT_TRUE(Validate(text)) << text;
  }
}

// Columns start at 1 and count bytes. Text that stops too early is reported one past its last
// byte: "1." has two bytes, so the error is at column 3. A misspelt literal is reported at its
// first letter, not where it goes wrong, hence column 8 for the 't' of "tru".
TEST(RawJSONValidate, RefusesWithThePlace) {
  struct Case {
    std::string_view text, error;
  } cases[] = {
      {"", "unexpected end of JSON input at line 1 column 1"},
      {"01", "invalid character '1' after top-level value at line 1 column 2"},
      {"[1,]", "invalid character ']' looking for beginning of value at line 1 column 4"},
      {"{\"a\" 1}", "invalid character '1' after object key at line 1 column 6"},
      {"{\n  \"a\": tru}", "invalid character 't' in literal true at line 2 column 8"},
      {"[1 2]", "invalid character '2' after array element at line 1 column 4"},
      {"\"a\tb\"", "invalid character '\\x09' in string literal at line 1 column 3"},
      {"\"\\x\"", "invalid character 'x' in string escape code at line 1 column 3"},
      {"1.", "unexpected end of JSON input at line 1 column 3"},
      {"-", "unexpected end of JSON input at line 1 column 2"},
      {"{\"a\":1", "unexpected end of JSON input at line 1 column 7"},
      {"+1", "invalid character '+' looking for beginning of value at line 1 column 1"},
      {"{1:2}", "invalid character '1' looking for beginning of object key string at line 1 column 2"},
      {"1 2", "invalid character '2' after top-level value at line 1 column 3"},
  };
  for (const auto& c : cases) {
    auto st = Validate(c.text);
    ASSERT_FALSE(st) << c.text;
    EXPECT_EQ(st.error().text(), c.error) << c.text;
    // The tree parser must refuse the same texts, so that the two ways of reading JSON agree on
    // what is an error.
    EXPECT_FALSE(Json::accept(c.text)) << c.text;
  }
}

// A million nested arrays would exhaust the stack of a validator that calls itself once per level.
// Under the default bound the 1001st bracket is the one refused; with a bound above the real
// nesting the whole text passes.
TEST(RawJSONValidate, DepthBoundWithoutRecursion) {
  std::string deep(1000000, '[');
  deep += std::string(1000000, ']');
  EXPECT_EQ(Validate(deep).error().text(), "exceeded max depth at line 1 column 1001");
  EXPECT_TRUE(Validate(deep, 2000000));
}

TEST(RawJSONNavigate, MembersElementsAndStringsKeepTheText) {
  std::string_view obj = R"( {"id" : 18446744073709551615, "a\u0062": [1e400, -0 ,"x"], "s":"<\"\u00e9\ud83d\ude00>", "id":2} )";
  ASSERT_TRUE(Validate(obj));
  auto members = Members(obj);
  ASSERT_EQ(members.size(), 4u);
  EXPECT_EQ(members[0].key, "id");
  EXPECT_EQ(members[0].value, "18446744073709551615");
  EXPECT_EQ(members[1].key, "ab");
  // The blank before the comma survives: a member's value is trimmed at its ends but not inside.
  EXPECT_EQ(members[1].value, R"([1e400, -0 ,"x"])");
  auto elements = Elements(members[1].value);
  ASSERT_EQ(elements.size(), 3u);
  EXPECT_EQ(elements[0], "1e400");
  EXPECT_EQ(elements[1], "-0");
  EXPECT_EQ(elements[2], "\"x\"");
  EXPECT_EQ(StringValue(members[2].value), "<\"\xc3\xa9\xf0\x9f\x98\x80>");
  EXPECT_EQ(Find(obj, "id"), "18446744073709551615");  // the first of two
  EXPECT_EQ(Find(obj, "ab"), R"([1e400, -0 ,"x"])");
  EXPECT_EQ(Find(obj, "nope"), std::nullopt);
  EXPECT_EQ(KindOf(members[0].value), Kind::kNumber);
  EXPECT_EQ(KindOf(obj), Kind::kObject);
  EXPECT_TRUE(Elements("[]").empty());
  EXPECT_TRUE(Members("{ }").empty());
}

TEST(RawJSONAppendSafe, EscapesOnlyWhatPagesMustNotSee) {
  std::string out;
  // Holds U+2028 as raw bytes, a stray 0xff, and a valid two-byte é. The first two are replaced by
  // escapes, while é passes through untouched.
  AppendSafe(out, "{\"a\":\"<b>&\xe2\x80\xa8\xff\xc3\xa9\",\"n\":12345678901234567890}");
  EXPECT_EQ(out, R"({"a":"\u003cb\u003e\u0026\u2028\ufffdé","n":12345678901234567890})");
  EXPECT_TRUE(Validate(out));
}

TEST(RawJSONIndent, LaysOutWithoutChangingValues) {
  std::string_view v = R"( {"b" : [1e400, -0,{}, []], "a":{"x":"<y>"}, "n":18446744073709551615} )";
  EXPECT_EQ(Indent(v, "  "), "{\n  \"b\": [\n    1e400,\n    -0,\n    {},\n    []\n  ],\n  \"a\": {\n    \"x\": \"\\u003cy\\u003e\"\n  },\n  \"n\": 18446744073709551615\n}");
  // An empty indent also drops the blanks of the input, giving the compact form on one line.
  EXPECT_EQ(Indent(v, ""), R"({"b":[1e400,-0,{},[]],"a":{"x":"\u003cy\u003e"},"n":18446744073709551615})");
  EXPECT_EQ(Indent("5", "  "), "5");
}

// For a person's eyes (a textarea escapes on its own): the characters the
// safe form escapes stand as themselves, however the value spelled them;
// other escapes, and a backslash before "u003c", are kept.
TEST(RawJSONIndent, ReadableTextShowsTheCharacters) {
  struct Case {
    std::string_view in, out;
  };
  const Case cases[] = {
      {R"({"q":"a<b"})", "{\n  \"q\": \"a<b\"\n}"},
      {R"({"q":"\u003cb\u003E \u0026 \u0027"})", "{\n  \"q\": \"<b> & '\"\n}"},
      {R"(["\\u003c", "\"\n\u00e9\u2028"])", "[\n  \"\\\\u003c\",\n  \"\\\"\\n\\u00e9\\u2028\"\n]"},
      {R"({"\u003ckey":1})", "{\n  \"<key\": 1\n}"},
  };
  for (const auto& c : cases) {
    std::string out = Indent(c.in, "  ", Text::kReadable);
    EXPECT_EQ(out, c.out) << c.in;
    EXPECT_TRUE(Validate(out)) << out;
  }
}

// The end counts from the start of the stream, across pieces and including leading blanks. In the
// first case the pieces hold 5 and 6 bytes and the closing brace is the first byte of the third,
// so the end is 12; the brackets inside the string must not count as nesting, nor the escaped
// quote as its end.
TEST(RawJSONValueEnd, FindsTheEndOfOneValueInPieces) {
  struct Case {
    std::vector<std::string_view> pieces;
    bool done;
    size_t end;
  } cases[] = {
      {{"{\"a\":", "\"}\\\"]\"", "}\n{"}, true, 12},
      {{"  [1,[2]", "]  "}, true, 9},
      {{"\"a\\\"b\"x"}, true, 6},
      {{"123"}, false, 0},   // a number may go on
      {{"123", "\n"}, true, 3},
      {{"{\"a\":[1"}, false, 0},
  };
  for (const auto& c : cases) {
    // A ValueEnd carries its position and nesting from one Feed to the next, so each case needs a
    // fresh one.
    ValueEnd v;
    bool done = false;
    for (auto p : c.pieces) done = v.Feed(p);
    EXPECT_EQ(done, c.done) << c.pieces[0];
    if (done) {
      EXPECT_EQ(v.end(), c.end) << c.pieces[0];
    }
  }
  ValueEnd scalar;
  // Nothing follows the number yet, so Feed can't tell that it is complete; Finish settles it and
  // sets the end.
  EXPECT_FALSE(scalar.Feed("-0"));
  EXPECT_TRUE(scalar.Finish());
  EXPECT_EQ(scalar.end(), 2u);
  ValueEnd open;
  EXPECT_FALSE(open.Feed("[1"));
  EXPECT_FALSE(open.Finish());
}

}  // namespace
}  // namespace vorn::rawjson
