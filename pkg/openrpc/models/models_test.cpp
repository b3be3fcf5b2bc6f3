/*
 * Feeds OpenRPC documents as inline JSON text to DecodeOpenRPCSpec, or as files in a temporary
 * directory to Workspace::Decode, and checks the decoded tree, the exact error texts and the
 * readable output. The helpers decode a string, wrap a schema in a minimal one-method document and
 * reach that schema again, so a table row can hold little more than a schema and an expected
 * string. Values of free form, such as defaults, enums, extensions and example values, are
 * compared as compact JSON text and not as parsed numbers. A type error fails the decode, while a
 * reference that cannot be followed leaves the document loaded and is reported on the node through
 * its Ref state.
 */
#include "pkg/openrpc/models/models.h"

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "pkg/common/json.h"
#include "pkg/openrpc/models/describe.h"
#include "pkg/testing/process.h"

namespace vorn::openrpc::models {
namespace {

// Records a failure without stopping the test and then hands back an empty spec, so code after it
// still runs. That is why callers reach into the result with at(0) or check sizes with ASSERT
// first: on an empty spec, Methods.at(0) throws where Methods[0] would be undefined behaviour.
OpenRPCSpec MustDecode(std::string_view text) {
  auto spec = DecodeOpenRPCSpec(text);
  EXPECT_TRUE(spec) << (spec ? "" : spec.error().text());
  return spec ? std::move(*spec) : OpenRPCSpec{};
}

// A document with one method whose first parameter has the given schema,
// and the given components.
std::string WithSchema(std::string_view schema, std::string_view components = "{}") {
  // The schema is pasted in as raw text, so it may be true, false, an array or broken JSON as well
  // as an object. The closing run after it ends the parameter, the params list, the method and the
  // methods list, in that order, before components is added at the top level.
  return std::string(R"({"methods":[{"name":"m","params":[{"name":"p","schema":)") +
         std::string(schema) + "}]}],\"components\":" + std::string(components) + "}";
}

// The reference points into the given spec, so the spec must be a named variable that outlives it.
// Schema is dereferenced without a check, so the first parameter must have one; at(0) throws if
// the method or the parameter is absent.
const SchemaObject& FirstSchema(const OpenRPCSpec& spec) { return *spec.Methods.at(0).Params.at(0).Schema; }

TEST(DecodeOpenRPCSpec, ReadsEveryField) {
  auto spec = MustDecode(R"({
    "openrpc": "1.2.6", "x-origin": {"by": "hand"},
    "info": {"version": "1.0.0", "title": "Demo", "description": "d", "termsOfService": "t",
             "contact": {"name": "c", "email": "e@x", "url": "u"},
             "license": {"name": "MIT", "url": "l"}, "x-logo": "logo.png"},
    "servers": [{"name": "local", "url": "http://127.0.0.1:1", "summary": "s"}],
    "externalDocs": {"url": "http://docs", "description": "more"},
    "methods": [{
      "name": "add", "summary": "Adds two.", "description": "Adds.",
      "paramStructure": "by-position", "deprecated": true,
      "tags": [{"name": "math", "description": "sums"}],
      "servers": [{"url": "http://other"}],
      "externalDocs": {"url": "http://add"},
      "x-cost": 3,
      "params": [
        {"name": "a", "summary": "first", "description": "the first", "required": true,
         "deprecated": true, "x-hint": true,
         "schema": {"type": "object", "title": "Point", "description": "pt", "format": "f",
                    "properties": {"x": {"type": "number"}, "y": {"type": "integer"}},
                    "required": ["x"], "additionalProperties": {"type": "string"},
                    "enum": ["u", 2, null, {"k": [true]}], "const": 1.5, "default": {"x": 0},
                    "examples": [[1], "two"], "x-kind": "point"}}],
      "result": {"name": "sum", "description": "s", "schema": {"type": "number"}},
      "examples": [{"name": "ex", "summary": "es", "description": "ed",
                    "params": [{"name": "a", "value": 2, "summary": "two"}],
                    "result": {"name": "sum", "value": [1, "two", {"k": null}]}}],
      "errors": [{"code": -32000, "message": "boom", "data": {"more": [1]}}]
    }]})");
  EXPECT_EQ(spec.OpenRPC, "1.2.6");
  // Members with an x- name are gathered into one JSON object kept as text. The blank after the
  // colon in the source is gone, so the comparison is against the compact form.
  EXPECT_EQ(spec.Extensions, R"({"x-origin":{"by":"hand"}})");
  EXPECT_EQ(spec.Info.Title, "Demo");
  EXPECT_EQ(spec.Info.TermsOfService, "t");
  // Contact and License are dereferenced below, so this has to be an ASSERT, which leaves the
  // test, and not an EXPECT, which would go on.
  ASSERT_TRUE(spec.Info.Contact && spec.Info.License);
  EXPECT_EQ(spec.Info.Contact->Email, "e@x");
  EXPECT_EQ(spec.Info.License->URL, "l");
  EXPECT_EQ(spec.Info.Extensions, R"({"x-logo":"logo.png"})");
  ASSERT_EQ(spec.Servers.size(), 1u);
  EXPECT_EQ(spec.Servers[0].Summary, "s");
  ASSERT_TRUE(spec.ExternalDocsLink);
  EXPECT_EQ(spec.ExternalDocsLink->Description, "more");

