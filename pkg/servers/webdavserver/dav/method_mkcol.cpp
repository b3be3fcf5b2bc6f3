// MKCOL: a new, empty collection.
#include <sys/stat.h>

#include <cerrno>

#include "pkg/servers/webdavserver/dav/methods.h"
#include "pkg/servers/webdavserver/dav/path.h"
#include "pkg/servers/webdavserver/dav/props.h"

namespace vorn::webdavserver::dav {

// Creates one directory through its parent's descriptor, with the lock checks, mkdirat and
// property cleanup done under write_mu.
Outcome ServeMkcol(Ctx& c) {
  if (c.rel.empty()) return Reply(405, "the root collection exists");
  if (HasBody(c)) return Reply(415, "MKCOL with a request body is not supported");
  std::string leaf;
  auto parent = OpenParentToCreate(c.tree, c.rel, &leaf);
  if (!parent) return parent.error();
  // An early answer taken without write_mu; the EEXIST case below covers a name that appears after
  // this check.
  if (StatAt(parent->get(), leaf.c_str(), nullptr)) return Reply(405, "the resource exists");

  std::lock_guard g(c.state.write_mu);
  Outcome o = CheckLocks(c, {{c.rel, false}, {std::string(ParentPath(c.rel)), false}});
  if (o.status) return o;
  if (::mkdirat(parent->get(), leaf.c_str(), 0755) != 0) {
    if (errno == EEXIST) return Reply(405, "the resource exists");
    return FromError(Error::FromErrno("mkdir", errno));
  }
  SyncDir(parent->get());
  // Clears properties stored for an earlier resource at this path.
  PropStore::Remove(c.tree.root_fd(), c.rel);
  return Reply(201);
}

}  // namespace vorn::webdavserver::dav
