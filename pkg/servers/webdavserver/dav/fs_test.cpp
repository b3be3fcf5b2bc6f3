/*
 * Checks path confinement against a real temporary tree in which a secret lies beside the root and
 * links of several kinds sit inside it. Each TreeTest gets that tree from SetUp, opens the root
 * with Tree::Open and passes its descriptor, or one resolved below it, to the functions that list,
 * remove and copy. Results are then read back by plain path, past the code under test, so a file
 * changed outside the root would show. The sync and entity tag tests at the end need no tree.
 */
#include "pkg/servers/webdavserver/dav/fs.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>

#include <gtest/gtest.h>

#include "pkg/testing/files.h"
#include "pkg/testing/process.h"

namespace vorn::webdavserver::dav {
namespace {

namespace fs = std::filesystem;
using vorn::testing::ReadFile;
using vorn::testing::TempDir;
using vorn::testing::WriteFile;

// outside/secret beside root/, and links of every kind inside root.
class TreeTest : public ::testing::Test {
 protected:
  // A relative link counts from the directory that holds it. From dir/sub, "../../dir/file" climbs
  // exactly to the root and comes down again, so it stays inside; from dir, the second ".." of
  // "../../outside/secret" steps above the root.
  void SetUp() override {
    base_ = TempDir("dav-fs");
    root_ = base_ + "/root";
    fs::create_directories(root_ + "/dir/sub");
    fs::create_directories(base_ + "/outside");
    WriteFile(base_ + "/outside/secret", "secret");
    WriteFile(root_ + "/dir/file", "inside");
    fs::create_symlink("file", root_ + "/dir/rel-in");
    fs::create_symlink("../../dir/file", root_ + "/dir/sub/up-in");
    fs::create_symlink("../../outside/secret", root_ + "/dir/rel-out");
    fs::create_symlink("../outside", root_ + "/dir-out");
    fs::create_symlink(base_ + "/outside/secret", root_ + "/abs-out");
    // The target is built from the canonical root, so it stays an absolute path into the real
    // directory even where the temporary path itself runs through a link.
    fs::create_symlink(fs::canonical(root_).string() + "/dir/file", root_ + "/abs-in");
    fs::create_symlink("/", root_ + "/abs-slash");
    fs::create_symlink("loop2", root_ + "/loop1");
    fs::create_symlink("loop1", root_ + "/loop2");
    fs::create_symlink("dir", root_ + "/dirlink");
    fs::create_symlink("missing", root_ + "/dangling");
  }

  std::string base_, root_;
};

TEST_F(TreeTest, LinksInsideAreFollowed) {
  auto tree = Tree::Open(root_);
  ASSERT_TRUE(tree);
  for (const char* rel : {"dir/file", "dir/rel-in", "dir/sub/up-in", "abs-in", "dirlink/file"}) {
    // O_RDONLY is 0 on Linux, so alone it would select the O_PATH default, and read() on such a
    // descriptor fails with EBADF.
    auto fd = tree->Open(rel, O_RDONLY | O_NONBLOCK);
    ASSERT_TRUE(fd) << rel << ": " << fd.error().text();
    char buf[16] = {};
    ASSERT_EQ(::read(fd->get(), buf, sizeof buf), 6) << rel;
    EXPECT_EQ(std::string(buf, 6), "inside") << rel;
  }
  auto dir = tree->Stat("dirlink");
  ASSERT_TRUE(dir);
  EXPECT_TRUE(dir->is_dir);
}

TEST_F(TreeTest, LinksLeadingOutAreRefused) {
  auto tree = Tree::Open(root_);
  ASSERT_TRUE(tree);
  struct Case {
    const char* rel;
    int err;
  } cases[] = {
      {"dir/rel-out", EXDEV},
      {"dir-out/secret", EXDEV},
      {"dir-out", EXDEV},
      {"abs-out", EXDEV},
      {"abs-slash", EXDEV},
      {"abs-slash/etc/passwd", EXDEV},
      {"loop1", ELOOP},
      {"dangling", ENOENT},
      {"dir/file/x", ENOTDIR},
      {"nope/x", ENOENT},
  };
  for (const auto& c : cases) {
    // An O_PATH descriptor is opened without reading the file, so a refusal has to come from the
    // walk itself and is checked for both ways of opening.
    for (int flags : {0, O_RDONLY | O_NONBLOCK}) {
      auto fd = tree->Open(c.rel, flags);
      ASSERT_FALSE(fd) << c.rel << " opened";
      EXPECT_EQ(fd.error().sys_errno(), c.err) << c.rel << ": " << fd.error().text();
    }
  }
  // The parent walk refuses the same way; the last segment itself is not
  // followed (it is what an unlink or rename acts on).
  std::string leaf;
  // Here dir-out is a middle segment and must be followed, which leads out; in the next call the
  // link is the last segment and is handed back by name.
  auto parent = tree->OpenParent("dir-out/secret", &leaf);
  EXPECT_FALSE(parent);
  parent = tree->OpenParent("abs-out", &leaf);
  ASSERT_TRUE(parent);
  EXPECT_EQ(leaf, "abs-out");
}

TEST_F(TreeTest, ListingLeavesOutEscapesAndReservedNames) {
  WriteFile(root_ + "/.vorndav-tmp-1", "upload in progress");
  fs::create_directories(root_ + "/.vorndav-props");
  ::mkfifo((root_ + "/fifo").c_str(), 0600);
  auto tree = Tree::Open(root_);
  ASSERT_TRUE(tree);
  std::vector<std::string> names;
  bool dirlink_via = false;
  ASSERT_TRUE(tree->List("", [&](Tree::Entry& e) {
    names.push_back(e.name);
    if (e.name == "dirlink") dirlink_via = e.via_symlink && e.info.is_dir;
  }));
  // Entries come in directory order, which the file system decides, so they are sorted before the
  // comparison.
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"abs-in", "dir", "dirlink"}));
  EXPECT_TRUE(dirlink_via);
}

