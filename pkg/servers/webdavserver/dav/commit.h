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
//   1. name them: their apply steps, all under one hold of the namespace
//      lock;
//   2. flush each directory they named in, once;
//   3. answer them all.
//
// Commits that arrive during a round wait for it and form the next one.
// Each commit's file is flushed by its own caller before it joins a round,
// concurrently with the others (the device and the journal merge
// concurrent flushes). So a commit costs its file flush and a share of a
// directory flush, and the namespace lock is taken once per round rather
// than once per write. The order on disk is what a crash needs: a name
// never refers to data that is not durable, and no commit is acknowledged
// before its name is durable.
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

  // Flushes file_fd (none when -1) on the calling thread, then, in a
  // round, runs apply under the namespace lock, then flushes dir_fd if
  // apply reports that it changed a name in it. Returns once that is
  // durable: apply's own verdict goes through the variables it captures;
  // the result says whether the flushes held. When the file cannot be
  // flushed, apply does not run. With SyncWrites off, nothing is flushed
  // and apply runs at once.
  Status Commit(int file_fd, int dir_fd, const std::function<bool()>& apply);

  struct Stats {
    uint64_t commits = 0;     // commits that reached a round (their file flushed)
    uint64_t rounds = 0;      // rounds run
    uint64_t file_syncs = 0;  // file flushes
    uint64_t dir_syncs = 0;   // directory flushes
    uint64_t largest = 0;     // the most commits named in one round
  };
  Stats stats() const;

 private:
  struct Entry {
    int dir_fd;
    const std::function<bool()>* apply;
    bool named = false;  // apply ran and changed a name in dir_fd
    bool done = false;
    Status status;
  };
  void Round(std::vector<Entry*>& batch);

  std::mutex& ns_mu_;
  Syncs syncs_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Entry*> pending_;  // waiting for the next round
  bool running_ = false;
  Stats stats_;
};

}  // namespace vorn::webdavserver::dav
