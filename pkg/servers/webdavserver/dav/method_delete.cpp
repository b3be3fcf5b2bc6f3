// DELETE: a file, or a collection with everything below it; members that
// cannot be removed are reported in a 207 Multi-Status.
#include <cerrno>

#include <fmt/core.h>

#include "pkg/common/strconv.h"
#include "pkg/servers/webdavserver/dav/methods.h"
#include "pkg/servers/webdavserver/dav/path.h"
#include "pkg/servers/webdavserver/dav/props.h"

namespace vorn::webdavserver::dav {

// Removes the resource through its parent directory's descriptor and the leaf name. Metadata is
// read and preconditions are tested first; lock checks, removal and cleanup then run under
// write_mu. Locks and stored properties are dropped only after the whole tree is gone, so a
// partial failure leaves both in place.
Outcome ServeDelete(Ctx& c) {
  if (c.rel.empty()) return Reply(403, "the root collection cannot be deleted");
  std::string depth = c.req.headers.Get("Depth");
  if (!depth.empty() && !EqualFold(depth, "infinity"))
    return Reply(400, "DELETE accepts only Depth: infinity");
  std::string leaf;
  auto parent = c.tree.OpenParent(c.rel, &leaf);
  if (!parent) return FromError(parent.error());
  auto fi = StatAt(parent->get(), leaf.c_str(), nullptr);
  if (!fi) return FromError(fi.error());
  if (int cond = CheckConditions(c.req, &*fi, false)) return Reply(cond, "precondition failed");

  std::lock_guard g(c.state.write_mu);
  // The flag true asks for the whole subtree; the parent is checked too because it loses a member.
  Outcome o = CheckLocks(c, {{c.rel, true}, {std::string(ParentPath(c.rel)), false}});
  if (o.status) return o;
  std::vector<TreeFailure> failures;
  if (RemoveTree(parent->get(), leaf, c.rel, &failures)) {
    SyncDir(parent->get());
    // Locks and properties go with their resources.
    c.state.locks.RemoveTree(c.rel);
    PropStore::Remove(c.tree.root_fd(), c.rel);
    return Reply(204);
  }
  // If the target itself is the sole failure, a plain error status says it all; otherwise each
  // failing path gets its own entry.
  if (failures.size() == 1 && failures[0].rel == c.rel) return FromError(failures[0].error);
  MultiStatus ms(c.w);
  for (const auto& f : failures) ms.AddStatus(Href(f.rel, false), StatusFor(f.error));
  if (auto st = ms.Finish(); !st) return {0, st.error()};
  return {0, Error(fmt::format("{} of {} could not be deleted: {}", failures.size(),
                               Href(c.rel, fi->is_dir), failures[0].error.text()))};
}

}  // namespace vorn::webdavserver::dav