  ASSERT_EQ(spec.Methods.size(), 1u);
  const Method& m = spec.Methods[0];
  EXPECT_EQ(m.Summary, "Adds two.");
  EXPECT_EQ(m.ParamStructure, "by-position");
  EXPECT_TRUE(m.Deprecated);
  ASSERT_EQ(m.Tags.size(), 1u);
  EXPECT_EQ(m.Tags[0].Description, "sums");
  ASSERT_EQ(m.Servers.size(), 1u);
  ASSERT_TRUE(m.ExternalDocsLink);
  EXPECT_EQ(m.Extensions, R"({"x-cost":3})");
  EXPECT_TRUE(ByPosition(spec, m));

  const Parameter& p = m.Params.at(0);
  EXPECT_EQ(p.Summary, "first");
  EXPECT_TRUE(p.Required && p.Deprecated);
  EXPECT_EQ(p.Extensions, R"({"x-hint":true})");
  const SchemaObject& s = *p.Schema;
  // A single type string reads back as a list of one, so "object" and ["object"] need no separate
  // handling by callers.
  EXPECT_EQ(s.Type(), std::vector<std::string>{"object"});
  EXPECT_EQ(s.Title(), "Point");
  EXPECT_EQ(s.Format(), "f");
  ASSERT_EQ(s.Properties.size(), 2u);
  EXPECT_EQ(s.Properties[0].first, "x");  // document order
  EXPECT_EQ(s.Required, std::vector<std::string>{"x"});
  // The enum is kept as one JSON text, which lets it mix strings, numbers, null and objects. The
  // null entry must survive as a value of its own.
  EXPECT_EQ(s.Enum, R"(["u",2,null,{"k":[true]}])");
  EXPECT_EQ(s.Const(), "1.5");
  EXPECT_EQ(s.Default(), R"({"x":0})");
  EXPECT_EQ(s.Examples(), R"([[1],"two"])");
  EXPECT_EQ(s.Extensions(), R"({"x-kind":"point"})");
  ASSERT_TRUE(s.AdditionalProperties());

