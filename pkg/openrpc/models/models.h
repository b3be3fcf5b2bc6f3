// The records of an OpenRPC document as the console and specscope read it:
// document info, servers, tags, methods with their parameters, result,
// errors and example pairings, and JSON Schema (draft 7) fragments.
//
// Reading (DecodeOpenRPCSpec, or Workspace::Decode for a file of a
// directory) accepts what the OpenRPC 1.x and JSON Schema draft 7
// meta-schemas accept: boolean schemas, "items" as one schema or a list,
// "type" as one name or a list, any JSON value in enum/const/default/
// examples, oneOf/anyOf/allOf/not, and "x-" extension members, which are
// kept. A member the records have, given with a JSON type the meta-schema
// forbids ("type": 5, a fractional error "code", "params" as an object),
// fails the whole document with the member's path
// ("methods[2].params[0].schema.type"). A member name matches its key
// exactly or without regard to ASCII letter case; members the records do
// not have are ignored; null leaves a field empty.
//
// Reference objects ({"$ref": ...}) are resolved wherever OpenRPC allows
// them (methods, content descriptors, schemas, errors, tags, example
// pairings and example objects): "#/json/pointer" inside the same file, and
// "other.json#/pointer" (or "./other.json") into another file of the same
// directory. A schema that refers back to one being expanded is kept as a
// cycle (its name only), and a reference that cannot be followed keeps its
// text and the reason, so nothing is silently shown as "any".
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "pkg/common/error.h"
#include "pkg/common/json_fwd.h"

namespace vorn::openrpc::models {

// ---- references --------------------------------------------------------------

enum class RefState : uint8_t {
  kNone,        // not a reference object
  kResolved,    // followed; the record holds the target
  kCycle,       // a schema referring back to one being expanded
  kUnresolved,  // could not be followed: see Problem
};

// A "$ref" as written and what became of it. Most records are not
// references, so the text lives behind one pointer (empty for those).
class Reference {
 public:
  Reference() = default;
  Reference(std::string ref, RefState state, std::string problem = "") {
    Set(std::move(ref), state, std::move(problem));
  }
  Reference(const Reference& o) : d_(o.d_ ? std::make_unique<Data>(*o.d_) : nullptr) {}
  Reference(Reference&&) noexcept = default;
  Reference& operator=(const Reference& o) {
    if (this != &o) d_ = o.d_ ? std::make_unique<Data>(*o.d_) : nullptr;
    return *this;
  }
  Reference& operator=(Reference&&) noexcept = default;

  void Set(std::string ref, RefState state, std::string problem = "") {
    d_ = std::make_unique<Data>(Data{std::move(ref), state, std::move(problem)});
  }
  void SetState(RefState state, std::string problem = "") {
    if (!d_) d_ = std::make_unique<Data>();
    d_->state = state;
    d_->problem = std::move(problem);
  }

  // The text, e.g. "#/components/schemas/Pet"; empty when not a reference.
  const std::string& Ref() const { return d_ ? d_->ref : Empty(); }
  RefState State() const { return d_ ? d_->state : RefState::kNone; }
  // Why an unresolved reference could not be followed.
  const std::string& Problem() const { return d_ ? d_->problem : Empty(); }
  bool IsRef() const { return State() != RefState::kNone; }
  // The name a reader knows the target by: the last pointer segment
  // ("Pet"), or the file name for a whole-file reference.
  std::string Name() const;

 private:
  struct Data {
    std::string ref;
    RefState state = RefState::kNone;
    std::string problem;
  };
  static const std::string& Empty();
  std::unique_ptr<Data> d_;
};

// ---- JSON Schema -------------------------------------------------------------

// Any JSON value, kept as its compact JSON text (empty when absent): far
// smaller than a parsed tree in documents with thousands of examples.
// JSONValue gives it back as a value with every number a double.
using JSONText = std::string;
Json JSONValue(const JSONText& text);

struct SchemaObject;
// Schemas are immutable once decoded and shared: every reference to the
// same target holds the same record, so copies of methods are cheap.
using SchemaPtr = std::shared_ptr<const SchemaObject>;

// The members of a schema that few schemas give, kept apart so that the
// common schema stays small (documents hold hundreds of thousands).
struct SchemaDetails {
  std::string Title;
  std::string Format;
  std::vector<std::string> OtherTypes;  // "type" names that are not JSON Schema's own
  std::vector<SchemaPtr> ItemsList;     // "items" given as a list (one per position)
  SchemaPtr AdditionalItems;
  SchemaPtr AdditionalProperties;  // a schema; boolean schemas included
  std::vector<SchemaPtr> OneOf, AnyOf, AllOf;
  SchemaPtr Not;
  JSONText Const;       // any JSON value
  JSONText Default;     // any JSON value
  JSONText Examples;    // a list of any JSON values
  JSONText Extensions;  // "x-" members as one object
  // The validation keywords given (minimum, maximum, exclusiveMinimum,
  // exclusiveMaximum, multipleOf, minLength, maxLength, pattern, minItems,
  // maxItems, uniqueItems, minProperties, maxProperties) as one object.
  JSONText Constraints;
};

// JSON Schema's own type names, as bits of SchemaObject::TypeMask.
enum SchemaType : uint8_t {
  kTypeString = 1, kTypeNumber = 2, kTypeInteger = 4, kTypeBoolean = 8,
  kTypeObject = 16, kTypeArray = 32, kTypeNull = 64,
};

struct SchemaObject {
  std::optional<bool> Boolean;  // a boolean schema (true: anything, false: nothing)
  uint8_t TypeMask = 0;         // the JSON Schema type names given in "type"
  Reference Ref;                // set for a {"$ref": ...} schema
  SchemaPtr Target;             // the resolved target of Ref (null for a cycle or unresolved)

