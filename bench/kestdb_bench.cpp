// kestdb_bench: Set of 300-byte records per second against the machine's
// limit of one fdatasync per append, both measured in the same run and the
// same directory.
//
//   build/bench/kestdb_bench [-dir DIR] [-n 3000] [-rounds 5]
//
// Each round opens a fresh store (the job manager's settings) and a fresh
// plain file side by side, then n times appends one 300-byte record through
// KestDB::Set and one append of the same 312 bytes (header and data) to the
// plain file with pwrite + fdatasync, taking turns at going first, and times
// each kind on its own. Interleaving one by one lets both kinds meet the same
// disk, which on a shared machine varies more from second to second than
// the two differ. Per round and overall it prints both rates and the ratio.
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <fmt/core.h>

#include "pkg/common/flags.h"
#include "pkg/common/log.h"
#include "pkg/data/kestdb/format.h"
#include "pkg/data/kestdb/kestdb.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr size_t kDataSize = 300;

double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// One plain data file: the most an append-and-sync store can do on this disk.
class PlainFile {
 public:
  explicit PlainFile(const std::string& path) : path_(path) {
    fd_ = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd_ < 0) vorn::Fatalf("open {}: failed", path);
    const char lead = 0;
    if (::pwrite(fd_, &lead, 1, 0) != 1 || ::fdatasync(fd_) != 0)
      vorn::Fatalf("write {}", path);
  }
  ~PlainFile() { ::close(fd_); }
  PlainFile(const PlainFile&) = delete;
  PlainFile& operator=(const PlainFile&) = delete;

  void Append(const std::string& record) {
    if (::pwrite(fd_, record.data(), record.size(), end_) !=
        static_cast<ssize_t>(record.size()))
      vorn::Fatalf("write {}", path_);
    if (::fdatasync(fd_) != 0) vorn::Fatalf("sync {}", path_);
    end_ += static_cast<off_t>(record.size());
  }

 private:
  std::string path_;
  int fd_ = -1;
  off_t end_ = 1;
};

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

}  // namespace

int main(int argc, char** argv) {
  vorn::FlagSet flags("kestdb_bench");
  std::string* dir =
      flags.String("dir", ".", "directory to run in (a subdirectory is made and removed)");
  int64_t* n = flags.Int("n", 3000, "appends per round and kind");
  int64_t* rounds = flags.Int("rounds", 5, "rounds");
  int64_t* writers = flags.Int("writers", 0,
                               "also time that many concurrent writers of keyed records against "
                               "one (group commit), n records in all each time");
  flags.ParseOrExit(argc, argv);

  std::string tmpl = *dir + "/kestdb-bench-XXXXXX";
  if (::mkdtemp(tmpl.data()) == nullptr) vorn::Fatalf("mkdtemp {}: failed", tmpl);
  const std::string work = tmpl;

  const std::string data(kDataSize, 'k');
  const std::string record(vorn::kestdb::kRecordHeaderSize + kDataSize, 'p');
  Clock::duration plain_total{}, store_total{};
  std::vector<double> ratios;
  for (int64_t r = 0; r < *rounds; ++r) {
    auto db = vorn::kestdb::New(
        {16777215, 4096, 524288000, fmt::format("{}/store-{}", work, r), false, false});
    if (!db) vorn::Fatalf("kestdb: {}", db.error().text());
    PlainFile plain(fmt::format("{}/plain-{}", work, r));

    Clock::duration plain_time{}, store_time{};
    for (int64_t i = 0; i < *n; ++i) {
      // Jobs write two versions each: an insert, then an update.
      const auto id = static_cast<uint32_t>(1 + i / 2);
      for (int turn = 0; turn < 2; ++turn) {
        const bool store_turn = (turn == 0) == (i % 2 == 0);
        auto t0 = Clock::now();
        if (store_turn) {
          if (auto s = (*db)->Set({id, data}); !s) vorn::Fatalf("Set: {}", s.error().text());
          store_time += Clock::now() - t0;
        } else {
          plain.Append(record);
          plain_time += Clock::now() - t0;
        }
      }
    }
    const double p = *n / Seconds(plain_time), s = *n / Seconds(store_time);
    ratios.push_back(s / p);
    plain_total += plain_time;
    store_total += store_time;
    fmt::print("round {}: write+fdatasync {:.0f}/s  KestDB::Set {:.0f}/s  ratio {:.3f}\n", r + 1,
               p, s, s / p);
    std::fflush(stdout);
  }
  if (*writers > 0) {
    // Durable records per second: one writer, then *writers at once, each
    // round with a fresh store; the Sets of the many share fdatasyncs.
    std::vector<double> one_rates, many_rates;
    for (int64_t r = 0; r < *rounds; ++r) {
      for (int64_t w : {int64_t{1}, *writers}) {
        auto db = vorn::kestdb::New(
            {16777215, 4096, 524288000, fmt::format("{}/group-{}-{}", work, r, w), false, false});
        if (!db) vorn::Fatalf("kestdb: {}", db.error().text());
        const int64_t each = std::max<int64_t>(1, *n / w);
        auto t0 = Clock::now();
        std::vector<std::thread> threads;
        for (int64_t t = 0; t < w; ++t)
          threads.emplace_back([&, t] {
            for (int64_t i = 0; i < each; ++i)
              if (auto st = (*db)->SetKeyed(fmt::format("t:{}", t * each + i), data); !st)
                vorn::Fatalf("SetKeyed: {}", st.error().text());
          });
        for (auto& t : threads) t.join();
        const double rate = static_cast<double>(each * w) / Seconds(Clock::now() - t0);
        (w == 1 ? one_rates : many_rates).push_back(rate);
        fmt::print("round {}: {} writer(s): {:.0f} durable records/s ({} groups)\n", r + 1, w,
                   rate, (*db)->commits());
        std::fflush(stdout);
      }
    }
    fmt::print("group commit: median {} writers {:.0f}/s, one writer {:.0f}/s, ratio {:.1f}x\n",
               *writers, Median(many_rates), Median(one_rates),
               Median(many_rates) / Median(one_rates));
  }
  std::error_code ignored;
  std::filesystem::remove_all(work, ignored);

  const double all = static_cast<double>(*n * *rounds);
  const double p = all / Seconds(plain_total), s = all / Seconds(store_total);
  fmt::print("all rounds: write+fdatasync {:.0f}/s  KestDB::Set {:.0f}/s  ratio {:.3f}  "
             "(median round ratio {:.3f}; {} appends of {} bytes per round, {} rounds)\n",
             p, s, s / p, Median(ratios), *n, kDataSize, *rounds);
  return 0;
}