  ASSERT_TRUE(m.Result);
  EXPECT_EQ(m.Result->Name, "sum");
  ASSERT_EQ(m.Examples.size(), 1u);
  const Example& e = m.Examples[0];
  EXPECT_EQ(e.Summary, "es");
  // Params of an example is tested before it is dereferenced because it can be unset, which is
  // different from an empty list.
  ASSERT_TRUE(e.Params && e.Result);
  EXPECT_EQ((*e.Params)[0].Summary(), "two");
  EXPECT_EQ((*e.Params)[0].Value, "2");
  EXPECT_EQ(e.Result->Value, R"([1,"two",{"k":null}])");
  EXPECT_EQ(m.Errors.at(0).Data, R"({"more":[1]})");
  // A bare null at the top decodes to an empty spec, while an array or a string there is a type
  // error, as the table of wrong types shows.
  EXPECT_TRUE(MustDecode("null").Methods.empty());
}

// What the JSON Schema draft 7 meta-schema accepts decodes, and reads as a
// person would say it.
TEST(DecodeOpenRPCSpec, MetaSchemaConstructsAndTheirReadableTypes) {
  struct Case {
    const char* schema;
    const char* type_text;
  };
  // Each row pairs a schema with its expected text. A property gets a question mark unless
  // required lists it: with required ["id"], id prints as "id: integer" and tags as "tags?: array
  // of string". Properties without a type still read as an object, a schema with only required
  // reads as any, and a title is shown when there is nothing else to describe. In the last row
  // required is a boolean, which must decode and not be rejected as a list of the wrong type.
  const Case cases[] = {
      {R"(true)", "any"},
      {R"(false)", "nothing"},
      {R"({})", "any"},
      {R"({"type":"string","format":"uri"})", "string (uri)"},
      {R"({"type":["string","null"]})", "string | null"},
      {R"({"type":"array","items":{"type":"integer"}})", "array of integer"},
      {R"({"type":"array","items":[{"type":"integer"},{"type":"string"}],"additionalItems":false})",
       "array [integer, string]"},
      {R"({"type":"array","items":false})", "array of nothing"},
      {R"({"type":"object","additionalProperties":true})", "object"},
      {R"({"type":"object","additionalProperties":{"type":"number"}})", "object of number"},
      {R"({"type":"object","properties":{"id":{"type":"integer"},"tags":{"type":"array","items":{"type":"string"}}},"required":["id"]})",
       "object {id: integer, tags?: array of string}"},
      {R"({"properties":{"a":true}})", "object {a?: any}"},
      {R"({"enum":["asc","desc",null,3,{"a":1}]})", R"(one of "asc", "desc", null, 3, {"a":1})"},
      {R"({"const":{"a":[1]}})", R"(const {"a":[1]})"},
      {R"({"oneOf":[{"type":"string"},{"type":"array","items":{"type":"string"}}]})",
       "one of (string | array of string)"},
      {R"({"anyOf":[{"type":"integer"},{"type":"null"}]})", "any of (integer | null)"},
      {R"({"allOf":[{"type":"object"},{"required":["a"]}]})", "all of (object & any)"},
      {R"({"not":{"type":"null"}})", "not null"},
      {R"({"type":"integer","default":"0x0","examples":[1,"a",null],"minimum":0,"x-note":1})", "integer"},
      {R"({"title":"Opaque"})", "Opaque"},
      {R"({"required":true,"type":"string"})", "string"},  // the draft 3 form
  };
  for (const auto& c : cases) {
    auto spec = DecodeOpenRPCSpec(WithSchema(c.schema));
    // Must stop the test here, since the next line dereferences the result. The error is only
    // evaluated when the assertion fails, so asking for it does no harm on success.
    ASSERT_TRUE(spec) << c.schema << ": " << spec.error().text();
    EXPECT_EQ(TypeText(FirstSchema(*spec)), c.type_text) << c.schema;
  }
}

// A member of a type the meta-schemas forbid fails the whole document,
// naming where it is.
TEST(DecodeOpenRPCSpec, WrongTypeFailsWithTheMemberPath) {
  struct Case {
    // Owns its text because WithSchema returns a temporary string; a const char pointer into it
    // would dangle once the table is built.
    std::string doc;
    const char* want;
  };
  // The wanted texts fix the error format. A number is quoted with its value, while a string,
  // bool, array or object is named by kind only. List positions appear in brackets and members
  // after dots, and an error at the root says "value" in place of a field path. For a bad schema
  // behind a reference the path is where the target stands, components.schemas.A.type, and not
  // where the reference was written. The code 9223372036854775808 is one more than the largest
  // int64, so it fails as 1.5 does.
  const Case cases[] = {
      {WithSchema(R"({"type":5})"),
       "cannot unmarshal number 5 into field methods[0].params[0].schema.type of type string or []string"},
      {WithSchema(R"({"type":["string",1]})"),
       "cannot unmarshal number 1 into field methods[0].params[0].schema.type[1] of type string"},
      {WithSchema(R"({"items":[{"type":"string"},"x"]})"),
       "cannot unmarshal string into field methods[0].params[0].schema.items[1] of type SchemaObject or bool"},
      {WithSchema(R"({"properties":[]})"),
       "cannot unmarshal array into field methods[0].params[0].schema.properties of type map[string]SchemaObject"},
      {WithSchema(R"({"properties":{"x":"string"}})"),
       "cannot unmarshal string into field methods[0].params[0].schema.properties.x of type SchemaObject or bool"},
      {WithSchema(R"({"enum":"a"})"),
       "cannot unmarshal string into field methods[0].params[0].schema.enum of type []interface {}"},
      {WithSchema(R"({"oneOf":{}})"),
       "cannot unmarshal object into field methods[0].params[0].schema.oneOf of type []SchemaObject"},
      {WithSchema(R"({"required":[1]})"),
       "cannot unmarshal number 1 into field methods[0].params[0].schema.required[0] of type string"},
      {WithSchema(R"({"items":{"items":{"type":7}}})"),
       "cannot unmarshal number 7 into field methods[0].params[0].schema.items.items.type of type string or []string"},
      {WithSchema(R"({"$ref":"#/components/schemas/A"})", R"({"schemas":{"A":{"type":false}}})"),
       "cannot unmarshal bool into field components.schemas.A.type of type string or []string"},
      {WithSchema(R"({"$ref":7})"),
       "cannot unmarshal number 7 into field methods[0].params[0].schema.$ref of type string"},
      {R"({"methods":[{"name":"a"},{"errors":[{"code":1.5}]}]})",
       "cannot unmarshal number 1.5 into field methods[1].errors[0].code of type int64"},
      {R"({"methods":[{"errors":[{"code":9223372036854775808}]}]})",
       "cannot unmarshal number 9223372036854775808 into field methods[0].errors[0].code of type int64"},
      {R"({"methods":[{"params":[{"required":"yes"}]}]})",
       "cannot unmarshal string into field methods[0].params[0].required of type bool"},
      {R"({"methods":[{"paramStructure":1}]})",
       "cannot unmarshal number 1 into field methods[0].paramStructure of type string"},
      {R"({"methods":[{"examples":[{"params":{"a":1}}]}]})",
       "cannot unmarshal object into field methods[0].examples[0].params of type []ExampleObject"},
      {R"({"methods":{"name":"m"}})", "cannot unmarshal object into field methods of type []MethodObject"},
      {R"({"methods":[5]})", "cannot unmarshal number 5 into field methods[0] of type MethodObject"},
      {R"({"info":"x"})", "cannot unmarshal string into field info of type InfoObject"},
      {R"({"info":{"license":"MIT"}})", "cannot unmarshal string into field info.license of type LicenseObject"},
      {R"({"openrpc":1})", "cannot unmarshal number 1 into field openrpc of type string"},
      {R"({"servers":[{"url":false}]})", "cannot unmarshal bool into field servers[0].url of type string"},
      {"[]", "cannot unmarshal array into value of type OpenRPCSpec"},
      {"\"text\"", "cannot unmarshal string into value of type OpenRPCSpec"},
  };
  for (const auto& c : cases) {
    auto spec = DecodeOpenRPCSpec(c.doc);
    // The error may only be read from a failed result, so a document that decodes by mistake has
    // to end the test before the text is compared.
    ASSERT_FALSE(spec) << c.doc;
    EXPECT_EQ(spec.error().text(), c.want) << c.doc;
  }
}

TEST(DecodeOpenRPCSpec, KeysMatchExactlyOrIgnoringCaseAndUnknownMembersAreIgnored) {
  // None of Methods, NAME, Params, SCHEMA and Type is in the usual spelling, so finding the
  // schema's type at the end proves that case is ignored at each of these levels. The unknown
  // members hold nested values to show that they are skipped whole.
  auto spec = MustDecode(R"({"Methods":[{"NAME":"m","Params":[{"name":"p","SCHEMA":{"Type":"string"}}],
                                          "unknown":{"deep":[1,{"x":null}]}}],"extra":[]})");
  ASSERT_EQ(spec.Methods.size(), 1u);
  EXPECT_EQ(spec.Methods[0].Name, "m");
  EXPECT_EQ(TypeText(FirstSchema(spec)), "string");
  // A null member counts as one that was left out and is not a type error, even where a string, an
  // object or a list is expected.
  auto nulls = MustDecode(R"({"openrpc":null,"info":null,"methods":[{"name":null,"params":null,
                              "result":null,"errors":null,"examples":[{"params":null}]}]})");
  EXPECT_TRUE(nulls.Methods[0].Params.empty());
  EXPECT_FALSE(nulls.Methods[0].Result);
  // The null leaves the example's Params unset, whereas a method's null params gives an empty
  // list.
  EXPECT_FALSE(nulls.Methods[0].Examples[0].Params);
}