  std::string Description;
  std::vector<std::pair<std::string, SchemaPtr>> Properties;  // document order
  std::vector<std::string> Required;
  SchemaPtr Items;  // "items" given as one schema
  JSONText Enum;    // a list of any JSON values
  std::unique_ptr<SchemaDetails> More;  // null when none of those members is given

  // "type" as names: JSON Schema's own in a fixed order (string, number,
  // integer, boolean, object, array, null), then any others as written.
  std::vector<std::string> Type() const;
  const std::string& Title() const { return More ? More->Title : Empty(); }
  const std::string& Format() const { return More ? More->Format : Empty(); }
  const std::vector<SchemaPtr>& ItemsList() const { return More ? More->ItemsList : NoSchemas(); }
  const SchemaPtr& AdditionalItems() const { return More ? More->AdditionalItems : NoSchema(); }
  const SchemaPtr& AdditionalProperties() const { return More ? More->AdditionalProperties : NoSchema(); }
  const std::vector<SchemaPtr>& OneOf() const { return More ? More->OneOf : NoSchemas(); }
  const std::vector<SchemaPtr>& AnyOf() const { return More ? More->AnyOf : NoSchemas(); }
  const std::vector<SchemaPtr>& AllOf() const { return More ? More->AllOf : NoSchemas(); }
  const SchemaPtr& Not() const { return More ? More->Not : NoSchema(); }
  const JSONText& Const() const { return More ? More->Const : Empty(); }
  const JSONText& Default() const { return More ? More->Default : Empty(); }
  const JSONText& Examples() const { return More ? More->Examples : Empty(); }
  const JSONText& Extensions() const { return More ? More->Extensions : Empty(); }
  const JSONText& Constraints() const { return More ? More->Constraints : Empty(); }
  // The details, created empty first when there are none.
  SchemaDetails& MoreDetails() {
    if (!More) More = std::make_unique<SchemaDetails>();
    return *More;
  }

  // The schema this one stands for: the target of a resolved reference
  // (followed through chains), else itself.
  const SchemaObject& Resolved() const;
  // True when it says nothing about the value (an empty object or true).
  bool IsEmpty() const;

 private:
  static const std::string& Empty();
  static const std::vector<SchemaPtr>& NoSchemas();
  static const SchemaPtr& NoSchema();
};

// A shared empty schema, for content descriptors that give none.
SchemaPtr EmptySchema();

// ---- document records ----------------------------------------------------------

struct ExternalDocs {
  std::string Description;
  std::string URL;
};

struct LicenseObject {
  std::string Name;
  std::string URL;
};

struct ContactObject {
  std::string Name, Email, URL;
};

struct InfoObject {
  std::string Version;
  std::string Title;
  std::string Description;
  std::string TermsOfService;
  std::optional<ContactObject> Contact;
  std::optional<LicenseObject> License;
  JSONText Extensions;  // "x-" members as one object
};

struct Server {
  Reference Ref;
  std::string Name;
  std::string URL;
  std::string Summary;
  std::string Description;
};

struct Tag {
  Reference Ref;
  std::string Name;
  std::string Description;
};

// Parameters and results are both content descriptors.
struct ContentDescriptor {
  Reference Ref;  // set when given as a reference object
  std::string Name;
  std::string Summary;
  std::string Description;
  bool Required = false;
  bool Deprecated = false;
  SchemaPtr Schema = EmptySchema();  // never null
  JSONText Extensions;  // "x-" members as one object
};
using Parameter = ContentDescriptor;
using ResultObject = ContentDescriptor;

// An example object: one named value of a parameter or result.
struct ExampleObject {
  Reference Ref;
  std::string Name;
  JSONText Value;  // any JSON value
  // The document gave a bare value instead of an example object (as
  // documents of by-position services do): Value holds it.
  bool Bare = false;

