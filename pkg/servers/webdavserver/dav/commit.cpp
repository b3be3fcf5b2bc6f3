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

void Committer::Round(std::vector<Entry*>& fresh, std::vector<Entry*>& named) {
  // Writeback of every new file is started before the first one is
  // waited for, so the flushes overlap on the device.
  for (Entry* e : fresh)
    if (e->file_fd >= 0) ::sync_file_range(e->file_fd, 0, 0, SYNC_FILE_RANGE_WRITE);
  uint64_t file_syncs = 0, dir_syncs = 0;
  for (Entry* e : fresh) {
    if (e->file_fd < 0) continue;
    file_syncs++;
    if (int err = syncs_.file(e->file_fd)) e->status = FailErrno("fsync", err);
  }
  // One flush per directory named last round, whichever descriptor each
  // commit holds for it.
  std::map<std::pair<uint64_t, uint64_t>, std::vector<Entry*>> dirs;
  for (Entry* e : named) {
    auto info = StatFd(e->dir_fd);
    if (!info) {
      e->status = std::unexpected(info.error());
      continue;
    }
    dirs[{info->dev, info->ino}].push_back(e);
  }
  for (auto& [key, members] : dirs) {
    dir_syncs++;
    if (int err = syncs_.dir(members.front()->dir_fd))
      for (Entry* e : members) e->status = FailErrno("fsync directory", err);
  }
  size_t applied = 0;
  {
    std::lock_guard g(ns_mu_);
    for (Entry* e : fresh) {
      if (!e->status) continue;
      e->named = (*e->apply)();
      applied += e->named;
    }
  }
  std::lock_guard g(mu_);
  if (!fresh.empty() || !named.empty()) stats_.rounds++;
  stats_.file_syncs += file_syncs;
  stats_.dir_syncs += dir_syncs;
  stats_.largest = std::max<uint64_t>(stats_.largest, applied);
}

Status Committer::Commit(int file_fd, int dir_fd, const std::function<bool()>& apply) {
  if (!SyncWrites()) {
    std::lock_guard g(ns_mu_);
    apply();
    return Ok();
  }
  Entry e{file_fd, dir_fd, &apply};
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
    std::vector<Entry*> fresh, named;
    fresh.swap(pending_);
    named.swap(named_);
    l.unlock();
    Round(fresh, named);
    l.lock();
    for (Entry* n : named) n->done = true;
    for (Entry* f : fresh) {
      if (f->named && f->status) {
        named_.push_back(f);
      } else {
        f->done = true;
      }
    }
    running_ = false;
    cv_.notify_all();
  }
  return e.status;
}

}  // namespace vorn::webdavserver::dav
