#include "pkg/openrpc/models/models.h"

#include <gtest/gtest.h>

namespace vorn::openrpc::models {
namespace {

OpenRPCSpec MustDecode(std::string_view text) {
  auto spec = DecodeOpenRPCSpec(text);
  EXPECT_TRUE(spec) << (spec ? "" : spec.error().text());
  return spec ? std::move(*spec) : OpenRPCSpec{};
}

// A document with one method whose first parameter has the given schema.
std::string WithSchema(std::string_view schema) {
  return std::string(R"({"methods":[{"name":"m","params":[{"name":"p","schema":)") +
         std::string(schema) + "}]}]}";
}

TEST(DecodeOpenRPCSpec, ReadsEveryField) {
  auto spec = MustDecode(R"({
    "openrpc": "1.2.6",
    "info": {"version": "1.0.0", "title": "Demo", "description": "d",
             "license": {"name": "MIT"}},
    "servers": [{"name": "local", "url": "http://127.0.0.1:1"}],
    "methods": [{
      "name": "add", "description": "Adds.",
      "params": [
        {"name": "a", "description": "first", "required": true,
         "schema": {"type": "object", "description": "pt",
                    "properties": {"x": {"type": "number"}},
                    "additionalProperties": {"type": "string"},
                    "items": {"type": "integer"}, "enum": ["u", "v"]}}],
      "result": {"name": "sum", "description": "s", "schema": {"type": "number"}},
      "examples": [{"name": "ex", "params": [{"name": "a", "value": 2}],
                    "result": {"name": "sum", "value": [1, "two", {"k": null}]}}],
      "errors": [{"code": -32000, "message": "boom", "data": "more"}]
    }]})");
  EXPECT_EQ(spec.OpenRPC, "1.2.6");
  EXPECT_EQ(spec.Info.Version, "1.0.0");
  EXPECT_EQ(spec.Info.Title, "Demo");
  EXPECT_EQ(spec.Info.Description, "d");
  ASSERT_TRUE(spec.Info.License);
  EXPECT_EQ(spec.Info.License->Name, "MIT");
  ASSERT_EQ(spec.Servers.size(), 1u);
  EXPECT_EQ(spec.Servers[0].URL, "http://127.0.0.1:1");
  ASSERT_EQ(spec.Methods.size(), 1u);
  const Method& m = spec.Methods[0];
  EXPECT_EQ(m.Name, "add");
  EXPECT_EQ(m.Description, "Adds.");
  ASSERT_EQ(m.Params.size(), 1u);
  const Parameter& p = m.Params[0];
  EXPECT_EQ(p.Name, "a");
  EXPECT_TRUE(p.Required);
  EXPECT_EQ(p.Schema.Type, "object");
  EXPECT_EQ(p.Schema.Description, "pt");
  ASSERT_EQ(p.Schema.Properties.count("x"), 1u);
  EXPECT_EQ(p.Schema.Properties.at("x").Type, "number");
  ASSERT_TRUE(p.Schema.AdditionalProperties);
  EXPECT_EQ(p.Schema.AdditionalProperties->Type, "string");
  ASSERT_TRUE(p.Schema.Items);
  EXPECT_EQ(p.Schema.Items->Type, "integer");
  EXPECT_EQ(p.Schema.Enum, (std::vector<std::string>{"u", "v"}));
  EXPECT_EQ(m.Result.Name, "sum");
  EXPECT_EQ(m.Result.Schema.Type, "number");
  ASSERT_EQ(m.Examples.size(), 1u);
  ASSERT_TRUE(m.Examples[0].Params);
  EXPECT_EQ(EncodeJSON(Json(*m.Examples[0].Params)), R"([{"name":"a","value":2}])");
  EXPECT_EQ(EncodeJSON(m.Examples[0].Result.Value), R"([1,"two",{"k":null}])");
  ASSERT_EQ(m.Errors.size(), 1u);
  EXPECT_EQ(m.Errors[0].Code, -32000);
  EXPECT_EQ(m.Errors[0].Message, "boom");
  EXPECT_EQ(m.Errors[0].Data, "more");
  EXPECT_TRUE(spec.Validate());
}

TEST(DecodeOpenRPCSpec, KeysMatchExactlyOrIgnoringCase) {
  auto spec = MustDecode(R"({"OpenRPC":"1.0","INFO":{"Title":"T"},
    "Methods":[{"NAME":"a","Params":[{"nAmE":"x","REQUIRED":true}]}]})");
  EXPECT_EQ(spec.OpenRPC, "1.0");
  EXPECT_EQ(spec.Info.Title, "T");
  ASSERT_EQ(spec.Methods.size(), 1u);
  EXPECT_EQ(spec.Methods[0].Name, "a");
  ASSERT_EQ(spec.Methods[0].Params.size(), 1u);
  EXPECT_TRUE(spec.Methods[0].Params[0].Required);
  // Two spellings of one member: the later one in the document wins.
  EXPECT_EQ(MustDecode(R"({"methods":[{"name":"a"}],"METHODS":[{"name":"b"}]})").Methods[0].Name, "b");
  EXPECT_EQ(MustDecode(R"({"METHODS":[{"name":"b"}],"methods":[{"name":"a"}]})").Methods[0].Name, "a");
}

