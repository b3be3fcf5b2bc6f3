// OpenRPC documents loaded as the console and specscope load them (a file
// in a directory), then everything the console shows of them: the listings,
// each method, its JSON form and its example parameters.
#include "fuzz/fuzz.h"
#include "pkg/common/json.h"
#include "pkg/openrpc/manager.h"
#include "pkg/openrpc/models/models.h"
#include "pkg/servers/ui/models/openrpc_manager.h"

VORN_FUZZ_TARGET(data, size) {
  std::string path = vorn::fuzz::WriteScratchFile("specs/doc.json", vorn::fuzz::Text(data, size));
  vorn::openrpc::ORPCManager manager;
  if (!manager.LoadSpec(path)) return 0;
  const auto* spec = manager.GetSpec("doc");
  if (!spec) vorn::fuzz::Fail("a loaded document is not listed");
  (void)vorn::EncodeJSON(vorn::openrpc::models::ToJSON(*spec));
  for (const auto& name : manager.ListMethods("doc")) {
    auto method = manager.GetMethod("doc", name);
    if (!method) vorn::fuzz::Fail("a listed method is not found: " + name);
    (void)vorn::EncodeJSON(vorn::ui::models::generateExampleParams(method->Params));
    (void)vorn::ui::models::FormatValue(vorn::openrpc::models::ToJSON(*method));
  }
  return 0;
}
