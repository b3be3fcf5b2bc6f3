// specscope: loads a directory of OpenRPC documents with the console's
// document code and prints, step by step deeper, the loaded documents, the
// methods of one document (-spec) and the details of one method (-method):
// parameters and result with their types, errors, examples with their
// values. -json prints the whole model instead (one JSON object: every
// document, or the one of -spec, with resolved types). Where a document
// breaks the OpenRPC 1.x meta-schema's rules or has references that cannot
// be followed, that is said on standard error with the document and the
// path; -strict makes it fail.
//
// The listing goes to standard output; progress, problems and fatal
// messages are log lines on standard error. Exit status: 0 when all is
// well, 1 when a document does not load or what was asked for is not
// there, 2 for a bad command line, 3 with -strict when a loaded document
// has problems (meta-schema or references).
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include <fmt/core.h>

#include "pkg/common/flags.h"
#include "pkg/common/json_fwd.h"
#include "pkg/common/log.h"
#include "pkg/common/rawjson.h"
#include "pkg/openrpc/models/describe.h"
#include "pkg/openrpc/orpc_manager.h"
#include "pkg/common/datadir.h"
#include "pkg/version/version.h"

using namespace vorn;
namespace om = vorn::openrpc::models;

namespace {

constexpr int kLoadFailure = 1;
constexpr int kStrictFailure = 3;

template <typename... Args>
void Println(fmt::format_string<Args...> f, Args&&... args) {
  fmt::print(stdout, f, std::forward<Args>(args)...);
  std::fputc('\n', stdout);
}

// A parameter's name; one given by a reference that could not be followed
// is shown by the reference's text.
std::string ParamName(const om::ContentDescriptor& p) {
  if (p.Ref.State() == om::RefState::kUnresolved)
    return fmt::format("{} (unresolved: {})", p.Ref.Ref(), p.Ref.Problem());
  return p.Name;
}

std::string TypeOf(const om::ContentDescriptor& p) {
  return p.Ref.State() == om::RefState::kUnresolved ? "unresolved reference" : om::TypeText(*p.Schema, 3);
}

// An example value as written, or "(none)".
std::string Value(const om::JSONText& v) { return v.empty() ? "(none)" : v; }

void PrintMethod(const std::string& name, const om::Method& m) {
  Println("");
  Println("Details for method '{}':", name);
  Println("Description: {}", m.Description);
  Println("Parameters: {}", m.Params.size());
  if (!m.Params.empty()) {
    Println("Parameter list:");
    for (const auto& p : m.Params)
      Println("  - {}{}: {}: {}", ParamName(p), p.Required ? " (required)" : "", TypeOf(p), p.Description);
  }
  if (m.Result) Println("Result: {}: {}", ParamName(*m.Result), TypeOf(*m.Result));
  else Println("Result: none (a notification)");
  Println("Examples: {}", m.Examples.size());
  for (const auto& e : m.Examples) {
    std::string params;
    if (e.Params) {
      for (size_t i = 0; i < e.Params->size(); i++) {
        const auto& x = (*e.Params)[i];
        if (i) params += ", ";
        std::string n = x.Bare && i < m.Params.size() ? m.Params[i].Name : x.Name;
        params += (n.empty() ? "" : n + "=") + Value(x.Value);
      }
    }
    Println("  - {}: ({}) -> {}", e.Ref.State() == om::RefState::kUnresolved ? e.Ref.Ref() : e.Name, params,
            e.Result ? Value(e.Result->Value) : "(no result given)");
  }
  Println("Errors: {}", m.Errors.size());
  for (const auto& e : m.Errors) {
    if (e.Ref.State() == om::RefState::kUnresolved) Println("  - unresolved reference {}", e.Ref.Ref());
    else Println("  - {}: {}", e.Code, e.Message);
  }
}

// ---- -json ------------------------------------------------------------------

// Writes JSON by hand so that the documents' values (kept as their text)
// go out exactly as written.
class Out {
 public:
  std::string text;
  void Str(std::string_view s) { AppendJSONString(text, s); }
  void Raw(std::string_view json) {
    if (json.empty()) text += "null";
    else rawjson::AppendSafe(text, json);
  }
  void Key(std::string_view k) {
    Comma();
    Str(k);
    text += ":";
    first_ = true;  // the value follows without a comma
    pending_value_ = true;
  }
  void Open(char c) {
    Comma();
    text += c;
    first_ = true;
  }
  void Close(char c) {
    text += c;
    first_ = false;
  }
  void Field(std::string_view k, std::string_view v) { Key(k); Value([&] { Str(v); }); }
  void Field(std::string_view k, bool v) { Key(k); Value([&] { text += v ? "true" : "false"; }); }
  void Field(std::string_view k, int64_t v) { Key(k); Value([&] { text += std::to_string(v); }); }
  void RawField(std::string_view k, std::string_view json) { Key(k); Value([&] { Raw(json); }); }
  template <typename F>
  void Value(F write) {
    Comma();
    write();
    first_ = false;
  }
  void Strings(std::string_view k, const std::vector<std::string>& v) {
    Key(k);
    Open('[');
    for (const auto& s : v) Value([&] { Str(s); });
    Close(']');
  }

