// Group commit of written files.
//
// A write (PUT, the copy of a file, COPY of a tree) first fills a
// temporary entry, then names it: the name may only appear once the data
// is on disk, and the answer may only go once the name is on disk too.
// Done one by one, that is two syncs per write, each waiting for the one
// before. The committer lets concurrent writes share them: whoever commits
// while no round runs becomes the round's leader and does the work of all
// commits pending by then, in one pass:
//
//   1. flush the files of the new commits (writeback started for all of
//      them first, then one fsync each: on a journalling file system the
//      first one commits the journal for all);
//   2. flush, once per directory, the directories named in the previous
//      round (their journal entries went out with step 1 already);
//   3. name the new commits: their apply steps, all under one hold of the
//      namespace lock. They are answered after the next round's step 2.
//
// So a commit costs a share of a file sync and of a directory sync, and a
// round's file syncs carry the previous round's names. The order on disk
// is what a crash needs: a name never refers to data that is not durable,
// and no commit is acknowledged before its name is durable.
#pragma once

#include <sys/types.h>

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <vector>

#include "pkg/common/error.h"

namespace vorn::webdavserver::dav {

class Committer {
 public:
  // How files and directories are flushed; the real syscalls by default.
  // A failure is an errno value, 0 for success.
  struct Syncs {
    std::function<int(int fd)> file;  // fsync of a written file
    std::function<int(int dirfd)> dir;  // fsync of a directory (O_PATH allowed)
  };
  static Syncs RealSyncs();

  // mu: the namespace lock that apply steps run under.
  explicit Committer(std::mutex& mu, Syncs syncs = RealSyncs());
  Committer(const Committer&) = delete;
  Committer& operator=(const Committer&) = delete;

  // Flushes file_fd (none when -1), then runs apply under the namespace
  // lock, then flushes dir_fd if apply reports that it changed a name in
  // it. Returns once that is durable: apply's own verdict goes through the
  // variables it captures; the result says whether the flushes held. When
  // the file cannot be flushed, apply does not run. With SyncWrites off,
  // nothing is flushed and apply runs at once.
  Status Commit(int file_fd, int dir_fd, const std::function<bool()>& apply);

  struct Stats {
    uint64_t commits = 0;     // commits that reached a round
    uint64_t rounds = 0;      // rounds that flushed or named anything
    uint64_t file_syncs = 0;  // file flushes
    uint64_t dir_syncs = 0;   // directory flushes
    uint64_t largest = 0;     // the most commits named in one round
  };
  Stats stats() const;

 private:
  struct Entry {
    int file_fd;
    int dir_fd;
    const std::function<bool()>* apply;
    bool named = false;  // apply ran and changed a name in dir_fd
    bool done = false;
    Status status;
  };
  void Round(std::vector<Entry*>& fresh, std::vector<Entry*>& named);

  std::mutex& ns_mu_;
  Syncs syncs_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Entry*> pending_;  // waiting for their file flush
  std::vector<Entry*> named_;    // named, waiting for their directory flush
  bool running_ = false;
  Stats stats_;
};

}  // namespace vorn::webdavserver::dav