TEST(DecodeOpenRPCSpec, MalformedJSONAndExcessiveDepthFail) {
  // The inputs are an unfinished object, empty text, a complete document followed by more text,
  // and single-quoted keys. The third shows that a valid prefix is not enough: the whole input
  // must be one JSON value.
  for (std::string bad : {"{", "", "{\"methods\":[]} x", "{'a':1}"}) {
    auto spec = DecodeOpenRPCSpec(bad);
    EXPECT_FALSE(spec) << bad;
  }
  // An array is also the wrong type for a schema, so the message checked below shows that the
  // depth limit is what gets reported here, not the type mismatch.
  std::string deep = WithSchema(std::string(20000, '[') + std::string(20000, ']'));
  auto spec = DecodeOpenRPCSpec(deep);
  ASSERT_FALSE(spec);
  EXPECT_EQ(spec.error().text(), "exceeded max depth");
  // A long schema chain within the limit decodes and is described.
  std::string chain = "{\"type\":\"array\"";
  // The starting text opens one object and each of the 900 rounds opens another, hence the 901
  // closing braces below. Changing one count without the other makes the JSON malformed, and the
  // decode would then fail for the wrong reason.
  for (int i = 0; i < 900; i++) chain += ",\"items\":{\"type\":\"array\"";
  auto ok = DecodeOpenRPCSpec(WithSchema(chain + std::string(901, '}')));
  ASSERT_TRUE(ok) << ok.error().text();
  EXPECT_TRUE(TypeText(FirstSchema(*ok)).starts_with("array of array of array"));
}

TEST(DecodeOpenRPCSpec, AnyValuesKeepTheirJSONAndReadBackWithDoubles) {
  auto spec = MustDecode(R"({"methods":[{"examples":[{
    "params":[{"name":"p","value":{"big":9007199254740993,"n":[1,2.5,1e2],"s":"x","b":true,"z":null}}],
    "result":{"value":{"k":12345678901234567890}}}]}]})");
  const Example& e = spec.Methods[0].Examples[0];
  Json p = JSONValue((*e.Params)[0].Value);
  EXPECT_TRUE(p["big"].is_number_float());
  // 9007199254740993 is 2^53 + 1, which a double cannot hold, so it reads back as the even
  // neighbour 9007199254740992. The stored text still has the original digits; the loss happens
  // only when JSONValue parses it.
  EXPECT_EQ(p["big"].get<double>(), 9007199254740992.0);
  // The encoder writes keys in sorted order, b before big, although the document starts with big.
  // Whole doubles print without a fraction or exponent, so 1e2 becomes 100.
  EXPECT_EQ(EncodeJSON(p), R"({"b":true,"big":9007199254740992,"n":[1,2.5,100],"s":"x","z":null})");
  // The integer is too big for a double to hold exactly. The encoder prints the shortest digits
  // that identify the double, 12345678901234567, and fills up with zeros to 20 places.
  EXPECT_EQ(EncodeJSON(JSONValue(e.Result->Value)), R"({"k":12345678901234567000})");
  // A number beyond a double's range is valid JSON: the document loads.
  auto huge = DecodeOpenRPCSpec(R"({"methods":[{"examples":[{"result":{"value":1e400}}]}]})");
  ASSERT_TRUE(huge) << huge.error().text();
  EXPECT_EQ(huge->Methods[0].Examples[0].Result->Value, "1e400");
}

