// The records of an OpenRPC document: the subset of the format that the
// console and specscope read (document info, servers, methods with their
// parameters, result, examples and errors, and JSON Schema fragments).
//
// Reading (DecodeOpenRPCSpec): a member matches a field by its exact key or,
// failing that, without regard to letter case; members the records do not
// have are ignored at any depth; null leaves a field empty; a member of the
// wrong JSON type ("type" given as a list, "additionalProperties" as true,
// "enum" holding numbers, a fractional error "code", an object as error
// "data") fails the whole document. Fields that take any JSON value keep it
// with every number as a double.
//
// Writing (ToJSON): the keys above, members marked "omitted when empty"
// left out when empty, object members in ascending key order.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/common/error.h"
#include "pkg/common/json.h"

namespace vorn::openrpc::models {

// An optional record that copies deeply, for the recursive schema: a copy
// never shares its pointee with the original.
template <typename T>
class Boxed {
 public:
  Boxed() = default;
  Boxed(const Boxed& o) : p_(o.p_ ? std::make_unique<T>(*o.p_) : nullptr) {}
  Boxed(Boxed&&) noexcept = default;
  Boxed& operator=(const Boxed& o) {
    if (this != &o) p_ = o.p_ ? std::make_unique<T>(*o.p_) : nullptr;
    return *this;
  }
  Boxed& operator=(Boxed&&) noexcept = default;

  explicit operator bool() const { return p_ != nullptr; }
  T& operator*() { return *p_; }
  const T& operator*() const { return *p_; }
  T* operator->() { return p_.get(); }
  const T* operator->() const { return p_.get(); }
  T* get() { return p_.get(); }
  const T* get() const { return p_.get(); }
  // The held record, created empty first when there is none.
  T& emplace() {
    if (!p_) p_ = std::make_unique<T>();
    return *p_;
  }
  void reset() { p_.reset(); }

 private:
  std::unique_ptr<T> p_;
};

// A JSON Schema fragment.
struct SchemaObject {
  std::string Type;                                // "type" (omitted when empty)
  std::map<std::string, SchemaObject> Properties;  // "properties" (omitted when empty)
  Boxed<SchemaObject> Items;                       // "items" (omitted when empty)
  Boxed<SchemaObject> AdditionalProperties;        // "additionalProperties" (omitted when empty)
  std::string Description;                         // "description" (omitted when empty)
  std::vector<std::string> Enum;                   // "enum" (omitted when empty)
};

struct LicenseObject {
  std::string Name;  // "name"
};

struct InfoObject {
  std::string Version;                 // "version"
  std::string Title;                   // "title"
  std::string Description;             // "description" (omitted when empty)
  std::optional<LicenseObject> License;  // "license" (omitted when empty)
};

struct Server {
  std::string Name;  // "name"
  std::string URL;   // "url"
};

struct Parameter {
  std::string Name;         // "name"
  std::string Description;  // "description" (omitted when empty)
  bool Required = false;    // "required"
  SchemaObject Schema;      // "schema"
};

struct ResultObject {
  std::string Name;         // "name"
  std::string Description;  // "description" (omitted when empty)
  SchemaObject Schema;      // "schema"
};

struct ExampleResultObject {
  std::string Name;  // "name"
  Json Value;        // "value": any JSON value, numbers as doubles
};

struct Example {
  std::string Name;  // "name"
  // "params": JSON objects (or null entries), numbers as doubles; nullopt
  // when the document gives none (written as null, unlike an empty list).
  std::optional<std::vector<Json>> Params;
  ExampleResultObject Result;  // "result"
};

struct ErrorObject {
  int64_t Code = 0;     // "code": a whole number
  std::string Message;  // "message"
  std::string Data;     // "data" (omitted when empty): text only
};

struct Method {
  std::string Name;                 // "name"
  std::string Description;          // "description" (omitted when empty)
  std::vector<Parameter> Params;    // "params"
  ResultObject Result;              // "result"
  std::vector<Example> Examples;    // "examples" (omitted when empty)
  std::vector<ErrorObject> Errors;  // "errors" (omitted when empty)
};

// The document root.
struct OpenRPCSpec {
  std::string OpenRPC;          // "openrpc"
  InfoObject Info;              // "info"
  std::vector<Server> Servers;  // "servers"
  std::vector<Method> Methods;  // "methods"

  // Accepts every document; loading does not call it.
  Status Validate() const;
};

// Decodes one document (the whole text) under the reading rules above. The
// error is the parser's or the first type mismatch, naming the member's
// path ("cannot unmarshal bool into field methods.params.schema.
// additionalProperties of type SchemaObject").
Result<OpenRPCSpec> DecodeOpenRPCSpec(std::string_view text);

// A generic JSON value as the documents keep it: the same value with every
// number a double. Fails on a number too large for a double.
Result<Json> GenericJSON(const OrderedJson& v);

// The JSON form of a record, as described above.
Json ToJSON(const SchemaObject& s);
Json ToJSON(const Parameter& p);
Json ToJSON(const ResultObject& r);
Json ToJSON(const Example& e);
Json ToJSON(const ErrorObject& e);
Json ToJSON(const Method& m);
Json ToJSON(const OpenRPCSpec& spec);

}  // namespace vorn::openrpc::models
