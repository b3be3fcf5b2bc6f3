#include "pkg/servers/webdavserver/dav/commit.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <map>
#include <utility>

#include "pkg/servers/webdavserver/dav/fs.h"

namespace vorn::webdavserver::dav {

Committer::Syncs Committer::RealSyncs() {
  Syncs s;
  s.file = [](int fd) { return ::fsync(fd) == 0 ? 0 : errno; };
  s.dir = [](int dirfd) {
    int fd = ::openat(dirfd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return errno;
    int err = ::fsync(fd) == 0 ? 0 : errno;
    ::close(fd);
    return err;
  };
  return s;
}

Committer::Committer(std::mutex& mu, Syncs syncs) : ns_mu_(mu), syncs_(std::move(syncs)) {}

Committer::Stats Committer::stats() const {
  std::lock_guard g(mu_);
  return stats_;
}

void Committer::Round(std::vector<Entry*>& batch) {
  size_t applied = 0;
  {
    std::lock_guard g(ns_mu_);
    for (Entry* e : batch) {
      e->named = (*e->apply)();
      applied += e->named;
    }
  }
  // One flush per directory named, whichever descriptor each commit holds
  // for it.
  std::map<std::pair<uint64_t, uint64_t>, std::vector<Entry*>> dirs;
  for (Entry* e : batch) {
    if (!e->named) continue;
    auto info = StatFd(e->dir_fd);
    if (!info) {
      e->status = std::unexpected(info.error());
      continue;
    }
    dirs[{info->dev, info->ino}].push_back(e);
  }
  uint64_t dir_syncs = 0;
  for (auto& [key, members] : dirs) {
    dir_syncs++;
    if (int err = syncs_.dir(members.front()->dir_fd))
      for (Entry* e : members) e->status = FailErrno("fsync directory", err);
  }
  std::lock_guard g(mu_);
  stats_.rounds++;
  stats_.dir_syncs += dir_syncs;
  stats_.largest = std::max<uint64_t>(stats_.largest, applied);
}

Status Committer::Commit(int file_fd, int dir_fd, const std::function<bool()>& apply) {
  if (!SyncWrites()) {
    std::lock_guard g(ns_mu_);
    apply();
    return Ok();
  }
  // Each commit flushes its own file, on its own thread: concurrent
  // flushes overlap on the device and share the journal's commits.
  if (file_fd >= 0) {
    {
      std::lock_guard g(mu_);
      stats_.file_syncs++;
    }
    if (int err = syncs_.file(file_fd)) return FailErrno("fsync", err);
  }
  Entry e{dir_fd, &apply};
  std::unique_lock l(mu_);
  pending_.push_back(&e);
  stats_.commits++;
  while (!e.done) {
    if (running_) {
      cv_.wait(l);
      continue;
    }
    // No round runs: this commit leads one for everything pending.
    running_ = true;
    std::vector<Entry*> batch;
    batch.swap(pending_);
    l.unlock();
    Round(batch);
    l.lock();
    for (Entry* b : batch) b->done = true;
    running_ = false;
    cv_.notify_all();
  }
  return e.status;
}

}  // namespace vorn::webdavserver::dav