TEST(DecodeOpenRPCSpec, IgnoresUnknownMembersAtAnyDepth) {
  auto spec = MustDecode(R"({"$schema":"x","components":{"schemas":{"A":{"type":["a"]}}},
    "x-extra":[1,2],
    "methods":[{"name":"m","paramStructure":"by-name","tags":[{"name":"t"}],
      "params":[{"name":"p","deprecated":true,
        "schema":{"$ref":"#/components/schemas/A","oneOf":[{"type":5}],"minimum":3,
                  "properties":{"q":{"pattern":"^a$","type":"string"}}}}],
      "result":{"name":"r","schema":{"anyOf":[]}}}]})");
  ASSERT_EQ(spec.Methods.size(), 1u);
  EXPECT_EQ(spec.Methods[0].Params[0].Schema.Type, "");
  EXPECT_EQ(spec.Methods[0].Params[0].Schema.Properties.at("q").Type, "string");
}

TEST(DecodeOpenRPCSpec, NullLeavesFieldsEmpty) {
  auto spec = MustDecode(R"({"openrpc":null,"info":null,"servers":null,
    "methods":[null,{"name":"m","description":null,"params":[{"name":"p","required":null,
      "schema":{"type":null,"items":null,"additionalProperties":null,"enum":[null,"a"],
                "properties":{"z":null}}}],
      "examples":[{"name":"e","params":null,"result":{"value":null}},
                  {"name":"f","params":[],"result":null}],
      "errors":[{"code":null,"data":null}]}]})");
  EXPECT_EQ(spec.OpenRPC, "");
  EXPECT_TRUE(spec.Servers.empty());
  ASSERT_EQ(spec.Methods.size(), 2u);
  EXPECT_EQ(spec.Methods[0].Name, "");  // a null element is an empty method
  const Method& m = spec.Methods[1];
  const SchemaObject& s = m.Params[0].Schema;
  EXPECT_FALSE(m.Params[0].Required);
  EXPECT_FALSE(s.Items);
  EXPECT_FALSE(s.AdditionalProperties);
  EXPECT_EQ(s.Enum, (std::vector<std::string>{"", "a"}));
  ASSERT_EQ(s.Properties.count("z"), 1u);
  EXPECT_EQ(s.Properties.at("z").Type, "");
  EXPECT_FALSE(m.Examples[0].Params);  // absent: null, unlike an empty list
  ASSERT_TRUE(m.Examples[1].Params);
  EXPECT_TRUE(m.Examples[1].Params->empty());
  EXPECT_TRUE(m.Examples[0].Result.Value.is_null());
  EXPECT_EQ(m.Errors[0].Code, 0);
  // A null document decodes to an empty one.
  EXPECT_TRUE(MustDecode("null").Methods.empty());
}