TEST(DecodeOpenRPCSpec, NumbersKeepTheFormTheDocumentWrites) {
  // Each value goes into every place a document keeps values, and comes
  // back as written (compact), wherever the parsed tree would print its
  // double differently.
  const char* values[] = {
      "1.5e300", "1e400", "-1E+400", "1e-400", "-0", "-0.0", "1.0", "2.50", "1E2",
      "12345678901234567890123", "18446744073709551615", "9007199254740993", "7",
      R"([1.5e300, {"a": 1e400, "s": "1.5e300 stays"}])", R"("x")",
  };
  for (std::string v : values) {
    // The same value is spliced into each place that keeps JSON text, from the top-level extension
    // down to the error data, so a place that goes through a parsed number shows up as a mismatch.
    // Adding a place here needs a matching check below.
    const std::string doc = R"({"openrpc":"1.2.6","x-top":)" + v + R"(,"methods":[{"name":"m","x-m":)" + v +
                            R"(,"params":[{"name":"p","schema":{"default":)" + v + R"(,"const":)" + v +
                            R"(,"enum":[)" + v + R"(],"examples":[)" + v + R"(],"minimum":)" + v + R"(,"x-s":)" + v +
                            R"(}}],"examples":[{"name":"e","params":[{"name":"p","value":)" + v +
                            R"(}],"result":{"name":"r","value":)" + v + R"(}}],"errors":[{"code":1,"message":"m","data":)" +
                            v + "}]}]}";
    auto spec = DecodeOpenRPCSpec(doc);
    ASSERT_TRUE(spec) << v << ": " << spec.error().text();
    // Blanks go; everything else stays.
    std::string compact;
    // Tracks whether the loop is inside a string by flipping at each quote. This is enough only
    // while the listed values contain no escaped quotes; one with a backslash before a quote would
    // upset the expected text.
    bool in_string = false;
    for (char c : v) {
      if (c == '"') in_string = !in_string;
      // Drops blanks outside strings only. The array value becomes
      // [1.5e300,{"a":1e400,"s":"1.5e300 stays"}], where the blank before "stays" is kept.
      if (c != ' ' || in_string) compact += c;
    }
    const Method& m = spec->Methods.at(0);
    const SchemaObject& s = *m.Params.at(0).Schema;
    EXPECT_EQ(spec->Extensions, R"({"x-top":)" + compact + "}") << v;
    EXPECT_EQ(m.Extensions, R"({"x-m":)" + compact + "}") << v;
    EXPECT_EQ(s.Default(), compact) << v;
    EXPECT_EQ(s.Const(), compact) << v;
    EXPECT_EQ(s.Enum, "[" + compact + "]") << v;
    EXPECT_EQ(s.Examples(), "[" + compact + "]") << v;
    // Keywords such as minimum end up in Constraints as text without a type check: the string "x"
    // and the array are accepted here too, although a minimum is normally a number.
    EXPECT_EQ(s.Constraints(), R"({"minimum":)" + compact + "}") << v;
    EXPECT_EQ(s.Extensions(), R"({"x-s":)" + compact + "}") << v;
    EXPECT_EQ((*m.Examples.at(0).Params).at(0).Value, compact) << v;
    EXPECT_EQ(m.Examples.at(0).Result->Value, compact) << v;
    EXPECT_EQ(m.Errors.at(0).Data, compact) << v;
    // Generated examples start from the schema's own values.
    EXPECT_EQ(ExampleText(s), compact) << v;
  }
}

