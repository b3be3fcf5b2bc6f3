// PathWatch: an inotify watch over files below one directory, for caches
// that would otherwise look at the disk on every use. A cache notes the
// count of changes Changes() returned when it last compared an entry with
// the disk (after Watch() for that entry's file), and need not look again
// while the count stays the same. Events are queued by the call that makes
// the change, so a look right after an edit sees it.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace vorn {

class PathWatch {
 public:
  // Watches below dir (relative to the working directory, or absolute).
  // Without an inotify instance (none left) every Changes() is 0: the
  // caller looks at the disk every time.
  explicit PathWatch(std::string dir);
  PathWatch(const PathWatch&) = delete;
  PathWatch& operator=(const PathWatch&) = delete;
  ~PathWatch();

  // Watches the file at rel (below the directory, "a/b.css") and every
  // directory from the root down to it: a directory on the way that is
  // renamed, replaced or re-pointed changes what the path names. False
  // when a watch could not be added (then the caller must not trust the
  // count for this file).
  bool Watch(std::string_view rel);
  // Takes the pending events: the count of changes seen so far (from 1), or
  // 0 when there is no watch. Thread-safe.
  uint64_t Changes();

 private:
  bool Add(const std::string& path, std::string_view only_name);

  // What the events of one watch are about: anything (the directory and
  // those below it, the files), or only the entries of these names (the
  // directories above the directory).
  struct Watched {
    bool all = false;
    std::vector<std::string> names;
  };

  std::string dir_;
  int fd_ = -1;
  std::mutex mu_;
  std::unordered_map<int, Watched> watches_;
  std::atomic<uint64_t> changes_{1};
};

}  // namespace vorn
