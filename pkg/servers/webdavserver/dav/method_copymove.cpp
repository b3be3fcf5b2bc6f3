// COPY and MOVE, within this server: Destination, Depth and Overwrite;
// dead properties travel with their resources, locks do not.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include <fmt/core.h>

#include "pkg/common/strconv.h"
#include "pkg/servers/webdavserver/dav/methods.h"
#include "pkg/servers/webdavserver/dav/path.h"
#include "pkg/servers/webdavserver/dav/props.h"

namespace vorn::webdavserver::dav {

namespace {

// Reports each failed member with its own status in a multi-status body. The returned error sums
// them up with their number and the first one's text, so failures must not be empty.
Outcome PartialFailure(Ctx& c, const std::vector<TreeFailure>& failures, std::string_view what) {
  MultiStatus ms(c.w);
  for (const auto& f : failures) ms.AddStatus(Href(f.rel, false), StatusFor(f.error));
  if (auto st = ms.Finish(); !st) return {0, st.error()};
  return {0, Error(fmt::format("{}: {} member(s) failed: {}", what, failures.size(),
                               failures[0].error.text()))};
}

// MOVE: one rename under the namespace lock (a copy and a removal when
// the destination lies on another file system below the root); the
// directories are flushed after the lock is released.
Outcome ServeMove(Ctx& c, const FileInfo& src_info, int src_dir, const std::string& src_leaf,
                  const std::string& dst, int dst_dir, const std::string& dst_leaf, bool overwrite,
                  const std::vector<LockTarget>& targets) {
  const int root = c.tree.root_fd();
  std::vector<TreeFailure> failures;
  bool exists;
  std::optional<Error> props_error;
  {
    std::lock_guard g(c.state.write_mu);
    exists = static_cast<bool>(StatAt(dst_dir, dst_leaf.c_str(), nullptr));
    if (exists && !overwrite) return Reply(412, "the destination exists and Overwrite is F");
    Outcome o = CheckLocks(c, targets);
    if (o.status) return o;
    if (exists) {
      if (!RemoveTree(dst_dir, dst_leaf, dst, &failures))
        return PartialFailure(c, failures, "removing the destination");
      c.state.locks.RemoveTree(dst);
      PropStore::Remove(root, dst);
    }
    if (::renameat(src_dir, src_leaf.c_str(), dst_dir, dst_leaf.c_str()) != 0) {
      if (errno != EXDEV) return FromError(Error::FromErrno("rename", errno));
      // Another file system below the root: copy, then remove the source.
      auto fd = ::openat(src_dir, src_leaf.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC);
      if (fd < 0) return FromError(Error::FromErrno("open", errno));
      UniqueFd guard(fd);
      if (!CopyTree(fd, src_info, dst_dir, dst_leaf, dst, true, &failures))
        return PartialFailure(c, failures, "moving across file systems");
      if (!RemoveTree(src_dir, src_leaf, c.rel, &failures))
        return PartialFailure(c, failures, "removing the moved source");
    }
    c.state.locks.RemoveTree(c.rel);
    // The resource has moved whatever happens to its properties now; a
    // failure there is logged, not answered as if the move had failed.
    if (auto st = PropStore::Move(root, c.rel, dst); !st) props_error = st.error();
  }
  SyncDir(src_dir);
  SyncDir(dst_dir);
  if (props_error) return {exists ? 204 : 201, Error::Wrap("moving dead properties", *props_error)};
  return Reply(exists ? 204 : 201);
}

}  // namespace

Outcome ServeCopyMove(Ctx& c, bool move) {
  std::string header = c.req.headers.Get("Destination");
  if (header.empty()) return Reply(400, "Destination header missing");
  auto dst = DestinationPath(header, c.req.host, c.req.tls);
  if (!dst && dst.error().sys_errno() == EREMOTE && c.state.own_origin) {
    // Another name of this server (its host list) is this server.
    std::string_view d = header;
    size_t scheme_end = d.find("://");
    std::string_view rest = d.substr(scheme_end + 3);
    std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
    if (size_t at = authority.rfind('@'); at != std::string_view::npos)
      authority = authority.substr(at + 1);
    std::string origin = fmt::format("{}://{}", d.substr(0, scheme_end), authority);
    if (c.state.own_origin(origin, c.req.host, c.req.tls))
      dst = DestinationPath(header, authority, c.req.tls);
  }
  if (!dst) {
    switch (dst.error().sys_errno()) {
      case EREMOTE: return Reply(502, dst.error());
      case EINVAL: return Reply(400, dst.error());
      default: return Reply(403, Error::Wrap("Destination", dst.error()));
    }
  }
  bool overwrite = true;
  if (std::string ow = c.req.headers.Get("Overwrite"); !ow.empty()) {
    if (EqualFold(ow, "T")) {
      overwrite = true;
    } else if (EqualFold(ow, "F")) {
      overwrite = false;
    } else {
      return Reply(400, "Overwrite must be T or F");
    }
  }
  bool deep = true;
  if (std::string d = c.req.headers.Get("Depth"); !d.empty()) {
    if (EqualFold(d, "infinity")) {
      deep = true;
    } else if (d == "0" && !move) {
      deep = false;
    } else {
      return Reply(400, fmt::format("{} does not accept Depth: {}", c.req.method, d));
    }
  }
  if (c.rel.empty()) return Reply(403, "the root collection cannot be copied or moved");
  if (dst->empty()) return Reply(403, "the root collection cannot be overwritten");
  if (*dst == c.rel) return Reply(403, "source and destination are the same");
  if (InTree(*dst, c.rel)) return Reply(403, "the destination contains the source");

  // The source: MOVE takes the entry itself (a link moves as a link), COPY
  // its content (a link inside the root is followed).
  std::string src_leaf;
  auto src_parent = c.tree.OpenParent(c.rel, &src_leaf);
  if (!src_parent) return FromError(src_parent.error());
  UniqueFd src_fd;
  Result<FileInfo> src_info = std::unexpected(Error("unset"));
  if (move) {
    src_info = StatAt(src_parent->get(), src_leaf.c_str(), nullptr);
  } else {
    auto fd = c.tree.Open(c.rel, O_RDONLY | O_NONBLOCK);
    if (!fd) return FromError(fd.error());
    src_info = StatFd(fd->get());
    src_fd = std::move(*fd);
  }
  if (!src_info) return FromError(src_info.error());
  if (src_info->is_dir && InTree(c.rel, *dst))
    return Reply(403, "the destination lies inside the source");

  std::string dst_leaf;
  auto dst_parent = OpenParentToCreate(c.tree, *dst, &dst_leaf, "destination's parent collection");
  if (!dst_parent) return dst_parent.error();
  if (int cond = CheckConditions(c.req, &*src_info, false)) return Reply(cond, "precondition failed");

  std::vector<LockTarget> targets{{*dst, true}, {std::string(ParentPath(*dst)), false}};
  if (move) {
    targets.push_back({c.rel, true});
    targets.push_back({std::string(ParentPath(c.rel)), false});
  }
  const int root = c.tree.root_fd();
  std::vector<TreeFailure> failures;
  if (move) return ServeMove(c, *src_info, src_parent->get(), src_leaf, *dst, dst_parent->get(),
                             dst_leaf, overwrite, targets);

  // COPY checks first, then writes the copy under a temporary name without
  // holding the namespace lock, and names it in one commit, checked again:
  // the destination is never seen half copied, and a lock taken meanwhile
  // is honoured.
  {
    std::lock_guard g(c.state.write_mu);
    bool exists = static_cast<bool>(StatAt(dst_parent->get(), dst_leaf.c_str(), nullptr));
    if (exists && !overwrite) return Reply(412, "the destination exists and Overwrite is F");
    Outcome o = CheckLocks(c, targets);
    if (o.status) return o;
  }
  const int dir = dst_parent->get();
  std::string tmp = TempName();
  UniqueFd file;
  bool copied = CopyInto(src_fd.get(), *src_info, dir, tmp, *dst, deep, &failures, &file);
  if (!copied && (failures.empty() || (failures.size() == 1 && failures[0].rel == *dst))) {
    std::vector<TreeFailure> ignored;
    RemoveTree(dir, tmp, *dst, &ignored);
    return FromError(failures.empty() ? Error("copy failed") : failures[0].error);
  }
  if (c.state.copy_written) c.state.copy_written(*dst);
  bool exists = false, named = false;
  Outcome refused;
  std::optional<Error> props_error;
  std::vector<TreeFailure> old_failures;
  Status st = c.state.committer.Commit(file.get(), dir, [&] {
    exists = static_cast<bool>(StatAt(dir, dst_leaf.c_str(), nullptr));
    if (exists && !overwrite) {
      refused = Reply(412, "the destination exists and Overwrite is F");
      return false;
    }
    refused = CheckLocks(c, targets);
    if (refused.status) return false;
    if (exists) {
      // A file is replaced by the rename itself; anything else (a
      // collection, or another kind than the copy) goes first.
      bool link = false;
      auto old = StatAt(dir, dst_leaf.c_str(), &link);
      if (old && (old->is_dir || src_info->is_dir) &&
          !RemoveTree(dir, dst_leaf, *dst, &old_failures))
        return false;
      c.state.locks.RemoveTree(*dst);
      PropStore::Remove(root, *dst);
    }
    if (::renameat(dir, tmp.c_str(), dir, dst_leaf.c_str()) != 0) {
      refused = FromError(Error::FromErrno("rename", errno));
      return false;
    }
    named = true;
    if (auto ps = PropStore::Copy(root, c.rel, *dst, deep); !ps) props_error = ps.error();
    return true;
  });
  if (!named) {
    std::vector<TreeFailure> ignored;
    RemoveTree(dir, tmp, *dst, &ignored);
    if (!old_failures.empty()) return PartialFailure(c, old_failures, "removing the destination");
    if (refused.status) return refused;
    if (!st) return FromError(st.error());
    return FromError(Error("the copy could not be named"));
  }
  if (!st) return FromError(st.error());
  if (!copied) return PartialFailure(c, failures, "copying");
  if (props_error) return {exists ? 204 : 201, Error::Wrap("copying dead properties", *props_error)};
  return Reply(exists ? 204 : 201);
}

}  // namespace vorn::webdavserver::dav
