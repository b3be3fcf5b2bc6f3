// kestdb_bench: Set of 300-byte records per second against the machine's
// limit of one fdatasync per append, both measured in the same run and the
// same directory.
//
//   build/bench/kestdb_bench [-dir DIR] [-n 2000] [-rounds 5]
//
// Each round appends n records through KestDB::Set (a fresh store, job
// manager settings) and n records of the same 312 bytes (header and data)
// to a plain file with pwrite + fdatasync. Rounds alternate so that both see
// the same disk; the medians and their ratio are printed.
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include <fmt/core.h>

#include "pkg/common/flags.h"
#include "pkg/common/log.h"
#include "pkg/data/kestdb/format.h"
#include "pkg/data/kestdb/kestdb.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr size_t kDataSize = 300;

double Seconds(Clock::time_point a, Clock::time_point b) {
  return std::chrono::duration<double>(b - a).count();
}

// Appends n records of header + data bytes to a new plain file, each forced
// to disk: the most an append-and-sync store can do on this disk.
double PlainAppendsPerSecond(const std::string& path, int n) {
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  if (fd < 0) vorn::Fatalf("open {}: failed", path);
  std::string record(vorn::kestdb::kRecordHeaderSize + kDataSize, 'p');
  const char lead = 0;
  if (::pwrite(fd, &lead, 1, 0) != 1 || ::fdatasync(fd) != 0) vorn::Fatalf("write {}", path);
  off_t end = 1;
  auto start = Clock::now();
  for (int i = 0; i < n; ++i) {
    if (::pwrite(fd, record.data(), record.size(), end) != static_cast<ssize_t>(record.size()))
      vorn::Fatalf("write {}", path);
    if (::fdatasync(fd) != 0) vorn::Fatalf("sync {}", path);
    end += static_cast<off_t>(record.size());
  }
  double rate = n / Seconds(start, Clock::now());
  ::close(fd);
  return rate;
}

double KestDBSetsPerSecond(const std::string& dir, int n) {
  auto db = vorn::kestdb::New({16777215, 4096, 524288000, dir, false, true});
  if (!db) vorn::Fatalf("kestdb: {}", db.error().text());
  std::string data(kDataSize, 'k');
  auto start = Clock::now();
  for (int i = 0; i < n; ++i) {
    // Jobs write two versions each: an insert, then an update.
    auto id = static_cast<uint32_t>(1 + i / 2);
    auto r = (*db)->Set({id, data});
    if (!r) vorn::Fatalf("Set: {}", r.error().text());
  }
  return n / Seconds(start, Clock::now());
}

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

}  // namespace

int main(int argc, char** argv) {
  vorn::FlagSet flags("kestdb_bench");
  std::string* dir = flags.String("dir", ".", "directory to run in (a subdirectory is made and removed)");
  int64_t* n = flags.Int("n", 2000, "appends per round and kind");
  int64_t* rounds = flags.Int("rounds", 5, "rounds of each kind, alternating");
  flags.ParseOrExit(argc, argv);

  std::string tmpl = *dir + "/kestdb-bench-XXXXXX";
  if (::mkdtemp(tmpl.data()) == nullptr) vorn::Fatalf("mkdtemp {}: failed", tmpl);
  const std::string work = tmpl;

  std::vector<double> plain, store;
  for (int64_t r = 0; r < *rounds; ++r) {
    double p = PlainAppendsPerSecond(fmt::format("{}/plain-{}", work, r), static_cast<int>(*n));
    double s = KestDBSetsPerSecond(fmt::format("{}/store", work), static_cast<int>(*n));
    plain.push_back(p);
    store.push_back(s);
    fmt::print("round {}: write+fdatasync {:.0f}/s  KestDB::Set {:.0f}/s  ratio {:.3f}\n", r + 1,
               p, s, s / p);
    std::fflush(stdout);
  }
  std::error_code ignored;
  std::filesystem::remove_all(work, ignored);

  const double mp = Median(plain), ms = Median(store);
  fmt::print("median: write+fdatasync {:.0f}/s  KestDB::Set {:.0f}/s  ratio {:.3f} "
             "({} appends of {} bytes per round, {} rounds)\n",
             mp, ms, ms / mp, *n, kDataSize, *rounds);
  return 0;
}
