// specscope: loads a directory of OpenRPC documents with the console's
// document code and prints, step by step deeper, the loaded documents, the
// methods of one document (-spec) and the details of one method (-method).
// The listing goes to standard output; progress and fatal messages are log
// lines on standard error (a fatal one ends the program with status 1).
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include <fmt/core.h>

#include "pkg/common/flags.h"
#include "pkg/common/log.h"
#include "pkg/openrpc/orpc_manager.h"
#include "pkg/common/datadir.h"
#include "pkg/version/version.h"

using namespace vorn;

namespace {

template <typename... Args>
void Println(fmt::format_string<Args...> f, Args&&... args) {
  fmt::print(stdout, f, std::forward<Args>(args)...);
  std::fputc('\n', stdout);
}

// A parameter's name; one given by a reference that could not be followed
// is shown by the reference's text.
std::string ParamName(const openrpc::models::ContentDescriptor& p) {
  if (p.Ref.State() == openrpc::models::RefState::kUnresolved)
    return fmt::format("{} (unresolved: {})", p.Ref.Ref(), p.Ref.Problem());
  return p.Name;
}

void PrintMethod(const std::string& name, const openrpc::models::Method& m) {
  Println("");
  Println("Details for method '{}':", name);
  Println("Description: {}", m.Description);
  Println("Parameters: {}", m.Params.size());
  if (!m.Params.empty()) {
    Println("Parameter list:");
    for (const auto& p : m.Params)
      Println("  - {}{}: {}", ParamName(p), p.Required ? " (required)" : "", p.Description);
  }
  Println("Result: {}", m.Result ? ParamName(*m.Result) : "");
  Println("Examples: {}", m.Examples.size());
  Println("Errors: {}", m.Errors.size());
}

}  // namespace

int main(int argc, char** argv) {
  FlagSet flags("specscope");
  std::string* dir = flags.String("dir", "pkg/openrpc/services",
                                  "Directory containing OpenRPC specifications (not given: this "
                                  "one below the working directory, else <prefix>/share/vorn/openrpc)");
  std::string* specName = flags.String("spec", "", "Name of the specification to display (optional)");
  std::string* methodName = flags.String("method", "", "Name of the method to display (optional)");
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
  if (!names.empty()) {
    Println("Loaded specifications:");
    for (const auto& name : names) Println("- {}", name);
  }
  std::fflush(stdout);
  for (const auto& f : failures) Logf("Failed to load specifications: {}", f.error);
  if (names.empty()) return 1;
  const int status = failures.empty() ? 0 : 1;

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
