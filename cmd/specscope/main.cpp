// specscope: loads a directory of OpenRPC documents with the console's
// document code and prints, step by step deeper, the loaded documents, the
// methods of one document (-spec) and the details of one method (-method).
// The listing goes to standard output; progress and fatal messages are log
// lines on standard error (a fatal one ends the program with status 1).
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>

#include <fmt/core.h>

#include "pkg/common/flags.h"
#include "pkg/common/log.h"
#include "pkg/openrpc/manager.h"

using namespace vorn;

namespace {

template <typename... Args>
void Println(fmt::format_string<Args...> f, Args&&... args) {
  fmt::print(stdout, f, std::forward<Args>(args)...);
  std::fputc('\n', stdout);
}

void PrintMethod(const std::string& name, const openrpc::models::Method& m) {
  Println("");
  Println("Details for method '{}':", name);
  Println("Description: {}", m.Description);
  Println("Parameters: {}", m.Params.size());
  if (!m.Params.empty()) {
    Println("Parameter list:");
    for (const auto& p : m.Params)
      Println("  - {}{}: {}", p.Name, p.Required ? " (required)" : "", p.Description);
  }
  Println("Result: {}", m.Result.Name);
  Println("Examples: {}", m.Examples.size());
  Println("Errors: {}", m.Errors.size());
}

}  // namespace

int main(int argc, char** argv) {
  FlagSet flags("specscope");
  std::string* dir = flags.String("dir", "pkg/openrpc/services",
                                  "Directory containing OpenRPC specifications");
  std::string* specName = flags.String("spec", "", "Name of the specification to display (optional)");
  std::string* methodName = flags.String("method", "", "Name of the method to display (optional)");
  flags.ParseOrExit(argc, argv);

  openrpc::ORPCManager manager = openrpc::NewORPCManager();

  // Only a missing path gets its own message; any other failure to inspect
  // it surfaces from loading.
  struct stat st{};
  if (::stat(dir->c_str(), &st) != 0 && errno == ENOENT)
    Fatalf("Specification directory does not exist: {}", *dir);

  Logf("Loading specifications from {}...", *dir);
  if (auto loaded = manager.LoadSpecs(*dir); !loaded)
    Fatalf("Failed to load specifications: {}", loaded.error());

  std::vector<std::string> names = manager.ListSpecs();
  if (names.empty()) Fatalf("No specifications found in {}", *dir);
  Println("Loaded specifications:");
  for (const auto& name : names) Println("- {}", name);

  if (specName->empty()) return 0;
  if (!manager.GetSpec(*specName)) Fatalf("Specification not found: {}", *specName);
  Println("");
  Println("Methods in {} specification:", *specName);
  for (const auto& name : manager.ListMethods(*specName)) Println("- {}", name);

  if (methodName->empty()) return 0;
  auto method = manager.GetMethod(*specName, *methodName);
  if (!method) Fatalf("Method not found: {}", *methodName);
  PrintMethod(*methodName, *method);
  return 0;
}
