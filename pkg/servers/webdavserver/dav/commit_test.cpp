#include "pkg/servers/webdavserver/dav/commit.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "pkg/common/unique_fd.h"
#include "pkg/servers/webdavserver/dav/fs.h"
#include "pkg/testing/files.h"
#include "pkg/testing/process.h"

namespace vorn::webdavserver::dav {
namespace {

namespace fs = std::filesystem;
using vorn::testing::ReadFile;
using vorn::testing::TempDir;

// What the committer did, in order: every flush and every naming, with
// the inode it concerned, and every acknowledgement (Commit returning).
class Journal {
 public:
  enum Kind { kFileSync, kDirSync, kNamed, kAcked };
  struct Event {
    Kind kind;
    uint64_t ino;  // the file's (kFileSync, kNamed, kAcked) or the directory's
  };
  void Add(Kind k, uint64_t ino) {
    std::lock_guard g(mu_);
    events_.push_back({k, ino});
  }
  std::vector<Event> events() {
    std::lock_guard g(mu_);
    return events_;
  }

 private:
  std::mutex mu_;
  std::vector<Event> events_;
};

uint64_t Ino(int fd) {
  struct stat st;
  return ::fstat(fd, &st) == 0 ? st.st_ino : 0;
}

// The real syncs, recorded in j; the first directory flush is held up by
// delay so that the commits arriving meanwhile queue behind it; a file
// whose inode is in fail_files fails its flush with EIO. *files counts the
// file flushes.
Committer::Syncs Recorded(Journal& j, std::chrono::milliseconds delay, std::atomic<int>* files,
                          std::vector<uint64_t> fail_files = {}) {
  Committer::Syncs real = Committer::RealSyncs();
  Committer::Syncs s;
  auto dirs = std::make_shared<std::atomic<int>>(0);
  s.file = [&j, files, real, fail_files](int fd) {
    (*files)++;
    uint64_t ino = Ino(fd);
    for (uint64_t f : fail_files)
      if (f == ino) return EIO;
    int err = real.file(fd);
    j.Add(Journal::kFileSync, ino);
    return err;
  };
  s.dir = [&j, real, delay, dirs](int dirfd) {
    if ((*dirs)++ == 0) std::this_thread::sleep_for(delay);
    int err = real.dir(dirfd);
    j.Add(Journal::kDirSync, Ino(dirfd));
    return err;
  };
  return s;
}

struct Writer {
  std::string name;
  UniqueFd fd;
  uint64_t ino = 0;
  Status result;
};

// A temporary file in dir holding content, as a PUT leaves it before its
// commit.
Writer Prepare(int dirfd, const std::string& name, const std::string& content) {
  Writer w;
  w.name = name;
  std::string tmp = name + ".tmp";
  int fd = ::openat(dirfd, tmp.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  EXPECT_GE(fd, 0) << strerror(errno);
  w.fd.reset(fd);
  EXPECT_EQ(::write(fd, content.data(), content.size()), static_cast<ssize_t>(content.size()));
  w.ino = Ino(fd);
  return w;
}

class CommitterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    SetSyncWrites(true);
    dir_ = TempDir("dav-commit");
    dirfd_.reset(::open(dir_.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    ASSERT_GE(dirfd_.get(), 0);
  }
  void TearDown() override { SetSyncWrites(true); }

  // Commits every writer from a thread of its own, all started together;
  // each apply renames its temporary file into place.
  void CommitAll(Committer& c, Journal& j, std::vector<Writer>& ws) {
    std::atomic<bool> go{false};
    std::vector<std::thread> threads;
    for (auto& w : ws) {
      threads.emplace_back([&, wp = &w] {
        while (!go) std::this_thread::yield();
        std::string tmp = wp->name + ".tmp";
        wp->result = c.Commit(wp->fd.get(), dirfd_.get(), [&] {
          if (::renameat(dirfd_.get(), tmp.c_str(), dirfd_.get(), wp->name.c_str()) != 0) return false;
          j.Add(Journal::kNamed, wp->ino);
          return true;
        });
        j.Add(Journal::kAcked, wp->ino);
      });
    }
    go = true;
    for (auto& t : threads) t.join();
  }

  std::string dir_;
  UniqueFd dirfd_;
  std::mutex ns_mu_;
};

TEST_F(CommitterTest, ConcurrentCommitsShareDirectorySyncsAndKeepTheCrashOrder) {
  constexpr int kWriters = 24;
  Journal j;
  std::atomic<int> files{0};
  Committer c(ns_mu_, Recorded(j, std::chrono::milliseconds(300), &files));
  std::vector<Writer> ws;
  for (int i = 0; i < kWriters; i++)
    ws.push_back(Prepare(dirfd_.get(), "f" + std::to_string(i), "content " + std::to_string(i)));
  CommitAll(c, j, ws);

  for (int i = 0; i < kWriters; i++) {
    EXPECT_TRUE(ws[i].result) << i;
    EXPECT_EQ(ReadFile(dir_ + "/f" + std::to_string(i)), "content " + std::to_string(i));
    EXPECT_FALSE(fs::exists(dir_ + "/f" + std::to_string(i) + ".tmp"));
  }
  Committer::Stats st = c.stats();
  EXPECT_EQ(st.commits, static_cast<uint64_t>(kWriters));
  EXPECT_EQ(st.file_syncs, static_cast<uint64_t>(kWriters));
  // Everyone who came while the first directory flush was held up went in
  // one round: far fewer rounds and directory flushes than commits.
  EXPECT_GE(st.largest, static_cast<uint64_t>(kWriters / 2));
  EXPECT_LE(st.dir_syncs, static_cast<uint64_t>(kWriters / 4));
  EXPECT_LE(st.rounds, static_cast<uint64_t>(kWriters / 4));

  // What a crash at any point would leave: a name only after its data was
  // flushed, an answer only after a directory flush that followed the name.
  std::map<uint64_t, size_t> synced, named, acked;
  std::vector<size_t> dir_flushes;
  auto events = j.events();
  for (size_t k = 0; k < events.size(); k++) {
    switch (events[k].kind) {
      case Journal::kFileSync: synced.emplace(events[k].ino, k); break;
      case Journal::kNamed: named.emplace(events[k].ino, k); break;
      case Journal::kAcked: acked.emplace(events[k].ino, k); break;
      case Journal::kDirSync: dir_flushes.push_back(k); break;
    }
  }
  for (const auto& w : ws) {
    ASSERT_TRUE(synced.count(w.ino) && named.count(w.ino) && acked.count(w.ino)) << w.name;
    EXPECT_LT(synced[w.ino], named[w.ino]) << w.name;
    bool flushed_between = false;
    for (size_t d : dir_flushes) flushed_between |= d > named[w.ino] && d < acked[w.ino];
    EXPECT_TRUE(flushed_between) << w.name << " was answered before its name was flushed";
  }
}

TEST_F(CommitterTest, AFailedFileFlushLeavesNoNameAndFailsOnlyThatCommit) {
  Journal j;
  std::atomic<int> files{0};
  std::vector<Writer> ws;
  for (int i = 0; i < 6; i++)
    ws.push_back(Prepare(dirfd_.get(), "g" + std::to_string(i), "data " + std::to_string(i)));
  Committer c(ns_mu_, Recorded(j, std::chrono::milliseconds(50), &files, {ws[2].ino}));
  CommitAll(c, j, ws);
  for (int i = 0; i < 6; i++) {
    std::string path = dir_ + "/g" + std::to_string(i);
    if (i == 2) {
      ASSERT_FALSE(ws[i].result);
      EXPECT_EQ(ws[i].result.error().sys_errno(), EIO);
      EXPECT_FALSE(fs::exists(path));
      EXPECT_TRUE(fs::exists(path + ".tmp"));  // the caller's to remove
    } else {
      EXPECT_TRUE(ws[i].result) << i;
      EXPECT_EQ(ReadFile(path), "data " + std::to_string(i));
    }
  }
}

TEST_F(CommitterTest, ARefusedApplyIsAnsweredWithoutADirectoryFlush) {
  Journal j;
  std::atomic<int> files{0};
  Committer c(ns_mu_, Recorded(j, std::chrono::milliseconds(0), &files));
  Writer w = Prepare(dirfd_.get(), "refused", "x");
  bool ran = false;
  ASSERT_TRUE(c.Commit(w.fd.get(), dirfd_.get(), [&] {
    ran = true;
    return false;  // e.g. a lock taken meanwhile
  }));
  EXPECT_TRUE(ran);
  EXPECT_EQ(c.stats().file_syncs, 1u);
  EXPECT_EQ(c.stats().dir_syncs, 0u);
  // A commit without a file to flush (a tree flushed by its writer) is
  // named and its directory flushed.
  ASSERT_EQ(::mkdirat(dirfd_.get(), "tree.tmp", 0755), 0);
  ASSERT_TRUE(c.Commit(-1, dirfd_.get(), [&] {
    return ::renameat(dirfd_.get(), "tree.tmp", dirfd_.get(), "tree") == 0;
  }));
  EXPECT_TRUE(fs::is_directory(dir_ + "/tree"));
  EXPECT_EQ(c.stats().file_syncs, 1u);
  EXPECT_EQ(c.stats().dir_syncs, 1u);
}

TEST_F(CommitterTest, WithoutSyncWritesNothingIsFlushed) {
  SetSyncWrites(false);
  Journal j;
  std::atomic<int> files{0};
  Committer c(ns_mu_, Recorded(j, std::chrono::milliseconds(0), &files));
  std::vector<Writer> ws;
  for (int i = 0; i < 4; i++) ws.push_back(Prepare(dirfd_.get(), "n" + std::to_string(i), "n"));
  CommitAll(c, j, ws);
  for (int i = 0; i < 4; i++) EXPECT_EQ(ReadFile(dir_ + "/n" + std::to_string(i)), "n");
  EXPECT_EQ(files.load(), 0);
  for (const auto& e : j.events()) EXPECT_NE(e.kind, Journal::kDirSync);
}

}  // namespace
}  // namespace vorn::webdavserver::dav
