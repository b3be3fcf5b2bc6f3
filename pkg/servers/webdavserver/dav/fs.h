// File access confined to the served directory.
//
// Every path is resolved one segment at a time from a descriptor of the
// root with O_NOFOLLOW, and a symbolic link met on the way is expanded by
// hand: a link may point anywhere inside the root (relative, or absolute
// into the root's real path), but one that leads out of it, by ".." above
// the root or by an absolute target elsewhere, fails with EXDEV. Nothing a
// request names can therefore open, list, replace or remove a file outside
// the root, and no check-then-use race is possible because each step works
// on the descriptor of the step before.
//
// Paths given here are resource paths (path.h): clean, relative, "" for
// the root. Errors carry the errno of the failed step (ENOENT, ENOTDIR,
// EXDEV, ELOOP, ...).
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cstdint>
#include <ctime>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/common/error.h"
#include "pkg/common/unique_fd.h"

namespace vorn::webdavserver::dav {

struct FileInfo {
  bool is_dir = false;
  bool is_regular = false;  // neither: a device, FIFO or socket, never served
  int64_t size = 0;
  mode_t mode = 0;
  struct timespec mtime {};
  struct timespec btime {};  // birth time where the file system keeps one, else mtime
  uint64_t ino = 0;
  uint64_t dev = 0;
};

// The metadata of an open descriptor (any kind, O_PATH too).
Result<FileInfo> StatFd(int fd);
// The metadata of name in dirfd, not following a final symbolic link.
Result<FileInfo> StatAt(int dirfd, const char* name, bool* is_symlink);

// "<mtime ns hex>-<size hex>" in double quotes: changes whenever the
// content is rewritten.
std::string ETag(const FileInfo& fi);
void AppendETag(std::string& out, const FileInfo& fi);

// A borrowed view of the served directory for the duration of a request.
class Tree {
 public:
  // Opens the root; fails when it is not a directory.
  static Result<Tree> Open(const std::string& root);

  Tree(Tree&&) = default;
  Tree& operator=(Tree&&) = default;

  int root_fd() const { return root_.get(); }

  // Resolves rel, following symbolic links that stay inside, and opens the
  // result with flags (O_PATH when zero, so reading needs O_RDONLY together
  // with another flag such as O_NONBLOCK). O_CREAT is not allowed here.
  Result<UniqueFd> Open(std::string_view rel, int flags = 0) const;
  Result<FileInfo> Stat(std::string_view rel) const;
  // Resolves everything but the last segment and opens that directory
  // (O_PATH); *leaf receives the last segment. Not for the root itself.
  Result<UniqueFd> OpenParent(std::string_view rel, std::string* leaf) const;

  // Visits the entries of the directory at rel in directory order, reserved
  // names left out. A symbolic link is resolved from the root: one that
  // leads outside, dangles or loops is left out too.
  struct Entry {
    std::string name;
    FileInfo info;
    bool via_symlink = false;  // reached through a link: listed, not descended
  };
  Status List(std::string_view rel, const std::function<void(Entry&)>& visit) const;

 private:
  Tree(UniqueFd root, std::string path) : root_(std::move(root)), path_(std::move(path)) {}
  Result<UniqueFd> Walk(std::string_view rel, bool parent_only, int final_flags,
                        std::string* leaf) const;

  UniqueFd root_;
  std::string path_;  // as configured, for absolute links into the root
};

// One failure inside a tree operation.
struct TreeFailure {
  std::string rel;  // resource path of the member that failed
  Error error;
};

// Removes name in dirfd and, for a directory, everything below it, never
// following symbolic links (a link is removed, not its target). rel is the
// resource path of name, used in failures. Returns false when anything
// remained; failures lists the members that could not be removed.
bool RemoveTree(int dirfd, const std::string& name, const std::string& rel,
                std::vector<TreeFailure>* failures);

// Copies the open source (a file or directory) to the new entry name in
// dst_dirfd, which must not exist. Directories are copied with their
// members when deep (symbolic links inside are recreated as links, reserved
// names skipped), the members written in place and made durable by one
// sync of the file system at the end; a file copied alone is written to a
// temporary entry, synced and renamed into place. dst_rel names the
// destination in failures.
bool CopyTree(int src_fd, const FileInfo& src_info, int dst_dirfd, const std::string& name,
              const std::string& dst_rel, bool deep, std::vector<TreeFailure>* failures);

// Writes a copy of the open source to the new entry name in dst_dirfd
// (a temporary name, for the caller to rename into place): like CopyTree,
// but a file copied alone is left unflushed, its descriptor in *file for
// the caller's commit (commit.h), while the members of a copied collection
// are flushed by one sync of the file system before it returns. Members
// that failed are listed in failures, the rest stays (a partial copy).
bool CopyInto(int src_fd, const FileInfo& src_info, int dst_dirfd, const std::string& name,
              const std::string& dst_rel, bool deep, std::vector<TreeFailure>* failures,
              UniqueFd* file);

// A fresh temporary name for an entry beside the one being written.
std::string TempName();
// Removes the temporary files (TempName's) anywhere under root that a
// write cut short left behind, without following symbolic links; returns
// how many went. For the start, before any request is served.
size_t SweepTempFiles(const std::string& root);

// Flushes the directory entry changes of dirfd (an O_PATH descriptor is
// reopened for reading first). Concurrent callers for one directory share
// syncs: each returns once a sync that began after its call has ended.
void SyncDir(int dirfd);
// Flushes everything written to the file system of the directory fd
// (syncfs; an O_PATH descriptor is reopened for reading first).
Status SyncFileSystem(int fd);
// Whether writes are flushed to disk before they are answered (the
// default); off, SyncDir, SyncFileSystem and the file syncs of the handler
// do nothing. For the whole process.
void SetSyncWrites(bool sync);
bool SyncWrites();

}  // namespace vorn::webdavserver::dav