TEST(DecodeOpenRPCSpec, NumbersOfReferencedPartsKeepTheirForm) {
  // A value reached through a reference into a sibling file and through a
  // JSON pointer with list positions comes from that file's text.
  const std::string dir = testing::TempDir("numbers");
  // The stream is a temporary, so the file is flushed and closed at the end of this statement. A
  // named stream still open at the Decode call could leave the file incomplete when it is read.
  std::ofstream(dir + "/parts.json") << R"({"components":{"schemas":{"S":{"default":1.5e300}},
    "list":[{"maximum":1e400}],"examples":{"E":{"name":"E","value":[-0, 1E2]}}}})";
  std::ofstream(dir + "/doc.json") << R"({"openrpc":"1.2.6","methods":[{"name":"m","params":[
    {"name":"a","schema":{"$ref":"parts.json#/components/schemas/S"}},
    {"name":"b","schema":{"$ref":"parts.json#/components/list/0"}}],
    "examples":[{"name":"x","params":[{"$ref":"parts.json#/components/examples/E"}]}]}]})";
  Workspace w(dir);
  auto spec = w.Decode("doc.json");
  ASSERT_TRUE(spec) << spec.error().text();
  const Method& m = spec->Methods.at(0);
  // The parameter's schema is the reference node itself; Resolved() leads to the schema it points
  // at, and the values are read there.
  EXPECT_EQ(m.Params.at(0).Schema->Resolved().Default(), "1.5e300");
  // The pointer's last step, 0, picks the first element of the list. That list is not a standard
  // components section, so the pointer has to be followed through the raw JSON and not through
  // known sections.
  EXPECT_EQ(m.Params.at(1).Schema->Resolved().Constraints(), R"({"maximum":1e400})");
  EXPECT_EQ((*m.Examples.at(0).Params).at(0).Value, "[-0,1E2]");
}

// ---- references -------------------------------------------------------------------

TEST(References, LocalPointersInEveryPlace) {
  auto spec = MustDecode(R"({"methods":[
      {"$ref":"#/components/x-methods/ping"},
      {"name":"get","tags":[{"$ref":"#/components/tags/pets"}],
       "params":[{"$ref":"#/components/contentDescriptors/Id"},
                 {"name":"filter","schema":{"$ref":"#/components/schemas/Filter"}}],
       "result":{"$ref":"#/components/contentDescriptors/Pet"},
       "errors":[{"$ref":"#/components/errors/NotFound"}],
       "examples":[{"$ref":"#/components/examplePairings/one"},
                   {"name":"inline","params":[{"$ref":"#/components/examples/seven"}],
                    "result":{"$ref":"#/components/examples/pet"}}]}],
    "components":{
      "x-methods":{"ping":{"name":"ping"}},
      "tags":{"pets":{"name":"pets"}},
      "contentDescriptors":{
        "Id":{"name":"id","required":true,"schema":{"type":"integer","format":"int64"}},
        "Pet":{"name":"pet","schema":{"$ref":"#/components/schemas/Pet"}}},
      "schemas":{
        "Pet":{"type":"object","properties":{"id":{"type":"integer"},"name":{"type":"string"}},"required":["id"]},
        "Filter":{"type":"string","enum":["all","mine"]},
        "Name~/x":{"type":"string"}},
      "errors":{"NotFound":{"code":404,"message":"no such pet","data":{"hint":"list first"}}},
      "examples":{"seven":{"name":"seven","value":7},"pet":{"name":"pet","value":{"id":7}}},
      "examplePairings":{"one":{"name":"one","params":[{"name":"id","value":1}]}}}})");
  ASSERT_EQ(spec.Methods.size(), 2u);
  EXPECT_EQ(spec.Methods[0].Name, "ping");
  // The method reads as its target, with the name ping, yet its Ref still records that it came
  // through a reference and how that went.
  EXPECT_EQ(spec.Methods[0].Ref.State(), RefState::kResolved);
  const Method& m = spec.Methods[1];
  EXPECT_EQ(m.Tags.at(0).Name, "pets");
  ASSERT_EQ(m.Params.size(), 2u);
  EXPECT_EQ(m.Params[0].Name, "id");
  EXPECT_TRUE(m.Params[0].Required);
  // Name and Required come from the target, while the reference's own text stays available beside
  // them.
  EXPECT_EQ(m.Params[0].Ref.Ref(), "#/components/contentDescriptors/Id");
  EXPECT_EQ(TypeText(*m.Params[0].Schema), "integer (int64)");
  // A schema reached by reference is printed as the last step of its pointer, then its description
  // in parentheses. Here .../schemas/Filter gives the name Filter, with the enum inside.
  EXPECT_EQ(TypeText(*m.Params[1].Schema), R"(Filter (one of "all", "mine"))");
  ASSERT_TRUE(m.Result);
  EXPECT_EQ(m.Result->Name, "pet");
  EXPECT_EQ(TypeText(*m.Result->Schema), "Pet (object {id: integer, name?: string})");
  EXPECT_EQ(m.Errors.at(0).Code, 404);
  EXPECT_EQ(m.Errors[0].Message, "no such pet");
  ASSERT_EQ(m.Examples.size(), 2u);
  EXPECT_EQ(m.Examples[0].Name, "one");
  EXPECT_EQ((*m.Examples[1].Params)[0].Value, "7");
  EXPECT_EQ(m.Examples[1].Result->Value, R"({"id":7})");
  // Pointer escapes (~0, ~1) and percent-encoding in the fragment.
  auto esc = MustDecode(WithSchema(R"({"$ref":"#/components/schemas/Name~0~1x"})",
                                   R"({"schemas":{"Name~/x":{"type":"string"}}})"));
  // In a JSON pointer ~0 stands for a tilde and ~1 for a slash, so Name~0~1x finds the key
  // Name~/x. The decoded key is what is printed, not the escaped one.
  EXPECT_EQ(TypeText(FirstSchema(esc)), "Name~/x (string)");
  auto pct = MustDecode(WithSchema(R"({"$ref":"#/components/schemas/A%20B"})",
                                   R"({"schemas":{"A B":{"type":"boolean"}}})"));
  EXPECT_EQ(TypeText(FirstSchema(pct)), "A B (boolean)");
}