 private:
  void Comma() {
    if (pending_value_) {
      pending_value_ = false;
      return;
    }
    if (!first_) text += ",";
  }
  bool first_ = true;
  bool pending_value_ = false;
};

// A schema with its references followed (a cycle or a reference that
// cannot be followed is left as the reference), depth levels deep.
void Schema(Out& o, const om::SchemaObject& s, int depth) {
  if (s.Boolean) {
    o.Value([&] { o.text += *s.Boolean ? "true" : "false"; });
    return;
  }
  o.Open('{');
  if (s.Ref.IsRef()) {
    o.Field("$ref", s.Ref.Ref());
    if (s.Ref.State() == om::RefState::kCycle) o.Field("recursive", true);
    if (s.Ref.State() == om::RefState::kUnresolved) o.Field("unresolved", s.Ref.Problem());
    if (s.Target && depth > 0) {
      o.Key("resolved");
      Schema(o, *s.Target, depth - 1);
    }
    o.Close('}');
    return;
  }
  if (depth <= 0) {
    o.Field("truncated", true);
    o.Close('}');
    return;
  }
  const auto types = s.Type();
  if (!types.empty()) o.Strings("type", types);
  if (!s.Title().empty()) o.Field("title", s.Title());
  if (!s.Description.empty()) o.Field("description", s.Description);
  if (!s.Format().empty()) o.Field("format", s.Format());
  if (!s.Enum.empty()) o.RawField("enum", s.Enum);
  if (!s.Const().empty()) o.RawField("const", s.Const());
  if (!s.Default().empty()) o.RawField("default", s.Default());
  if (!s.Examples().empty()) o.RawField("examples", s.Examples());
  if (!s.Required.empty()) o.Strings("required", s.Required);
  if (!s.Properties.empty()) {
    o.Key("properties");
    o.Open('{');
    for (const auto& [name, p] : s.Properties) {
      o.Key(name);
      Schema(o, *p, depth - 1);
    }
    o.Close('}');
  }
  if (s.Items) {
    o.Key("items");
    Schema(o, *s.Items, depth - 1);
  }
  auto list = [&](std::string_view key, const std::vector<om::SchemaPtr>& l) {
    if (l.empty()) return;
    o.Key(key);
    o.Open('[');
    for (const auto& e : l) Schema(o, *e, depth - 1);
    o.Close(']');
  };
  list("items", s.ItemsList());
  if (s.AdditionalProperties()) {
    o.Key("additionalProperties");
    Schema(o, *s.AdditionalProperties(), depth - 1);
  }
  list("oneOf", s.OneOf());
  list("anyOf", s.AnyOf());
  list("allOf", s.AllOf());
  if (s.Not()) {
    o.Key("not");
    Schema(o, *s.Not(), depth - 1);
  }
  if (!s.Extensions().empty()) o.RawField("extensions", s.Extensions());
  o.Close('}');
}

void Descriptor(Out& o, const om::ContentDescriptor& d) {
  o.Open('{');
  o.Field("name", d.Name);
  if (d.Ref.IsRef()) o.Field("$ref", d.Ref.Ref());
  if (d.Ref.State() == om::RefState::kUnresolved) o.Field("unresolved", d.Ref.Problem());
  o.Field("required", d.Required);
  o.Field("deprecated", d.Deprecated);
  o.Field("summary", d.Summary);
  o.Field("description", d.Description);
  o.Field("type", TypeOf(d));
  o.Key("schema");
  Schema(o, *d.Schema, 8);
  if (!d.Extensions.empty()) o.RawField("extensions", d.Extensions);
  o.Close('}');
}

void Example(Out& o, const om::ExampleObject& e) {
  o.Open('{');
  o.Field("name", e.Name);
  if (e.Ref.IsRef()) o.Field("$ref", e.Ref.Ref());
  o.RawField("value", e.Value);
  o.Close('}');
}

void Method(Out& o, const om::OpenRPCSpec& spec, const om::Method& m) {
  o.Open('{');
  o.Field("name", m.Name);
  o.Field("summary", m.Summary);
  o.Field("description", m.Description);
  o.Field("deprecated", m.Deprecated);
  o.Field("paramStructure", m.ParamStructure);
  o.Field("byPosition", om::ByPosition(spec, m));
  o.Field("notification", !m.Result.has_value());
  std::vector<std::string> tags;
  for (const auto& t : m.Tags) tags.push_back(t.Ref.State() == om::RefState::kUnresolved ? t.Ref.Ref() : t.Name);
  o.Strings("tags", tags);
  o.Key("params");
  o.Open('[');
  for (const auto& p : m.Params) Descriptor(o, p);
  o.Close(']');
  o.Key("result");
  if (m.Result) Descriptor(o, *m.Result);
  else o.Value([&] { o.text += "null"; });
  o.Key("errors");
  o.Open('[');
  for (const auto& e : m.Errors) {
    o.Open('{');
    if (e.Ref.State() == om::RefState::kUnresolved) {
      o.Field("$ref", e.Ref.Ref());
      o.Field("unresolved", e.Ref.Problem());
    } else {
      o.Field("code", e.Code);
      o.Field("message", e.Message);
      if (!e.Data.empty()) o.RawField("data", e.Data);
    }
    o.Close('}');
  }
  o.Close(']');
  o.Key("examples");
  o.Open('[');
  for (const auto& e : m.Examples) {
    o.Open('{');
    o.Field("name", e.Name);
    o.Field("summary", e.Summary);
    o.Field("description", e.Description);
    if (e.Ref.IsRef()) o.Field("$ref", e.Ref.Ref());
    o.Key("params");
    if (e.Params) {
      o.Open('[');
      for (const auto& x : *e.Params) Example(o, x);
      o.Close(']');
    } else {
      o.Value([&] { o.text += "null"; });
    }
    o.Key("result");
    if (e.Result) Example(o, *e.Result);
    else o.Value([&] { o.text += "null"; });
    o.Close('}');
  }
  o.Close(']');
  if (!m.Extensions.empty()) o.RawField("extensions", m.Extensions);
  o.Close('}');
}

void Document(Out& o, const std::string& name, const om::OpenRPCSpec& spec, const std::string& only_method) {
  o.Open('{');
  o.Field("name", name);
  o.Field("openrpc", spec.OpenRPC);
  o.Key("info");
  o.Open('{');
  o.Field("title", spec.Info.Title);
  o.Field("version", spec.Info.Version);
  o.Field("description", spec.Info.Description);
  o.Close('}');
  o.Key("servers");
  o.Open('[');
  for (const auto& s : spec.Servers) {
    o.Open('{');
    o.Field("name", s.Name);
    o.Field("url", s.URL);
    o.Close('}');
  }
  o.Close(']');
  o.Key("methods");
  o.Open('[');
  for (const auto& m : spec.Methods)
    if (only_method.empty() || m.Name == only_method) Method(o, spec, m);
  o.Close(']');
  o.Strings("problems", spec.Problems);
  o.Strings("unresolvedReferences", om::UnresolvedReferences(spec));
  o.Close('}');
}

}  // namespace

