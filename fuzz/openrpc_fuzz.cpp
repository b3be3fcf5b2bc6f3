// OpenRPC documents loaded as the console loads them (a directory of
// files, references resolved), then the console's page for each method of
// each document, written out as JSON the way a template walks it.
#include "fuzz/fuzz.h"
#include "pkg/common/json.h"
#include "pkg/servers/ui/controllers/openrpc_controller.h"
#include "pkg/servers/ui/models/openrpc_manager.h"
#include "pkg/template/template.h"

namespace {

// The seam: the page data the console builds for one spec and method.
void ShowPage(const vorn::ui::models::OpenRPCUIManager& manager, const std::string& spec,
              const std::string& method) {
  auto page = vorn::ui::controllers::BuildRPCUIPage(manager, spec, method, "/tmp/vorn-rpc.sock");
  (void)vorn::EncodeJSON(vorn::tmpl::Value(std::move(page)).ToJSON());
}

}  // namespace

VORN_FUZZ_TARGET(data, size) {
  vorn::fuzz::ClearScratchDir();
  vorn::fuzz::WriteScratchFile("specs/doc.json", vorn::fuzz::Text(data, size));
  auto manager = vorn::ui::models::NewOpenRPCManagerFrom({vorn::fuzz::ScratchDir() + "/specs"});
  ShowPage(*manager, "", "");
  for (const auto& spec : manager->ListSpecs()) {
    ShowPage(*manager, spec, "");
    for (const auto& method : manager->ListMethods(spec)) ShowPage(*manager, spec, method);
  }
  return 0;
}