TEST(References, CyclesAreNamedAndUnresolvableOnesKeepTheirText) {
  auto spec = MustDecode(WithSchema(R"({"$ref":"#/components/schemas/Node"})", R"({"schemas":{
      "Node":{"type":"object","properties":{"value":{"type":"string"},
              "children":{"type":"array","items":{"$ref":"#/components/schemas/Node"}}}}}})"));
  const SchemaObject& node = FirstSchema(spec);
  // The outer Node is expanded once. When its children lead back to Node, the name is printed with
  // "(recursive)" and the expansion ends there, which keeps the text finite.
  EXPECT_EQ(TypeText(node, 4), "Node (object {value?: string, children?: array of Node (recursive)})");
  // Building an example has to stop at the cycle as well; without that this call would not return.
  EXPECT_TRUE(ExampleValue(node).is_object());

  auto mutual = MustDecode(WithSchema(R"({"$ref":"#/components/schemas/A"})", R"({"schemas":{
      "A":{"$ref":"#/components/schemas/B"},"B":{"$ref":"#/components/schemas/A"}}})"));
  // References that only name each other read as the first and the cycle.
  EXPECT_EQ(TypeText(FirstSchema(mutual), 4), "A (recursive)");
  // A list of itself is an empty list, not [null].
  auto list = MustDecode(WithSchema(R"({"$ref":"#/components/schemas/L"})", R"({"schemas":{
      "L":{"type":"array","items":{"$ref":"#/components/schemas/L"}}}})"));
  EXPECT_EQ(EncodeJSON(ExampleValue(FirstSchema(list))), "[]");

  struct Case {
    const char* ref;
    const char* problem;
  };
  // The text decoded here has no file name, so the first problem ends right after "in ". It has no
  // directory either, yet the parent path, the absolute path and the URL get the message about the
  // document's own directory, so that rule is checked before the lack of a directory.
  const Case cases[] = {
      {"#/components/schemas/Missing", "nothing at #/components/schemas/Missing in "},
      {"other.json#/x", "no directory to look in"},
      {"../secret.json", "only files of the document's own directory are followed"},
      {"/etc/passwd", "only files of the document's own directory are followed"},
      {"http://example.com/s.json", "only files of the document's own directory are followed"},
      {"#no-pointer", "not a JSON pointer: #no-pointer"},
  };
  for (const auto& c : cases) {
    // The doubled braces are literal ones for fmt, so the result is {"$ref":"..."} with the
    // reference in the single pair.
    auto s = MustDecode(WithSchema(fmt::format(R"({{"$ref":"{}"}})", c.ref)));
    const SchemaObject& u = FirstSchema(s);
    // MustDecode has already passed at this point: a reference that cannot be followed marks only
    // its own node and does not fail the document.
    EXPECT_EQ(u.Ref.State(), RefState::kUnresolved) << c.ref;
    EXPECT_EQ(u.Ref.Problem(), c.problem) << c.ref;
    EXPECT_EQ(TypeText(u), std::string("unresolved ") + c.ref);
    EXPECT_TRUE(ExampleValue(u).is_null());
  }
  // A content descriptor that cannot be found keeps the reference's text
  // in place of a name.
  auto cd = MustDecode(R"({"methods":[{"name":"m","params":[{"$ref":"#/components/contentDescriptors/Gone"}]}]})");
  const Parameter& p = cd.Methods[0].Params.at(0);
  EXPECT_EQ(p.Ref.State(), RefState::kUnresolved);
  EXPECT_EQ(p.Ref.Ref(), "#/components/contentDescriptors/Gone");
  EXPECT_EQ(p.Name, "");
}