TEST(DecodeOpenRPCSpec, WrongTypeFailsTheWholeDocument) {
  struct Case { std::string doc; const char* want; };
  const Case cases[] = {
      {WithSchema(R"({"additionalProperties":true})"),
       "cannot unmarshal bool into field methods.params.schema.additionalProperties of type SchemaObject"},
      {WithSchema(R"({"type":["string","null"]})"),
       "cannot unmarshal array into field methods.params.schema.type of type string"},
      {WithSchema(R"({"enum":[1,2]})"),
       "cannot unmarshal number 1 into field methods.params.schema.enum of type string"},
      {WithSchema(R"({"items":[{"type":"string"}]})"),
       "cannot unmarshal array into field methods.params.schema.items of type SchemaObject"},
      {WithSchema(R"({"properties":[]})"),
       "cannot unmarshal array into field methods.params.schema.properties of type map[string]SchemaObject"},
      {WithSchema(R"({"properties":{"x":"string"}})"),
       "cannot unmarshal string into field methods.params.schema.properties of type SchemaObject"},
      {WithSchema(R"({"items":{"items":{"type":7}}})"),
       "cannot unmarshal number 7 into field methods.params.schema.items.items.type of type string"},
      {R"({"methods":[{"errors":[{"code":1.5}]}]})",
       "cannot unmarshal number 1.5 into field methods.errors.code of type int64"},
      {R"({"methods":[{"errors":[{"code":1e3}]}]})",
       "cannot unmarshal number 1000 into field methods.errors.code of type int64"},
      {R"({"methods":[{"errors":[{"code":9223372036854775808}]}]})",
       "cannot unmarshal number 9223372036854775808 into field methods.errors.code of type int64"},
      {R"({"methods":[{"errors":[{"code":1,"data":{"a":1}}]}]})",
       "cannot unmarshal object into field methods.errors.data of type string"},
      {R"({"methods":[{"params":[{"required":"yes"}]}]})",
       "cannot unmarshal string into field methods.params.required of type bool"},
      {R"({"methods":[{"examples":[{"params":["a"]}]}]})",
       "cannot unmarshal string into field methods.examples.params of type map[string]interface {}"},
      {R"({"methods":[{"examples":[{"params":{"a":1}}]}]})",
       "cannot unmarshal object into field methods.examples.params of type []map[string]interface {}"},
      {R"({"methods":{"name":"m"}})", "cannot unmarshal object into field methods of type []Method"},
      {R"({"methods":[5]})", "cannot unmarshal number 5 into field methods of type Method"},
      {R"({"info":"x"})", "cannot unmarshal string into field info of type InfoObject"},
      {R"({"info":{"license":"MIT"}})", "cannot unmarshal string into field info.license of type LicenseObject"},
      {R"({"openrpc":1})", "cannot unmarshal number 1 into field openrpc of type string"},
      {R"({"servers":[{"url":false}]})", "cannot unmarshal bool into field servers.url of type string"},
      {"[]", "cannot unmarshal array into value of type OpenRPCSpec"},
      {"\"text\"", "cannot unmarshal string into value of type OpenRPCSpec"},
  };
  for (const auto& c : cases) {
    auto spec = DecodeOpenRPCSpec(c.doc);
    ASSERT_FALSE(spec) << c.doc;
    EXPECT_EQ(spec.error().text(), c.want) << c.doc;
  }
}