TEST_F(TreeTest, RemoveTreeRemovesLinksNotTargets) {
  auto tree = Tree::Open(root_);
  ASSERT_TRUE(tree);
  std::vector<TreeFailure> failures;
  EXPECT_TRUE(RemoveTree(tree->root_fd(), "dir-out", "dir-out", &failures));
  // dir holds rel-out, a link to the secret, so a removal that followed links would destroy the
  // file read back below.
  EXPECT_TRUE(RemoveTree(tree->root_fd(), "dir", "dir", &failures));
  EXPECT_TRUE(failures.empty());
  EXPECT_FALSE(fs::exists(root_ + "/dir"));
  EXPECT_EQ(ReadFile(base_ + "/outside/secret"), "secret");
}

TEST_F(TreeTest, CopyTreeCopiesContentAndKeepsLinksAsLinks) {
  auto tree = Tree::Open(root_);
  ASSERT_TRUE(tree);
  auto src = tree->Open("dir", O_RDONLY | O_DIRECTORY);
  ASSERT_TRUE(src);
  auto info = StatFd(src->get());
  ASSERT_TRUE(info);
  std::vector<TreeFailure> failures;
  ASSERT_TRUE(CopyTree(src->get(), *info, tree->root_fd(), "copy", "copy", true, &failures));
  EXPECT_EQ(ReadFile(root_ + "/copy/file"), "inside");
  EXPECT_TRUE(fs::is_directory(root_ + "/copy/sub"));
  EXPECT_TRUE(fs::is_symlink(root_ + "/copy/rel-out"));
  // Still refused through the copy.
  EXPECT_FALSE(tree->Open("copy/rel-out", O_RDONLY | O_NONBLOCK));
}

TEST_F(TreeTest, CopyIntoItselfThroughALinkEnds) {
  auto tree = Tree::Open(root_);
  ASSERT_TRUE(tree);
  // dirlink -> dir; copying dirlink's content to dir/again lands inside the source.
  auto src = tree->Open("dirlink", O_RDONLY | O_DIRECTORY);
  ASSERT_TRUE(src);
  auto info = StatFd(src->get());
  std::string leaf;
  auto parent = tree->OpenParent("dir/again", &leaf);
  ASSERT_TRUE(parent);
  std::vector<TreeFailure> failures;
  // The new directory "again" appears inside the source while the source is being copied. A copy
  // that took it for a member would descend into its own output without end.
  EXPECT_TRUE(CopyTree(src->get(), *info, parent->get(), leaf, "dir/again", true, &failures));
  EXPECT_EQ(ReadFile(root_ + "/dir/again/file"), "inside");
  EXPECT_FALSE(fs::exists(root_ + "/dir/again/again"));
}

// The descriptors a copy holds for its destination's directory: a sync of
// the file system must succeed through every kind (an O_PATH one cannot
// be given to syncfs as it is).
TEST(SyncFileSystem, WorksThroughEveryDirectoryDescriptor) {
  std::string dir = TempDir("dav-syncfs");
  // With syncing off SyncFileSystem does nothing and would succeed through any descriptor. The
  // switch holds for the whole process.
  SetSyncWrites(true);
  for (int flags : {O_PATH | O_DIRECTORY, O_RDONLY | O_DIRECTORY}) {
    UniqueFd fd(::open(dir.c_str(), flags | O_CLOEXEC));
    ASSERT_GE(fd.get(), 0);
    Status st = SyncFileSystem(fd.get());
    EXPECT_TRUE(st) << flags << ": " << (st ? "" : st.error().text());
  }
}

TEST(ETag, ChangesWithContent) {
  FileInfo a;
  a.mtime = {100, 5};
  a.size = 10;
  FileInfo b = a;
  b.mtime.tv_nsec = 6;
  FileInfo c = a;
  c.size = 11;
  // 100 s and 5 ns are 100000000005 ns, which is 174876e805 in hex, and size 10 is a.
  EXPECT_EQ(ETag(a), "\"174876e805-a\"");
  EXPECT_NE(ETag(a), ETag(b));
  EXPECT_NE(ETag(a), ETag(c));
}

}  // namespace
}  // namespace vorn::webdavserver::dav