  // The texts few examples give, behind one pointer (documents carry
  // examples by the ten thousand).
  struct Notes {
    std::string Summary, Description, ExternalValue;
  };
  std::shared_ptr<const Notes> About;  // null when none is given; shared by copies
  const std::string& Summary() const { return About ? About->Summary : NoText(); }
  const std::string& Description() const { return About ? About->Description : NoText(); }
  const std::string& ExternalValue() const { return About ? About->ExternalValue : NoText(); }

 private:
  static const std::string& NoText();
};
using ExampleResultObject = ExampleObject;

// An example pairing: parameters and the result they give.
struct Example {
  Reference Ref;
  std::string Name;
  std::string Summary;
  std::string Description;
  // nullopt when the document gives no "params" (unlike an empty list).
  std::optional<std::vector<ExampleObject>> Params;
  std::optional<ExampleObject> Result;
};

struct ErrorObject {
  Reference Ref;
  int64_t Code = 0;  // "code": a whole number
  std::string Message;
  JSONText Data;  // any JSON value
};

struct Method {
  Reference Ref;
  std::string Name;
  std::string Summary;
  std::string Description;
  std::vector<Tag> Tags;
  std::string ParamStructure;  // "by-name", "by-position", "either" or empty
  std::vector<Parameter> Params;
  std::optional<ResultObject> Result;
  std::vector<ErrorObject> Errors;
  std::vector<Example> Examples;
  std::vector<Server> Servers;
  std::optional<ExternalDocs> ExternalDocsLink;
  bool Deprecated = false;
  JSONText Extensions;  // "x-" members as one object
};

// The document root.
struct OpenRPCSpec {
  std::string OpenRPC;  // "openrpc"
  InfoObject Info;
  std::vector<Server> Servers;
  std::vector<Method> Methods;
  std::vector<Tag> Tags;  // none in OpenRPC itself; some documents carry them
  std::optional<ExternalDocs> ExternalDocsLink;
  JSONText Extensions;  // "x-" members as one object
  // Some example of the document gives its parameters as bare values, which
  // only a by-position service can take.
  bool BareExamples = false;

  // Where the document breaks the OpenRPC 1.x meta-schema's structural
  // rules ("methods[2].params[0].name: required"), found while loading; the
  // document is loaded as far as it can be all the same.
  std::vector<std::string> Problems;

  // Accepts every document; loading does not call it.
  Status Validate() const;
};

// True when the method's parameters go as a list: "paramStructure" is
// "by-position", or it is not "by-name" and the document's examples give
// bare values.
bool ByPosition(const OpenRPCSpec& spec, const Method& m);

// The references of a document that could not be followed, each as "PATH:
// REF: why" ("methods[3].params[0]: #/components/schemas/uint: no such
// member"), schemas included (each shared schema once).
std::vector<std::string> UnresolvedReferences(const OpenRPCSpec& spec);

// ---- reading -------------------------------------------------------------------

// Decodes one document (the whole text). References into other files are
// unresolved ("no directory to look in"). The error is the parser's or the
// first type mismatch with the member's path.
Result<OpenRPCSpec> DecodeOpenRPCSpec(std::string_view text);

// The files of one directory while its documents are decoded: each file is
// parsed once, however many documents refer to it. Not thread-safe.
class Workspace {
 public:
  // dir: where "other.json" references are looked up; empty for none.
  explicit Workspace(std::string dir);
  ~Workspace();
  Workspace(const Workspace&) = delete;
  Workspace& operator=(const Workspace&) = delete;

  // Decodes the file (a name inside dir); fails with "failed to read file:
  // ..." or "failed to parse JSON: ..." (the decoder's error).
  Result<OpenRPCSpec> Decode(const std::string& file);
  // Decodes text as if it were the file of that name.
  Result<OpenRPCSpec> DecodeText(const std::string& file, std::string_view text);

  // The files other files referred to (names inside dir).
  const std::set<std::string>& Referenced() const { return referenced_; }
  // Whether the file, parsed, has the members of a document ("openrpc" or
  // "methods" at its top); false for files that do not parse.
  bool LooksLikeDocument(const std::string& file);

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
  std::set<std::string> referenced_;
};

// A generic JSON value as the documents keep it: the same value with every
// number a double. Fails on a number too large for a double.
Result<Json> GenericJSON(const OrderedJson& v);

}  // namespace vorn::openrpc::models
