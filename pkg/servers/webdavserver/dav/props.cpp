/*
 * Stores dead properties as JSON files in a directory tree that parallels the served one, reached
 * from the caller's root descriptor on every call. Loading and saving walk to a resource's own
 * mirror directory and convert between its file and DeadProp values. Removing, moving and deep
 * copying instead open the parent's mirror directory and treat the resource's entry there as one
 * subtree. A missing mirror counts as having no properties, so resources without any cost nothing
 * on disk. Move and Copy clear the target first, even when the source turns out to have nothing to
 * bring.
 */
#include "pkg/servers/webdavserver/dav/props.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "pkg/common/files.h"
#include "pkg/common/json.h"
#include "pkg/servers/webdavserver/dav/path.h"

namespace vorn::webdavserver::dav {

namespace {

constexpr const char* kPropsFile = "props";

// "a b/c" gives "_a b" and "_c"; "" gives no segments, so the root's mirror is the properties
// directory itself.
std::vector<std::string> MirrorSegments(std::string_view rel) {
  std::vector<std::string> out;
  size_t i = 0;
  while (i < rel.size()) {
    size_t e = rel.find('/', i);
    if (e == std::string_view::npos) e = rel.size();
    out.push_back("_" + std::string(rel.substr(i, e - i)));
    i = e + 1;
  }
  return out;
}

// Opens the mirror directory of rel (O_PATH); with create, makes the
// missing directories on the way.
Result<UniqueFd> OpenMirror(int root_fd, std::string_view rel, bool create) {
  if (create && ::mkdirat(root_fd, kPropsDir.data(), 0700) != 0 && errno != EEXIST)
    return FailErrno("mkdir properties directory", errno);
  int fd = ::openat(root_fd, kPropsDir.data(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return FailErrno("open properties directory", errno);
  UniqueFd cur(fd);
  // Opened one segment at a time because O_NOFOLLOW checks just the last component of a path; this
  // way a symbolic link at any level stops the walk.
  for (const auto& seg : MirrorSegments(rel)) {
    if (create && ::mkdirat(cur.get(), seg.c_str(), 0700) != 0 && errno != EEXIST)
      return FailErrno("mkdir properties directory", errno);
    int next = ::openat(cur.get(), seg.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (next < 0) return FailErrno("open properties directory", errno);
    cur = UniqueFd(next);
  }
  return cur;
}

Result<std::string> ReadFileAt(int dirfd, const char* name) {
  int fd = ::openat(dirfd, name, O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return FailErrno("open properties", errno);
  UniqueFd guard(fd);
  return ReadAll(fd, "properties");
}

// All or nothing: an entry lacking "ns", "name" or "value", or holding a non-string there, throws
// and fails the whole set. Only "lang" may be absent.
Result<std::vector<DeadProp>> Decode(const std::string& text) {
  auto doc = ParseJSON(text);
  if (!doc) return Wrap("corrupt properties file", doc.error());
  std::vector<DeadProp> out;
  try {
    for (const auto& p : doc->at("props")) {
      DeadProp d;
      d.name.space = p.at("ns").get<std::string>();
      d.name.local = p.at("name").get<std::string>();
      if (p.contains("lang")) d.lang = p.at("lang").get<std::string>();
      d.value = p.at("value").get<std::string>();
      out.push_back(std::move(d));
    }
  } catch (const std::exception& e) {
    return Failf("corrupt properties file: {}", e.what());
  }
  return out;
}

Result<std::vector<DeadProp>> LoadIn(int mirror_fd) {
  auto text = ReadFileAt(mirror_fd, kPropsFile);
  if (!text) {
    // A mirror directory can exist merely because a member below it has properties, so a missing
    // file is an empty set. Other errors are passed on.
    if (text.error().sys_errno() == ENOENT) return std::vector<DeadProp>{};
    return std::unexpected(text.error());
  }
  return Decode(*text);
}

// The mirror directory of rel's parent and the mirror name of rel.
Result<UniqueFd> OpenMirrorParent(int root_fd, std::string_view rel, bool create,
                                  std::string* leaf) {
  *leaf = "_" + std::string(BaseName(rel));
  // For "a/b" this opens the mirror of "a" and sets the leaf to "_b". With create, only the
  // parent's directories are made, not the leaf.
  return OpenMirror(root_fd, ParentPath(rel), create);
}

}  // namespace

Result<std::vector<DeadProp>> PropStore::Load(int root_fd, std::string_view rel) {
  auto dir = OpenMirror(root_fd, rel, false);
  if (!dir) {
    if (dir.error().sys_errno() == ENOENT) return std::vector<DeadProp>{};
    return std::unexpected(dir.error());
  }
  return LoadIn(dir->get());
}

Status PropStore::Save(int root_fd, std::string_view rel, const std::vector<DeadProp>& props) {
  if (props.empty()) {
    // Opened without create, so clearing properties never makes directories. The directory itself
    // stays, since it may hold the mirrors of members.
    auto dir = OpenMirror(root_fd, rel, false);
    if (!dir) return dir.error().sys_errno() == ENOENT ? Ok() : std::unexpected(dir.error());
    if (::unlinkat(dir->get(), kPropsFile, 0) != 0 && errno != ENOENT)
      return FailErrno("remove properties", errno);
    return Ok();
  }
  auto dir = OpenMirror(root_fd, rel, true);
  if (!dir) return std::unexpected(dir.error());
  OrderedJson list = OrderedJson::array();
  for (const auto& p : props) {
    OrderedJson o;
    o["ns"] = p.name.space;
    o["name"] = p.name.local;
    if (!p.lang.empty()) o["lang"] = p.lang;
    o["value"] = p.value;
    list.push_back(std::move(o));
  }
  OrderedJson doc;
  doc["props"] = std::move(list);
  std::string text = EncodeJSON(doc);
  text += '\n';
  // The temporary file sits in the same directory as its target, so the rename stays within one
  // file system and replaces the old file in one step.
  std::string tmp = TempName();
  int fd = ::openat(dir->get(), tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                    0600);
  if (fd < 0) return FailErrno("create properties", errno);
  UniqueFd guard(fd);
  size_t off = 0;
  while (off < text.size()) {
    // A write may take fewer bytes than asked; off keeps the position, and an interrupted call is
    // simply repeated.
    ssize_t n = ::write(fd, text.data() + off, text.size() - off);
    if (n < 0) {
      if (errno == EINTR) continue;
      // Saved first, because the unlinkat below may overwrite errno.
      int err = errno;
      ::unlinkat(dir->get(), tmp.c_str(), 0);
      return FailErrno("write properties", err);
    }
    off += static_cast<size_t>(n);
  }
  // The flush must precede the rename, or a crash could leave the final name on incomplete data.
  // It is skipped when SyncWrites() is false.
  if ((SyncWrites() && ::fsync(fd) != 0) || ::renameat(dir->get(), tmp.c_str(), dir->get(), kPropsFile) != 0) {
    int err = errno;
    ::unlinkat(dir->get(), tmp.c_str(), 0);
    return FailErrno("store properties", err);
  }
  SyncDir(dir->get());
  return Ok();
}

// Best effort: a missing mirror ends it quietly, and failures while removing the tree are dropped,
// so callers learn of neither.
void PropStore::Remove(int root_fd, std::string_view rel) {
  if (rel.empty()) return;  // the root itself is never removed
  std::string leaf;
  auto parent = OpenMirrorParent(root_fd, rel, false, &leaf);
  if (!parent) return;
  std::vector<TreeFailure> ignored;
  RemoveTree(parent->get(), leaf, std::string(rel), &ignored);
}

Status PropStore::Move(int root_fd, std::string_view from, std::string_view to) {
  // The target must go first: renameat cannot replace a non-empty directory, and a source without
  // properties must not leave the target its old ones.
  Remove(root_fd, to);
  std::string from_leaf, to_leaf;
  auto src = OpenMirrorParent(root_fd, from, false, &from_leaf);
  if (!src) return src.error().sys_errno() == ENOENT ? Ok() : std::unexpected(src.error());
  struct stat st;
  // Checked before the target's parent is opened with create, so that moving a resource without
  // properties makes no directories.
  if (::fstatat(src->get(), from_leaf.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    return errno == ENOENT ? Ok() : FailErrno("stat properties", errno);
  }
  auto dst = OpenMirrorParent(root_fd, to, true, &to_leaf);
  if (!dst) return std::unexpected(dst.error());
  if (::renameat(src->get(), from_leaf.c_str(), dst->get(), to_leaf.c_str()) != 0)
    return FailErrno("move properties", errno);
  return Ok();
}

Status PropStore::Copy(int root_fd, std::string_view from, std::string_view to, bool deep) {
  Remove(root_fd, to);
  auto src = OpenMirror(root_fd, from, false);
  if (!src) return src.error().sys_errno() == ENOENT ? Ok() : std::unexpected(src.error());
  // A shallow copy takes just the resource's own file; an empty set passes through Save without
  // creating anything.
  if (!deep) {
    auto props = LoadIn(src->get());
    if (!props) return std::unexpected(props.error());
    return Save(root_fd, to, *props);
  }
  std::string to_leaf;
  auto dst = OpenMirrorParent(root_fd, to, true, &to_leaf);
  if (!dst) return std::unexpected(dst.error());
  // src is an O_PATH descriptor, which cannot list entries, so the same directory is reopened for
  // reading.
  int rd = ::openat(src->get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (rd < 0) return FailErrno("open properties", errno);
  UniqueFd guard(rd);
  auto info = StatFd(rd);
  if (!info) return std::unexpected(info.error());
  std::vector<TreeFailure> failures;
  if (!CopyTree(rd, *info, dst->get(), to_leaf, std::string(to), true, &failures))
    return Wrap("copy properties", failures.front().error);
  return Ok();
}

PropStore::Members::Members(int root_fd, std::string_view collection) {
  // On failure dir_ stays invalid, and Load then answers with an empty set for each name.
  auto dir = OpenMirror(root_fd, collection, false);
  if (dir) dir_ = std::move(*dir);
}

// Unlike PropStore::Load, every error here becomes an empty set, so one unreadable or corrupt file
// does not spoil the listing of its collection.
std::vector<DeadProp> PropStore::Members::Load(std::string_view name) const {
  if (!dir_.valid()) return {};
  std::string path = "_" + std::string(name) + "/" + kPropsFile;
  auto text = ReadFileAt(dir_.get(), path.c_str());
  if (!text) return {};
  auto props = Decode(*text);
  return props ? std::move(*props) : std::vector<DeadProp>{};
}

}  // namespace vorn::webdavserver::dav