TEST(DecodeOpenRPCSpec, MalformedJSONAndExcessiveDepthFail) {
  for (std::string bad : {"{", "", "{\"methods\":[]} x", "{'a':1}"}) {
    auto spec = DecodeOpenRPCSpec(bad);
    EXPECT_FALSE(spec) << bad;
  }
  // Deep nesting is refused before anything recurses over it...
  std::string deep = WithSchema(std::string(20000, '[') + std::string(20000, ']'));
  auto spec = DecodeOpenRPCSpec(deep);
  ASSERT_FALSE(spec);
  EXPECT_EQ(spec.error().text(), "exceeded max depth");
  // ...while a schema chain up to the limit decodes, copies and is written:
  // the document, methods, a method, params, a parameter and its schema are
  // six levels, each "items" one more.
  auto chain = [](int levels) {
    std::string out = "{\"type\":\"array\"";
    for (int i = 0; i < levels; i++) out += ",\"items\":{\"type\":\"array\"";
    return WithSchema(out + std::string(levels + 1, '}'));
  };
  const int levels = static_cast<int>(kMaxJSONDepth) - 6;
  auto over = DecodeOpenRPCSpec(chain(levels + 1));
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().text(), "exceeded max depth");
  auto ok = DecodeOpenRPCSpec(chain(levels));
  ASSERT_TRUE(ok) << ok.error().text();
  OpenRPCSpec copy = *ok;
  int depth = 0;
  for (const SchemaObject* s = &copy.Methods[0].Params[0].Schema; s->Items; s = s->Items.get())
    depth++;
  EXPECT_EQ(depth, levels);
  EXPECT_FALSE(EncodeJSON(ToJSON(copy)).empty());
  // A type error deep down still names its whole path.
  std::string bad = chain(3);
  bad.replace(bad.rfind("\"array\""), 7, "7");
  auto err = DecodeOpenRPCSpec(bad);
  ASSERT_FALSE(err);
  EXPECT_EQ(err.error().text(),
            "cannot unmarshal number 7 into field methods.params.schema.items.items.items.type of type string");
}

TEST(DecodeOpenRPCSpec, AnyValuesKeepNumbersAsDoubles) {
  auto spec = MustDecode(R"({"methods":[{"examples":[{
    "params":[{"big":9007199254740993,"n":[1,2.5,1e2],"s":"x","b":true,"z":null}],
    "result":{"value":{"k":12345678901234567890}}}]}]})");
  const Example& e = spec.Methods[0].Examples[0];
  const Json& p = (*e.Params)[0];
  EXPECT_TRUE(p["big"].is_number_float());
  EXPECT_EQ(p["big"].get<double>(), 9007199254740992.0);
  EXPECT_EQ(EncodeJSON(p), R"({"b":true,"big":9007199254740992,"n":[1,2.5,100],"s":"x","z":null})");
  EXPECT_EQ(EncodeJSON(e.Result.Value), R"({"k":12345678901234567000})");
  auto huge = DecodeOpenRPCSpec(R"({"methods":[{"examples":[{"result":{"value":1e400}}]}]})");
  EXPECT_FALSE(huge);
}

TEST(ToJSON, OmitsEmptyMembers) {
  auto spec = MustDecode(R"({"openrpc":"1.0","info":{"title":"T","version":"1"},
    "methods":[{"name":"m","params":[{"name":"p","schema":{"type":"string"}}],
                "result":{"name":"r","schema":{}}}]})");
  EXPECT_EQ(EncodeJSON(ToJSON(spec)),
            R"({"info":{"title":"T","version":"1"},"methods":[{"name":"m","params":[{"name":"p",)"
            R"("required":false,"schema":{"type":"string"}}],"result":{"name":"r","schema":{}}}],)"
            R"("openrpc":"1.0","servers":[]})");
  Example ex;
  ex.Name = "e";
  EXPECT_EQ(EncodeJSON(ToJSON(ex)), R"({"name":"e","params":null,"result":{"name":"","value":null}})");
  ErrorObject err{7, "no", ""};
  EXPECT_EQ(EncodeJSON(ToJSON(err)), R"({"code":7,"message":"no"})");
}

TEST(Boxed, CopiesDeeply) {
  SchemaObject a;
  a.Items.emplace().Type = "string";
  SchemaObject b = a;
  b.Items->Type = "number";
  EXPECT_EQ(a.Items->Type, "string");
  b = a;
  EXPECT_EQ(b.Items->Type, "string");
  EXPECT_NE(a.Items.get(), b.Items.get());
}

}  // namespace
}  // namespace vorn::openrpc::models