TEST(References, SiblingFilesOfTheDirectory) {
  namespace fs = std::filesystem;
  std::string dir = testing::TempDir("openrpc-refs");
  // The directory covers a reference with a leading ./, one without, one to a whole file with no
  // fragment, and one to a file that does not exist.
  std::ofstream(dir + "/api.json") << R"({"openrpc":"1.2.6","methods":[{"name":"getBlock",
      "params":[{"$ref":"./components.json#/contentDescriptors/BlockId"}],
      "result":{"name":"block","schema":{"$ref":"components.json#/schemas/Block"}}},
      {"name":"whole","params":[{"name":"f","schema":{"$ref":"felt.json"}}]},
      {"name":"missing","params":[{"name":"g","schema":{"$ref":"gone.json#/x"}}]}]})";
  // The fragment-only references in this file are looked up in this file and not in api.json,
  // which has no schemas member. BlockId therefore crosses two references, one between files and
  // one local, before it reaches Hash.
  std::ofstream(dir + "/components.json") << R"({"contentDescriptors":{"BlockId":{"name":"block_id",
      "required":true,"schema":{"$ref":"#/schemas/Hash"}}},
      "schemas":{"Hash":{"type":"string","pattern":"^0x"},
                 "Block":{"type":"object","properties":{"hash":{"$ref":"#/schemas/Hash"},
                          "parent":{"$ref":"#/schemas/Block"},"felt":{"$ref":"felt.json"}}}}})";
  std::ofstream(dir + "/felt.json") << R"({"type":"string","title":"felt"})";
  Workspace ws(dir);
  auto spec = ws.Decode("api.json");
  ASSERT_TRUE(spec) << spec.error().text();
  const Method& m = spec->Methods.at(0);
  EXPECT_EQ(m.Params.at(0).Name, "block_id");
  EXPECT_EQ(TypeText(*m.Params[0].Schema), "Hash (string)");
  // Hash and Block are named by their pointer's last step. A reference to a whole file has no such
  // step, so the file name felt.json serves as the name, even though that schema has a title.
  EXPECT_EQ(TypeText(*m.Result->Schema, 3),
            "Block (object {hash?: Hash (string), parent?: Block (recursive), felt?: felt.json (string)})");
  EXPECT_EQ(TypeText(*spec->Methods[1].Params[0].Schema), "felt.json (string)");
  const SchemaObject& gone = *spec->Methods[2].Params[0].Schema;
  EXPECT_EQ(gone.Ref.State(), RefState::kUnresolved);
  // Only the start is compared, because the rest of the message comes from the failed open and can
  // differ between systems.
  EXPECT_TRUE(gone.Ref.Problem().starts_with("cannot read gone.json: open ")) << gone.Ref.Problem();
  // Files that could not be read are listed too, so gone.json belongs in the set. Both spellings,
  // with and without ./, count as the one name components.json.
  EXPECT_EQ(ws.Referenced(), (std::set<std::string>{"components.json", "felt.json", "gone.json"}));
  EXPECT_FALSE(ws.LooksLikeDocument("components.json"));
  EXPECT_TRUE(ws.LooksLikeDocument("api.json"));
  // A type error inside another file names that file.
  std::ofstream(dir + "/bad.json") << R"({"methods":[{"name":"m","params":[{"name":"p",
      "schema":{"$ref":"badpart.json#/s"}}]}]})";
  std::ofstream(dir + "/badpart.json") << R"({"s":{"items":{"type":3}}})";
  // Both files were written after the workspace was created and after its first Decode, so this
  // also relies on files being read when a decode asks for them.
  auto bad = ws.Decode("bad.json");
  ASSERT_FALSE(bad);
  // Unlike the absent gone.json, a readable target with a wrong type fails the whole document. The
  // path starts with the file's name and then counts from that file's own root, s.items.type, not
  // from the place of the reference.
  EXPECT_EQ(bad.error().text(),
            "failed to parse JSON: cannot unmarshal number 3 into field badpart.json: s.items.type of type "
            "string or []string");
}

TEST(ByPosition, FromParamStructureOrBareExamples) {
  auto spec = MustDecode(R"({"methods":[
      {"name":"a","paramStructure":"by-position"},{"name":"b","paramStructure":"by-name"},{"name":"c"}]})");
  EXPECT_TRUE(ByPosition(spec, spec.Methods[0]));
  EXPECT_FALSE(ByPosition(spec, spec.Methods[1]));
  // With no paramStructure and no bare examples in the document, the answer is false.
  EXPECT_FALSE(ByPosition(spec, spec.Methods[2]));
  // Method c gives its example params as plain values instead of objects with a name and a value,
  // and has no paramStructure; method b states by-name explicitly.
  auto bare = MustDecode(R"({"methods":[{"name":"b","paramStructure":"by-name"},
      {"name":"c","examples":[{"name":"e","params":["token:x",[1,2]],"result":{"name":"r","value":1}}]}]})");
  EXPECT_TRUE(bare.BareExamples);
  EXPECT_TRUE(ByPosition(bare, bare.Methods[1]));
  // The explicit by-name wins over the document-wide BareExamples flag, which only decides for
  // methods that say nothing.
  EXPECT_FALSE(ByPosition(bare, bare.Methods[0]));
  const auto& params = *bare.Methods[1].Examples[0].Params;
  EXPECT_TRUE(params[0].Bare);
  // Each plain value becomes one parameter. The inner array is the whole second value and is not
  // spread over further positions.
  EXPECT_EQ(params[1].Value, "[1,2]");
}

}  // namespace
}  // namespace vorn::openrpc::models
