#include "pkg/servers/webdavserver/dav/fs.h"

#include <dirent.h>
#include <ftw.h>
#include <fcntl.h>
#include <limits.h>
#include <sys/random.h>
#include <unistd.h>

#include <cerrno>
#include <atomic>
#include <climits>
#include <cstring>
#include <cstdlib>
#include <mutex>
#include <map>
#include <condition_variable>
#include <set>
#include <system_error>
#include <thread>
#include <utility>

#include <fmt/core.h>

#include "pkg/servers/webdavserver/dav/path.h"

namespace vorn::webdavserver::dav {

namespace {

// Counted over a whole walk, not per segment: the 41st expansion fails with ELOOP, which is also
// how a cycle of links ends.
constexpr int kMaxLinks = 40;

FileInfo FromStatx(const struct statx& st) {
  FileInfo fi;
  fi.is_dir = S_ISDIR(st.stx_mode);
  fi.is_regular = S_ISREG(st.stx_mode);
  fi.size = static_cast<int64_t>(st.stx_size);
  fi.mode = st.stx_mode;
  fi.mtime.tv_sec = st.stx_mtime.tv_sec;
  fi.mtime.tv_nsec = st.stx_mtime.tv_nsec;
  // statx reports in stx_mask which fields it filled; without this bit stx_btime holds nothing
  // usable.
  if (st.stx_mask & STATX_BTIME) {
    fi.btime.tv_sec = st.stx_btime.tv_sec;
    fi.btime.tv_nsec = st.stx_btime.tv_nsec;
  } else {
    fi.btime = fi.mtime;
  }
  fi.ino = st.stx_ino;
  // Major number in the upper half, minor in the lower: device 8:1 becomes 0x800000001.
  // CurrentTree in handler.cpp packs its own statx result the same way and compares the two, so
  // both must change together.
  fi.dev = (static_cast<uint64_t>(st.stx_dev_major) << 32) | st.stx_dev_minor;
  return fi;
}

constexpr unsigned kStatxMask = STATX_TYPE | STATX_MODE | STATX_SIZE | STATX_MTIME |
                                STATX_INO | STATX_BTIME;

Error Escape() { return Error("path leads outside the served directory", EXDEV); }

// Reads errno on entry, so it has to come straight after the failed call, before anything that
// could overwrite it.
std::unexpected<Error> Errno(std::string_view what) {
  return FailErrno(what, errno);
}

// The segments still to walk, the next one last.
using Todo = std::vector<std::string>;

// Puts the segments of path before those in todo.
void PushFront(Todo& todo, std::string_view path) {
  // Scans from the right because the walk takes segments from the back: "a/b" pushes b, then a.
  // Leading, doubled and trailing slashes produce no segment.
  size_t end = path.size();
  while (end > 0) {
    size_t slash = path.rfind('/', end - 1);
    size_t begin = slash == std::string_view::npos ? 0 : slash + 1;
    if (end > begin) todo.emplace_back(path.substr(begin, end - begin));
    if (slash == std::string_view::npos) break;
    end = slash;
  }
}

Result<std::string> ReadLinkAt(int dirfd, const char* name) {
  std::string buf(PATH_MAX, '\0');
  ssize_t n = ::readlinkat(dirfd, name, buf.data(), buf.size());
  if (n < 0) return Errno("readlink");
  // readlink cuts a long target off without an error, so a completely filled buffer counts as too
  // long.
  if (static_cast<size_t>(n) >= buf.size()) return std::unexpected(Error("symbolic link too long", ENAMETOOLONG));
  buf.resize(n);
  return buf;
}

}  // namespace

Result<FileInfo> StatFd(int fd) {
  struct statx st;
  if (::statx(fd, "", AT_EMPTY_PATH, kStatxMask, &st) != 0) return Errno("stat");
  return FromStatx(st);
}

Result<FileInfo> StatAt(int dirfd, const char* name, bool* is_symlink) {
  struct statx st;
  if (::statx(dirfd, name, AT_SYMLINK_NOFOLLOW, kStatxMask, &st) != 0) return Errno("stat");
  // A link has both is_dir and is_regular false, just like a device, so a caller that must tell
  // them apart needs this flag.
  if (is_symlink) *is_symlink = S_ISLNK(st.stx_mode);
  return FromStatx(st);
}

void AppendETag(std::string& out, const FileInfo& fi) {
  // Nanoseconds since the epoch in one number, so two writes within the same second can still give
  // different tags.
  uint64_t ns = static_cast<uint64_t>(fi.mtime.tv_sec) * 1000000000ull +
                static_cast<uint64_t>(fi.mtime.tv_nsec);
  char buf[40];
  // Filled from the end because hex digits come out lowest first; size is therefore written before
  // the time though it stands after it. Two 16-digit numbers, two quotes and the dash need 35 of
  // the 40 bytes.
  char* p = buf + sizeof buf;
  *--p = '"';
  auto hex = [&p](uint64_t v) {
    // The test comes after the first digit so that zero gives "0" and not an empty field.
    do {
      *--p = "0123456789abcdef"[v & 15];
      v >>= 4;
    } while (v);
  };
  hex(static_cast<uint64_t>(fi.size));
  *--p = '-';
  hex(ns);
  *--p = '"';
  out.append(p, buf + sizeof buf - p);
}

std::string ETag(const FileInfo& fi) {
  std::string out;
  AppendETag(out, fi);
  return out;
}

Result<Tree> Tree::Open(const std::string& root) {
  // O_PATH suffices since the descriptor only serves as a base for the *at calls. Without
  // O_NOFOLLOW, the configured root may itself be a symbolic link.
  int fd = ::open(root.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return FailErrno("open served directory " + root, errno);
  return Tree(UniqueFd(fd), root);
}

Result<UniqueFd> Tree::Walk(std::string_view rel, bool parent_only, int final_flags,
                            std::string* leaf) const {
  // Walking up pops this stack instead of opening "..", so a directory moved during the walk
  // cannot lead it elsewhere. With dir/sub/up-in -> ../../dir/file, the stack holds dir and sub,
  // the two ".." empty it, and dir and file are then opened from the root.
  std::vector<UniqueFd> stack;  // directories below the root, innermost last
  auto cur = [&] { return stack.empty() ? root_.get() : stack.back().get(); };
  Todo todo;
  PushFront(todo, rel);
  int links = 0;
  int flags = (final_flags ? final_flags : O_PATH) | O_NOFOLLOW | O_CLOEXEC;

  // Replaces the link name in dir by its target at the front of todo.
  auto expand = [&](int dir, const std::string& name) -> Status {
    if (++links > kMaxLinks) return std::unexpected(Error("too many levels of symbolic links", ELOOP));
    auto target = ReadLinkAt(dir, name.c_str());
    if (!target) return std::unexpected(target.error());
    if (!target->empty() && (*target)[0] == '/') {
      // Absolute: allowed only into the root's real path.
      char* real = ::realpath(path_.c_str(), nullptr);
      if (!real) return Errno("realpath");
      std::string base = real;
      ::free(real);
      std::string_view t = *target;
      // Compared as text, on a segment boundary: with base /srv/dav, /srv/dav/dir/file leaves
      // /dir/file to walk, while /srv/davx is refused. A base of "/" already ends in the slash,
      // hence its own case.
      if (t == base || (t.size() > base.size() && t.substr(0, base.size()) == base &&
                        (base == "/" || t[base.size()] == '/'))) {
        // The rest counts from the root, so the walk restarts there. This may close dir, which is
        // why the link was read first. Any ".." in the rest still meets the check against an empty
        // stack.
        stack.clear();
        PushFront(todo, t.substr(base.size()));
        return Ok();
      }
      return std::unexpected(Escape());
    }
    // A relative target counts from the directory holding the link, which is still the current one
    // because the link itself was never pushed.
    PushFront(todo, *target);
    return Ok();
  };

  while (!todo.empty()) {
    std::string c = std::move(todo.back());
    todo.pop_back();
    if (c.empty() || c == ".") continue;
    if (c == "..") {
      if (stack.empty()) return std::unexpected(Escape());
      stack.pop_back();
      continue;
    }
    int dir = cur();
    // Worked out anew for each segment: expanding a final link adds segments, and only the last of
    // those gets the caller's flags.
    bool last = todo.empty();
    if (last && parent_only) {
      // The caller needs a descriptor of its own, as those on the stack close on return and the
      // root's belongs to the Tree. The leaf is not looked up, so it may be missing or a link.
      int fd = ::openat(dir, ".", O_PATH | O_DIRECTORY | O_CLOEXEC);
      if (fd < 0) return Errno("open");
      *leaf = std::move(c);
      return UniqueFd(fd);
    }
    // With O_PATH, O_NOFOLLOW opens a link itself instead of failing, so links in the middle are
    // found by the statx below and not by an error.
    int fd = ::openat(dir, c.c_str(), last ? flags : (O_PATH | O_NOFOLLOW | O_CLOEXEC));
    if (fd < 0) {
      // O_NOFOLLOW met a link: ELOOP, or ENOTDIR together with O_DIRECTORY.
      int err = errno;
      struct statx st;
      // ENOTDIR also arises when a plain file meets O_DIRECTORY, so the type is checked before
      // expanding; otherwise the saved first error is returned.
      if (last && (err == ELOOP || err == ENOTDIR) &&
          ::statx(dir, c.c_str(), AT_SYMLINK_NOFOLLOW, STATX_TYPE, &st) == 0 &&
          S_ISLNK(st.stx_mode)) {
        if (auto s = expand(dir, c); !s) return std::unexpected(s.error());
        continue;
      }
      return FailErrno("open", err);
    }
    UniqueFd opened(fd);
    // Opened for real use, where O_NOFOLLOW would have refused a link, so no type check is needed.
    if (last && !(flags & O_PATH)) return opened;
    struct statx st;
    if (::statx(fd, "", AT_EMPTY_PATH, STATX_TYPE, &st) != 0) return Errno("stat");
    if (S_ISLNK(st.stx_mode)) {
      opened = UniqueFd();
      if (auto s = expand(dir, c); !s) return std::unexpected(s.error());
      continue;
    }
    if (last) return opened;
    if (!S_ISDIR(st.stx_mode)) return std::unexpected(Error("not a directory", ENOTDIR));
    stack.push_back(std::move(opened));
  }
  // The segments ran out without a final open: rel was empty, or the walk ended on "." or ".." or
  // on a link to the root. The current directory is then the result, and there is no leaf to
  // report.
  if (parent_only) return std::unexpected(Error("the served directory has no parent", EINVAL));
  int fd = ::openat(cur(), ".", (final_flags ? final_flags : O_PATH) | O_CLOEXEC);
  if (fd < 0) return Errno("open");
  return UniqueFd(fd);
}

Result<UniqueFd> Tree::Open(std::string_view rel, int flags) const {
  return Walk(rel, false, flags, nullptr);
}

Result<FileInfo> Tree::Stat(std::string_view rel) const {
  // Zero flags mean O_PATH, so a FIFO or device can be examined without being opened for I/O.
  auto fd = Walk(rel, false, 0, nullptr);
  if (!fd) return std::unexpected(fd.error());
  return StatFd(fd->get());
}

Result<UniqueFd> Tree::OpenParent(std::string_view rel, std::string* leaf) const {
  return Walk(rel, true, 0, leaf);
}

Status Tree::List(std::string_view rel, const std::function<void(Entry&)>& visit) const {
  auto fd = Walk(rel, false, O_RDONLY | O_DIRECTORY, nullptr);
  if (!fd) return std::unexpected(fd.error());
  DIR* d = ::fdopendir(fd->get());
  if (!d) return Errno("opendir");
  // From here the DIR owns the descriptor and closedir closes it. Released only after success, so
  // that a failed fdopendir leaves it to fd.
  fd->Release();
  int dfd = ::dirfd(d);
  std::string child;
  while (struct dirent* de = ::readdir(d)) {
    std::string_view name = de->d_name;
    if (name == "." || name == ".." || IsReservedName(name)) continue;
    Entry e;
    e.name = name;
    bool link = false;
    auto info = StatAt(dfd, de->d_name, &link);
    if (!info) continue;  // vanished meanwhile
    if (link) {
      // Walked from the root and not from dfd, so that ".." in the target is measured against the
      // root.
      auto target = Walk(Join(rel, name), false, 0, nullptr);
      if (!target) continue;
      info = StatFd(target->get());
      if (!info) continue;
      e.via_symlink = true;
    }
    if (!info->is_dir && !info->is_regular) continue;
    e.info = *info;
    visit(e);
  }
  ::closedir(d);
  return Ok();
}

namespace {

// Tree operations share the members of a large collection out among a few
// threads: file system calls on different directories run in parallel.
// Copying is mostly processor work; removing mostly waits on the device
// (freeing a file's blocks may wait for their discard), so more removers
// overlap more of those waits.
constexpr size_t kCopyWorkers = 4;
constexpr size_t kRemoveWorkers = 16;
constexpr size_t kSpreadMin = 4;  // members a collection needs to be shared out

// Runs work(i, failures) for every i below n: on this thread alone, or when
// spread and n is large enough on that many workers taking indices in
// turn, each with a failure list of its own merged into *failures at the
// end.
void ForEachMember(size_t n, bool spread, size_t workers, std::vector<TreeFailure>* failures,
                   const std::function<void(size_t, std::vector<TreeFailure>*)>& work) {
  if (!spread || n < kSpreadMin) {
    for (size_t i = 0; i < n; i++) work(i, failures);
    return;
  }
  std::atomic<size_t> next{0};
  std::vector<std::vector<TreeFailure>> own(workers);
  auto run = [&](size_t w) {
    for (size_t i; (i = next++) < n;) work(i, &own[w]);
  };
  std::vector<std::thread> threads;
  for (size_t w = 1; w < workers; w++) {
    try {
      threads.emplace_back(run, w);
    } catch (const std::system_error&) {
      break;  // fewer threads for the same work
    }
  }
  run(0);
  for (auto& t : threads) t.join();
  for (auto& f : own)
    for (auto& x : f) failures->push_back(std::move(x));
}

bool RemoveTreeIn(int dirfd, const std::string& name, const std::string& rel,
                  std::vector<TreeFailure>* failures, bool spread) {
  if (::unlinkat(dirfd, name.c_str(), 0) == 0) return true;
  if (errno == ENOENT) return true;
  if (errno != EISDIR) {
    failures->push_back({rel, Error::FromErrno("remove", errno)});
    return false;
  }
  int fd = ::openat(dirfd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    failures->push_back({rel, Error::FromErrno("open", errno)});
    return false;
  }
  DIR* d = ::fdopendir(fd);
  if (!d) {
    ::close(fd);
    failures->push_back({rel, Error::FromErrno("opendir", errno)});
    return false;
  }
  // Files go at once, as they are listed; subdirectories after the listing.
  std::vector<std::string> dirs;
  bool ok = true;
  while (struct dirent* de = ::readdir(d)) {
    std::string_view n = de->d_name;
    if (n == "." || n == "..") continue;
    if (de->d_type != DT_DIR && de->d_type != DT_UNKNOWN && ::unlinkat(fd, de->d_name, 0) == 0) continue;
    if (de->d_type == DT_DIR || de->d_type == DT_UNKNOWN || errno == EISDIR) {
      dirs.emplace_back(n);
    } else if (errno != ENOENT) {
      failures->push_back({Join(rel, n), Error::FromErrno("remove", errno)});
      ok = false;
    }
  }
  std::atomic<bool> all{true};
  ForEachMember(dirs.size(), spread, kRemoveWorkers, failures, [&](size_t i, std::vector<TreeFailure>* f) {
    // A level too small to share out leaves the sharing to the next one.
    const bool deeper = spread && dirs.size() < kSpreadMin;
    if (!RemoveTreeIn(fd, dirs[i], Join(rel, dirs[i]), f, deeper)) all = false;
  });
  ok &= all.load();
  ::closedir(d);
  if (!ok) return false;
  if (::unlinkat(dirfd, name.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT) {
    failures->push_back({rel, Error::FromErrno("remove", errno)});
    return false;
  }
  return true;
}

}  // namespace

bool RemoveTree(int dirfd, const std::string& name, const std::string& rel,
                std::vector<TreeFailure>* failures) {
  return RemoveTreeIn(dirfd, name, rel, failures, true);
}

namespace {

// Copies in to out from their current offsets. size is in's size when it
// was opened: once that much is copied, the end is taken as reached
// without another call to find it.
Status CopyData(int in, int out, int64_t size) {
  bool plain = false;
  int64_t copied = 0;
  char buf[1 << 16];
  for (;;) {
    if (!plain) {
      if (copied == size) return Ok();
      ssize_t n = ::copy_file_range(in, nullptr, out, nullptr, 1 << 30, 0);
      if (n > 0) {
        copied += n;
        continue;
      }
      if (n == 0) return Ok();
      if (errno == EINTR) continue;
      if (errno != EXDEV && errno != ENOSYS && errno != EINVAL && errno != EOPNOTSUPP)
        return Errno("copy");
      plain = true;
    }
    ssize_t n = ::read(in, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Errno("read");
    }
    if (n == 0) return Ok();
    for (ssize_t off = 0; off < n;) {
      ssize_t w = ::write(out, buf + off, n - off);
      if (w < 0) {
        if (errno == EINTR) continue;
        return Errno("write");
      }
      off += w;
    }
  }
}

// fresh: dst_dirfd is a directory this copy made, so nobody has a file at
// name to keep whole: the copy is written there directly and left for the
// one file system sync at the end of the copy.
bool CopyFile(int src_fd, const FileInfo& info, int dst_dirfd, const std::string& name,
              const std::string& dst_rel, std::vector<TreeFailure>* failures, bool fresh) {
  if (fresh) {
    int out = ::openat(dst_dirfd, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW,
                       info.mode & 0777);
    if (out < 0) {
      failures->push_back({dst_rel, Error::FromErrno("create", errno)});
      return false;
    }
    UniqueFd guard(out);
    if (Status st = CopyData(src_fd, out, info.size); !st) {
      ::unlinkat(dst_dirfd, name.c_str(), 0);
      failures->push_back({dst_rel, st.error()});
      return false;
    }
    return true;
  }
  std::string tmp = TempName();
  int out = ::openat(dst_dirfd, tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW,
                     info.mode & 0777);
  if (out < 0) {
    failures->push_back({dst_rel, Error::FromErrno("create", errno)});
    return false;
  }
  UniqueFd guard(out);
  Status st = CopyData(src_fd, out, info.size);
  if (st && SyncWrites() && ::fsync(out) != 0) st = Errno("fsync");
  if (st && ::renameat(dst_dirfd, tmp.c_str(), dst_dirfd, name.c_str()) != 0) st = Errno("rename");
  if (!st) {
    ::unlinkat(dst_dirfd, tmp.c_str(), 0);
    failures->push_back({dst_rel, st.error()});
    return false;
  }
  return true;
}

}  // namespace

namespace {

// Directories made by one copy, shared by the threads it uses.
struct Made {
  std::mutex mu;
  std::set<std::pair<uint64_t, uint64_t>> ids;
};

bool CopyTreeIn(int src_fd, const FileInfo& src_info, int dst_dirfd, const std::string& name,
                const std::string& dst_rel, bool deep, std::vector<TreeFailure>* failures,
                Made* made, bool fresh, bool spread);

}  // namespace

bool CopyTree(int src_fd, const FileInfo& src_info, int dst_dirfd, const std::string& name,
              const std::string& dst_rel, bool deep, std::vector<TreeFailure>* failures) {
  Made made;
  bool ok = CopyTreeIn(src_fd, src_info, dst_dirfd, name, dst_rel, deep, failures, &made, false, true);
  // The members of a copied collection were written without syncs of
  // their own: one sync of the file system makes them all durable.
  if (src_info.is_dir && deep) {
    if (Status st = SyncFileSystem(dst_dirfd); !st) {
      failures->push_back({dst_rel, st.error()});
      ok = false;
    }
  }
  return ok;
}

bool CopyInto(int src_fd, const FileInfo& src_info, int dst_dirfd, const std::string& name,
              const std::string& dst_rel, bool deep, std::vector<TreeFailure>* failures,
              UniqueFd* file) {
  if (src_info.is_regular) {
    int out = ::openat(dst_dirfd, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW,
                       src_info.mode & 0777);
    if (out < 0) {
      failures->push_back({dst_rel, Error::FromErrno("create", errno)});
      return false;
    }
    UniqueFd guard(out);
    if (Status st = CopyData(src_fd, out, src_info.size); !st) {
      ::unlinkat(dst_dirfd, name.c_str(), 0);
      failures->push_back({dst_rel, st.error()});
      return false;
    }
    *file = std::move(guard);
    return true;
  }
  Made made;
  bool ok = CopyTreeIn(src_fd, src_info, dst_dirfd, name, dst_rel, deep, failures, &made, true, true);
  if (src_info.is_dir && deep) {
    if (Status st = SyncFileSystem(dst_dirfd); !st) {
      failures->push_back({dst_rel, st.error()});
      ok = false;
    }
  }
  return ok;
}

namespace {

bool CopyTreeIn(int src_fd, const FileInfo& src_info, int dst_dirfd, const std::string& name,
                const std::string& dst_rel, bool deep, std::vector<TreeFailure>* failures,
                Made* made, bool fresh, bool spread) {
  if (src_info.is_regular) return CopyFile(src_fd, src_info, dst_dirfd, name, dst_rel, failures, fresh);
  if (!src_info.is_dir) {
    failures->push_back({dst_rel, Error("not a regular file or directory", EPERM)});
    return false;
  }
  if (::mkdirat(dst_dirfd, name.c_str(), (src_info.mode & 0777) | 0700) != 0) {
    failures->push_back({dst_rel, Error::FromErrno("mkdir", errno)});
    return false;
  }
  if (!deep) return true;
  int dst = ::openat(dst_dirfd, name.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (dst < 0) {
    failures->push_back({dst_rel, Error::FromErrno("open", errno)});
    return false;
  }
  UniqueFd dst_guard(dst);
  // Directories made by this copy are never copied again: a source that
  // reaches its own destination (through a link) cannot recurse forever.
  if (auto made_info = StatFd(dst)) {
    std::lock_guard g(made->mu);
    made->ids.insert({made_info->dev, made_info->ino});
  }
  int list_fd = ::openat(src_fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (list_fd < 0) {
    failures->push_back({dst_rel, Error::FromErrno("open", errno)});
    return false;
  }
  DIR* d = ::fdopendir(list_fd);
  if (!d) {
    ::close(list_fd);
    failures->push_back({dst_rel, Error::FromErrno("opendir", errno)});
    return false;
  }
  std::vector<std::string> names;
  while (struct dirent* de = ::readdir(d)) {
    std::string_view n = de->d_name;
    if (n != "." && n != ".." && !IsReservedName(n)) names.emplace_back(n);
  }
  std::atomic<bool> all{true};
  const int list = ::dirfd(d);
  ForEachMember(names.size(), spread, kCopyWorkers, failures, [&](size_t i, std::vector<TreeFailure>* f) {
    const std::string& n = names[i];
    std::string child_rel = Join(dst_rel, n);
    bool link = false;
    auto info = StatAt(list, n.c_str(), &link);
    if (!info) return;
    if (link) {
      auto target = ReadLinkAt(list, n.c_str());
      if (!target || ::symlinkat(target->c_str(), dst, n.c_str()) != 0) {
        f->push_back({child_rel, target ? Error::FromErrno("symlink", errno) : target.error()});
        all = false;
      }
      return;
    }
    if (!info->is_dir && !info->is_regular) return;
    if (info->is_dir) {
      std::lock_guard g(made->mu);
      if (made->ids.count({info->dev, info->ino})) return;
    }
    int child = ::openat(list, n.c_str(),
                         O_RDONLY | O_NOFOLLOW | O_CLOEXEC | (info->is_dir ? O_DIRECTORY : 0));
    if (child < 0) {
      f->push_back({child_rel, Error::FromErrno("open", errno)});
      all = false;
      return;
    }
    UniqueFd child_guard(child);
    // A level too small to share out leaves the sharing to the next one.
    const bool deeper = spread && names.size() < kSpreadMin;
    if (!CopyTreeIn(child, *info, dst, n, child_rel, true, f, made, true, deeper)) all = false;
  });
  bool ok = all.load();
  ::closedir(d);
  return ok;
}

}  // namespace

std::string TempName() {
  unsigned char b[8];
  if (::getrandom(b, sizeof b, 0) != sizeof b) {
    static std::atomic<uint64_t> counter{0};
    // Fallback with the process id in the upper half and a counter in the lower, so names do not
    // repeat within a process. CopyFile's O_EXCL catches a clash with an entry left on disk.
    uint64_t v = counter++ ^ static_cast<uint64_t>(::getpid()) << 32;
    std::memcpy(b, &v, sizeof b);
  }
  std::string out(kReservedPrefix);
  out += "-tmp-";
  for (unsigned char c : b) out += fmt::format("{:02x}", c);
  return out;
}

namespace {

std::atomic<bool> g_sync_writes{true};

// Directory syncs in progress, by directory: a caller whose change came
// before a sync began is covered by it, so concurrent commits in one
// directory share one fsync instead of queueing one each.
struct DirSyncs {
  struct Group {
    uint64_t requested = 0, done = 0;
    bool running = false;
    int users = 0;
  };
  std::mutex mu;
  std::condition_variable cv;
  std::map<std::pair<uint64_t, uint64_t>, Group> groups;
};

void FsyncDir(int dirfd) {
  int fd = ::openat(dirfd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  ::fsync(fd);
  ::close(fd);
}

}  // namespace

void SetSyncWrites(bool sync) { g_sync_writes = sync; }
bool SyncWrites() { return g_sync_writes.load(std::memory_order_relaxed); }

void SyncDir(int dirfd) {
  if (!SyncWrites()) return;
  auto info = StatFd(dirfd);
  if (!info) {
    FsyncDir(dirfd);
    return;
  }
  static DirSyncs syncs;
  std::unique_lock lock(syncs.mu);
  auto key = std::make_pair(info->dev, info->ino);
  DirSyncs::Group& g = syncs.groups[key];
  g.users++;
  const uint64_t ticket = ++g.requested;
  while (g.done < ticket) {
    if (g.running) {
      syncs.cv.wait(lock);
      continue;
    }
    // This caller syncs for everyone whose change is in by now.
    g.running = true;
    const uint64_t covers = g.requested;
    lock.unlock();
    FsyncDir(dirfd);
    lock.lock();
    g.done = covers;
    g.running = false;
    syncs.cv.notify_all();
  }
  if (--g.users == 0) syncs.groups.erase(key);
}

Status SyncFileSystem(int fd) {
  if (!SyncWrites()) return Ok();
  // syncfs needs a descriptor open for reading (an O_PATH one is EBADF).
  int rfd = ::openat(fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (rfd < 0) return Errno("open for syncfs");
  int r = ::syncfs(rfd);
  int err = errno;
  ::close(rfd);
  if (r != 0) return FailErrno("syncfs", err);
  return Ok();
}

namespace {

size_t g_swept = 0;  // SweepTempFiles' count, for nftw's callback

int SweepOne(const char* path, const struct stat* st, int type, struct FTW* ftw) {
  std::string_view name(path + ftw->base);
  static const std::string prefix = std::string(kReservedPrefix) + "-tmp-";
  if (type == FTW_F && S_ISREG(st->st_mode) && name.starts_with(prefix) && ::unlink(path) == 0)
    g_swept++;
  return 0;
}

}  // namespace

size_t SweepTempFiles(const std::string& root) {
  static std::mutex mu;
  std::lock_guard g(mu);
  g_swept = 0;
  ::nftw(root.c_str(), SweepOne, 32, FTW_PHYS | FTW_MOUNT);
  return g_swept;
}

}  // namespace vorn::webdavserver::dav
