// PUT: the body (spooled by the HTTP layer before the handler runs) is
// named as a temporary file beside the target, or copied into an unnamed
// one there, then committed: flushed to disk and linked as the target, or
// renamed over it (commit.h), so an interrupted upload leaves the old
// content untouched. A symbolic link at the target is replaced, never
// followed.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <memory>

#include "pkg/servers/webdavserver/dav/methods.h"
#include "pkg/servers/webdavserver/dav/path.h"
#include "pkg/servers/webdavserver/dav/props.h"

namespace vorn::webdavserver::dav {

namespace {

constexpr size_t kChunk = 256 * 1024;

// The state of the entry at leaf: missing, or its metadata (a link's
// target's, when it resolves inside the root). *link tells whether leaf is
// a symbolic link, which a PUT replaces with a regular file.
Result<std::optional<FileInfo>> Existing(const Ctx& c, int parent, const std::string& leaf,
                                         bool* link) {
  *link = false;
  auto fi = StatAt(parent, leaf.c_str(), link);
  if (!fi) {
    if (fi.error().sys_errno() == ENOENT) return std::optional<FileInfo>();
    return std::unexpected(fi.error());
  }
  if (*link) {
    if (auto target = c.tree.Stat(c.rel)) return std::optional<FileInfo>(*target);
  }
  return std::optional<FileInfo>(*fi);
}

// Gives the spooled body file a name in dir: true when it has one.
bool LinkSpool(int spool, int dir, const std::string& name) {
  std::string proc = fmt::format("/proc/self/fd/{}", spool);
  return ::linkat(AT_FDCWD, proc.c_str(), dir, name.c_str(), AT_SYMLINK_FOLLOW) == 0;
}

// Copies the body into fd, through a buffer no larger than the body
// (and left uninitialised: a small PUT should not clear a large one).
Outcome CopyBody(Ctx& c, int fd) {
  size_t size = kChunk;
  if (c.req.content_length >= 0 && static_cast<uint64_t>(c.req.content_length) < size)
    size = std::max<size_t>(static_cast<size_t>(c.req.content_length), 1);
  std::unique_ptr<char[]> buf(new char[size]);
  for (;;) {
    auto n = c.req.body->Read(buf.get(), size);
    if (!n) return Reply(400, Error::Wrap("reading request body", n.error()));
    if (*n == 0) return {};
    size_t off = 0;
    while (off < *n) {
      ssize_t w = ::write(fd, buf.get() + off, *n - off);
      if (w < 0) {
        if (errno == EINTR) continue;
        return FromError(Error::FromErrno("write", errno));
      }
      off += static_cast<size_t>(w);
    }
  }
}

std::vector<LockTarget> PutTargets(const Ctx& c, bool exists) {
  std::vector<LockTarget> t{{c.rel, false}};
  if (!exists) t.push_back({std::string(ParentPath(c.rel)), false});  // a new member
  return t;
}

}  // namespace

Outcome ServePut(Ctx& c) {
  if (c.rel.empty()) return Reply(405, "the root collection cannot be replaced");
  if (c.req.headers.Has("Content-Range"))
    return Reply(400, "partial PUT with Content-Range is not supported");
  std::string leaf;
  auto parent = OpenParentToCreate(c.tree, c.rel, &leaf);
  if (!parent) return parent.error();
  bool link = false;
  auto old = Existing(c, parent->get(), leaf, &link);
  if (!old) return FromError(old.error());
  if (*old && (*old)->is_dir) return Reply(405, "a collection exists at this path");
  if (int cond = CheckConditions(c.req, *old ? &**old : nullptr, false))
    return Reply(cond, "precondition failed");
  {
    std::lock_guard g(c.state.write_mu);
    Outcome o = CheckLocks(c, PutTargets(c, old->has_value()));
    if (o.status) return o;
  }

  std::string tmp = TempName();
  bool committed = false;
  struct Cleanup {
    int dir;
    const std::string& name;
    const bool& committed;
    bool named = false;
    ~Cleanup() {
      if (named && !committed) ::unlinkat(dir, name.c_str(), 0);
    }
  } cleanup{parent->get(), tmp, committed};

  // The body is already on disk when the server spooled it to a file of
  // this file system: that file is named in place of a copy.
  // Otherwise the body goes into an unnamed file of the directory: making
  // its inode does not hold the directory's lock, which every other
  // create and rename in the directory needs, and a new resource is then
  // named with one link instead of a create and a rename.
  UniqueFd out;
  bool unnamed = false;
  int fd = c.req.body->file();
  if (fd >= 0 && LinkSpool(fd, parent->get(), tmp)) {
    cleanup.named = true;
  } else {
    fd = ::openat(parent->get(), ".", O_TMPFILE | O_WRONLY | O_CLOEXEC, 0666);
    if (fd >= 0) {
      unnamed = true;
    } else {
      fd = ::openat(parent->get(), tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                    0666);
      if (fd < 0) return FromError(Error::FromErrno("create", errno));
      cleanup.named = true;
    }
    out.reset(fd);
    if (Outcome o = CopyBody(c, fd); o.status) return o;
  }
  if (link) {
    // A link is replaced by a regular file of its own, never given the
    // mode of what it pointed at: 0644 less the umask (the new file's
    // mode is 0666 less the umask).
    if (auto self = StatFd(fd)) ::fchmod(fd, self->mode & 0644);
  } else if (*old) {
    ::fchmod(fd, (*old)->mode & 07777);  // a replaced file keeps its mode
  }
  auto written = StatFd(fd);

  // The file is flushed, named and its directory flushed by the
  // committer, together with the other writes committed meanwhile. The
  // thread waits on the disk there, so it steps out of the handler
  // threads first: reads keep their threads, and many writes can wait
  // together and share each flush.
  if (c.req.threads) c.req.threads->StepOut();
  bool existed = false;
  Outcome refused;
  Status st = c.state.committer.Commit(fd, parent->get(), [&] {
    // Locks may have been taken while the body arrived.
    bool now_link = false;
    auto now_there = Existing(c, parent->get(), leaf, &now_link);
    existed = now_there && now_there->has_value();
    refused = CheckLocks(c, PutTargets(c, existed));
    if (refused.status) return false;
    if (unnamed) {
      if (!existed && LinkSpool(fd, parent->get(), leaf)) {
        committed = true;
        PropStore::Remove(c.tree.root_fd(), c.rel);
        return true;
      }
      // Something is there: the file gets a temporary name to be renamed
      // over it.
      if (!LinkSpool(fd, parent->get(), tmp)) {
        refused = FromError(Error::FromErrno("link", errno));
        return false;
      }
      cleanup.named = true;
    }
    if (::renameat(parent->get(), tmp.c_str(), parent->get(), leaf.c_str()) != 0) {
      refused = FromError(Error::FromErrno("rename", errno));
      return false;
    }
    committed = true;
    // A new resource starts without the properties of an earlier one.
    if (!existed) PropStore::Remove(c.tree.root_fd(), c.rel);
    return true;
  });
  if (refused.status) return refused;
  if (!st) return FromError(st.error());
  if (written) c.w.header().Set("ETag", ETag(*written));
  return Reply(existed ? 204 : 201);
}

}  // namespace vorn::webdavserver::dav
