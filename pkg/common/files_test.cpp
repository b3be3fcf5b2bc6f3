// MkdirAll (parents, modes, the directory a failure names) and reading whole files.
#include "pkg/common/files.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <fstream>
#include <thread>

#include "pkg/testing/process.h"

namespace vorn {
namespace {

// The mask drops the file type from st_mode and keeps the permission, setuid, setgid and sticky
// bits.
mode_t ModeOf(const std::string& path) {
  struct stat st;
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  EXPECT_TRUE(S_ISDIR(st.st_mode)) << path;
  return st.st_mode & 07777;
}

TEST(MkdirAll, MakesMissingParentsWithTheMode) {
  const std::string base = testing::TempDir("mkdirall");
  // The umask belongs to the process and would otherwise depend on who runs the test. With 022, a
  // mode of 0777 becomes 0755.
  mode_t old = ::umask(022);
  struct Case {
    std::string dir;
    mode_t mode;
    mode_t want;  // after the umask 022
  };
  // The order matters: the second row needs the directory of the first, and shows that a different
  // mode does not touch it.
  const Case cases[] = {
      {base + "/a/b/c", 0755, 0755},
      {base + "/a/b/c", 0700, 0755},  // already there: left as it is
      {base + "/x/", 0777, 0755},     // a trailing slash
      {base + "/y//z", 0700, 0700},   // a doubled slash
      {base + "/private", 0700, 0700},
  };
  for (const auto& c : cases) {
    auto st = MkdirAll(c.dir, c.mode);
    ASSERT_TRUE(st.has_value()) << c.dir << ": " << st.error().text();
    EXPECT_EQ(ModeOf(c.dir), c.want) << c.dir;
  }
  EXPECT_EQ(ModeOf(base + "/a"), 0755u);  // parents get the mode too
  // Made only as the parent of "y//z", so it has the mode of that row.
  EXPECT_EQ(ModeOf(base + "/y"), 0700u);
  ::umask(old);
}

TEST(MkdirAll, FailureNamesTheDirectoryThatCouldNotBeMade) {
  const std::string base = testing::TempDir("mkdirall");
  std::ofstream(base + "/file") << "in the way";
  struct Case {
    std::string dir;
    std::string want;
    int errno_want;
  };
  // In the second row the recursion climbs from deeper to sub to file, finds a file there, and
  // hands that error back unchanged. In the third there is no parent to make, and mkdir itself
  // refuses the empty name.
  const Case cases[] = {
      {base + "/file", "mkdir " + base + "/file: Not a directory", ENOTDIR},
      {base + "/file/sub/deeper", "mkdir " + base + "/file: Not a directory", ENOTDIR},
      {"", "mkdir : No such file or directory", ENOENT},
  };
  for (const auto& c : cases) {
    auto st = MkdirAll(c.dir, 0755);
    ASSERT_FALSE(st.has_value()) << c.dir;
    EXPECT_EQ(st.error().text(), c.want);
    EXPECT_EQ(st.error().sys_errno(), c.errno_want) << c.dir;
  }
}

}  // namespace
}  // namespace vorn

namespace vorn {
namespace {

TEST(ReadWholeFile, ContentLimitsAndFailures) {
  const std::string base = testing::TempDir("readall");
  std::string big;
  // The pattern repeats every 26 bytes, which does not divide 16 KiB, so a chunk stored at the
  // wrong place would show.
  for (int i = 0; i < 100000; i++) big += static_cast<char>('a' + i % 26);
  struct Case {
    std::string content;
    size_t limit;
  };
  // The limit of 16 KiB and one makes the second read ask for a single byte; a limit of 3 for
  // "abc" ends the loop without a read that returns 0.
  const Case cases[] = {
      {"", SIZE_MAX}, {"x", SIZE_MAX}, {big, SIZE_MAX}, {big, 10}, {big, 16 * 1024 + 1}, {"abc", 3},
  };
  for (const auto& c : cases) {
    // The stream is a temporary: it truncates the old content, and is flushed and closed by the
    // end of the statement, before the file is read.
    std::ofstream(base + "/f") << c.content;
    auto got = ReadWholeFile(base + "/f", c.limit);
    ASSERT_TRUE(got) << got.error().text();
    EXPECT_EQ(*got, c.content.substr(0, c.limit)) << c.content.size() << " " << c.limit;
  }

  // Not a regular file: read in pieces until its end.
  auto pipe_text = [] {
    int fds[2];
    EXPECT_EQ(::pipe(fds), 0);
    std::string sent(50000, 'p');
    // A pipe holds a limited amount, so writing needs its own thread in case it blocks until
    // ReadAll drains it. The writer must close its end, or ReadAll would wait forever for the end
    // of the data.
    std::thread writer([&] {
      size_t off = 0;
      while (off < sent.size()) off += static_cast<size_t>(::write(fds[1], sent.data() + off, sent.size() - off));
      ::close(fds[1]);
    });
    auto r = ReadAll(fds[0], "pipe");
    writer.join();
    ::close(fds[0]);
    return r ? *r == sent : false;
  };
  EXPECT_TRUE(pipe_text());

  auto missing = ReadWholeFile(base + "/missing");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().text(), "open " + base + "/missing: No such file or directory");
  EXPECT_EQ(missing.error().sys_errno(), ENOENT);
  // A directory can be opened for reading; only the read fails, hence "read" in the message and
  // not "open".
  auto dir = ReadWholeFile(base);
  ASSERT_FALSE(dir);
  EXPECT_EQ(dir.error().text(), "read " + base + ": Is a directory");
}

}  // namespace
}  // namespace vorn