int main(int argc, char** argv) {
  FlagSet flags("specscope");
  std::string* dir = flags.String("dir", "pkg/openrpc/services",
                                  "Directory containing OpenRPC specifications (not given: this "
                                  "one below the working directory, else <prefix>/share/vorn/openrpc)");
  std::string* specName = flags.String("spec", "", "Name of the specification to display (optional)");
  std::string* methodName = flags.String("method", "", "Name of the method to display (optional)");
  bool* json = flags.Bool("json", false, "Print the whole model as one JSON object instead of the listing");
  bool* strict = flags.Bool("strict", false,
                            "Exit with status 3 when a document breaks the OpenRPC 1.x meta-schema or has "
                            "references that cannot be followed");
  bool* version = flags.Bool("version", false, "Print the version and exit");
  flags.ParseOrExit(argc, argv);
  if (*version) {
    WriteAll(STDOUT_FILENO, version::Line("specscope") + "\n");
    return 0;
  }
  // Without -dir, the agent's rule: the checkout's directory, then the
  // installed documents.
  if (!flags.Given("dir")) *dir = datadir::Find(datadir::kOpenRPC, {*dir});

  // The documents live until the process ends and are never taken apart:
  // freeing a large document's records one by one would cost more than
  // loading them (a static pointer keeps them reachable for leak checkers).
  static openrpc::ORPCManager* const loaded = new openrpc::ORPCManager(openrpc::NewORPCManager());
  openrpc::ORPCManager& manager = *loaded;

  // Only a missing path gets its own message; any other failure to inspect
  // it surfaces from loading.
  struct stat st{};
  if (::stat(dir->c_str(), &st) != 0 && errno == ENOENT)
    Fatalf("Specification directory does not exist: {}", *dir);

  Logf("Loading specifications from {}...", *dir);
  if (auto st = manager.LoadSpecs(*dir); !st) Fatalf("Failed to load specifications: {}", st.error());

  // Every file is tried; those that did not load are reported after the
  // listing of those that did, and make the exit status 1.
  std::vector<std::string> names = manager.ListSpecs();
  const auto& failures = manager.Failures();
  if (names.empty() && failures.empty()) Fatalf("No specifications found in {}", *dir);
  if (!specName->empty() && !manager.GetSpec(*specName) && !names.empty() && *json)
    Fatalf("Specification not found: {}", *specName);

  if (*json) {
    Out o;
    o.Open('{');
    o.Key("documents");
    o.Open('[');
    for (const auto& name : names)
      if (specName->empty() || name == *specName) Document(o, name, *manager.GetSpec(name), *methodName);
    o.Close(']');
    o.Key("failures");
    o.Open('[');
    for (const auto& f : failures) {
      o.Open('{');
      o.Field("file", f.file);
      o.Field("error", f.error.text());
      o.Close('}');
    }
    o.Close(']');
    o.Close('}');
    Println("{}", o.text);
  } else if (!names.empty()) {
    Println("Loaded specifications:");
    for (const auto& name : names) Println("- {}", name);
  }
  std::fflush(stdout);
  for (const auto& f : failures) Logf("Failed to load specifications: {}", f.error);

  // What is wrong with the documents that loaded: the meta-schema's rules,
  // then the references that could not be followed.
  size_t problems = 0;
  for (const auto& name : names) {
    if (!specName->empty() && name != *specName) continue;
    const om::OpenRPCSpec& spec = *manager.GetSpec(name);
    for (const auto& p : spec.Problems) {
      Logf("Document {} does not follow OpenRPC 1.x: {}", name, p);
      problems++;
    }
    for (const auto& r : om::UnresolvedReferences(spec)) {
      Logf("Document {} has an unresolved reference at {}", name, r);
      problems++;
    }
  }
  if (names.empty()) return kLoadFailure;
  int status = !failures.empty() ? kLoadFailure : *strict && problems > 0 ? kStrictFailure : 0;
  if (*json) return status;

  if (specName->empty()) return status;
  if (!manager.GetSpec(*specName)) Fatalf("Specification not found: {}", *specName);
  Println("");
  Println("Methods in {} specification:", *specName);
  for (const auto& name : manager.ListMethods(*specName)) Println("- {}", name);

  if (methodName->empty()) return status;
  auto method = manager.GetMethod(*specName, *methodName);
  if (!method) Fatalf("Method not found: {}", *methodName);
  PrintMethod(*methodName, *method);
  return status;
}
