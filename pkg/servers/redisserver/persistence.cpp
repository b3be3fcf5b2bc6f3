// Snapshots (SAVE, BGSAVE, the save rules, the last save at stop), the
// background thread that reaps children, syncs the append-only file once a
// second and starts automatic rewrites, and the settings, INFO fields and
// commands of persistence.
#include "pkg/servers/redisserver/persistence.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <optional>

#include <fmt/core.h>

#include "pkg/common/files.h"
#include "pkg/common/log.h"
#include "pkg/common/thread_name.h"
#include "pkg/servers/redisserver/client.h"
#include "pkg/servers/redisserver/commands.h"
#include "pkg/servers/redisserver/config.h"
#include "pkg/servers/redisserver/rdb.h"
#include "pkg/servers/redisserver/script_lua.h"
#include "pkg/servers/redisserver/resp.h"

namespace vorn::redisserver {


namespace {

int64_t NowSeconds() { return static_cast<int64_t>(::time(nullptr)); }

// After a failed snapshot the save rules wait this long before trying again; without the pause
// cron would fork a new child on each tick, ten times a second.
constexpr int64_t kBgsaveRetrySeconds = 5;

// The inverse of ParseFsyncPolicy, for CONFIG GET. The return after the switch covers a value
// outside the enumerators.
std::string_view PolicyName(FsyncPolicy p) {
  switch (p) {
    case FsyncPolicy::kAlways: return "always";
    case FsyncPolicy::kEverysec: return "everysec";
    case FsyncPolicy::kNo: return "no";
  }
  return "everysec";
}

// Writes the rules back in the form ParseSaveRules reads: {900, 1} and {300, 10} become "900 1 300
// 10", and no rules an empty string.
std::string RulesText(const std::vector<SaveRule>& rules) {
  std::string s;
  for (const auto& r : rules) {
    if (!s.empty()) s += ' ';
    s += fmt::format("{} {}", r.seconds, r.changes);
  }
  return s;
}

// A rename is durable only once the directory holding the name is synced, so this follows each
// rename onto dump.rdb. Those callers drop the result: the new file is already in place by then.
Status FsyncDirectory(const std::string& dir) {
  UniqueFd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd.valid()) return std::unexpected(Error::FromErrno("open " + dir, errno));
  if (::fsync(fd.get()) < 0) return std::unexpected(Error::FromErrno("fsync " + dir, errno));
  return {};
}

// The codes of the function libraries, for a snapshot.
std::vector<std::string> LibraryCodes(Server& server) {
  std::vector<std::string> codes;
  for (auto& lib : server.scripts().Libraries()) codes.push_back(std::move(lib.code));
  return codes;
}

// Writes an RDB of the keyspace to path (created or emptied) and syncs it.
// Used by children and at start; touches nothing but the file.
int WriteRdbFile(const Server& server, const std::string& path, bool aof_base, bool compress,
                 const std::vector<std::string>& libraries) {
  // Returns 0 or an errno rather than a Status, because a forked child can hand its parent nothing
  // but an exit code.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return errno;
  int err = 0;
  RdbWriter w(
      [&](std::string_view b) -> Status {
        // write may take fewer bytes than offered, so the loop goes on from where it stopped; a
        // signal (EINTR) just repeats the call. The first real failure is kept in err, which
        // outlives the callback, and ends the serialising through the returned error.
        size_t done = 0;
        while (done < b.size()) {
          ssize_t n = ::write(fd, b.data() + done, b.size() - done);
          if (n < 0) {
            if (errno == EINTR) continue;
            err = errno;
            return std::unexpected(Error::FromErrno("write", errno));
          }
          done += static_cast<size_t>(n);
        }
        return {};
      },
      compress);
  // The file is synced only when it was written whole, and closed in either case. An error from
  // close counts too, but does not replace an earlier one. A failure that left no errno behind
  // becomes EIO, so that 0 means a complete, synced file.
  auto st = WriteRdb(server, w, aof_base, libraries);
  if (st && ::fsync(fd) < 0) err = errno;
  if (::close(fd) < 0 && err == 0) err = errno;
  if (!st && err == 0) err = EIO;
  return err;
}

}  // namespace

// Reads pairs of seconds and changes separated by blanks: "900 1 300 10" gives {900, 1} and {300,
// 10}. Empty or blank text is valid and means no rules; an odd count such as "900", a negative
// number or a word that is no integer gives false.
bool ParseSaveRules(std::string_view text, std::vector<SaveRule>* rules) {
  std::vector<int64_t> nums;
  size_t i = 0;
  while (i < text.size()) {
    while (i < text.size() && text[i] == ' ') i++;
    if (i == text.size()) break;
    size_t j = i;
    while (j < text.size() && text[j] != ' ') j++;
    int64_t v;
    if (!ParseRedisInt(text.substr(i, j - i), &v) || v < 0) return false;
    nums.push_back(v);
    i = j;
  }
  if (nums.size() % 2 != 0) return false;
  // Reached only when the whole text is valid, so a caller that gets false still has its old
  // rules.
  rules->clear();
  for (size_t k = 0; k < nums.size(); k += 2) rules->push_back({nums[k], nums[k + 1]});
  return true;
}

// Leaves *policy alone when the text names no policy; the constructor relies on this to stay with
// everysec.
bool ParseFsyncPolicy(std::string_view text, FsyncPolicy* policy) {
  if (Is(text, "always")) *policy = FsyncPolicy::kAlways;
  else if (Is(text, "everysec")) *policy = FsyncPolicy::kEverysec;
  else if (Is(text, "no")) *policy = FsyncPolicy::kNo;
  else return false;
  return true;
}

// Bad settings do not keep the server from starting: an unknown fsync policy falls back to
// everysec and unreadable save rules to none, each with a log line.
Persistence::Persistence(Server& server, const ServerConfig& config)
    : server_(server), dir_(config.Dir), appendonly_(config.AppendOnly), fsync_(FsyncPolicy::kEverysec) {
  FsyncPolicy p;
  if (ParseFsyncPolicy(config.AppendFsync, &p)) fsync_ = p;
  else Logf("Unknown appendfsync '{}': using everysec", config.AppendFsync);
  if (!ParseSaveRules(config.Save, &save_rules_)) {
    Logf("Invalid save rules '{}': using none", config.Save);
    save_rules_.clear();
  }
  // The save rules measure their seconds from last_save_, so a fresh server counts from its start;
  // left at zero, every rule's time would have passed at once.
  last_save_ = NowSeconds();
}

// Stop returns at once when it has already run, so an explicit Stop followed by destruction does
// the work once.
Persistence::~Persistence() { Stop(); }

// locked: the caller holds every shard already.
Status Persistence::writeSnapshotFile(const std::string& path, bool aof_base, bool locked) {
  // Held until the file is written, so no write changes the keyspace halfway through. A caller
  // that already holds the shards passes locked, since taking them again on the same thread could
  // wait for itself.
  std::optional<Server::Locked> l;
  if (!locked) l.emplace(server_.lockDatabases(Access::kRead, Server::kAllDatabases));
  int err = WriteRdbFile(server_, path, aof_base, compression_, LibraryCodes(server_));
  if (err) return std::unexpected(Error::FromErrno("write " + path, err));
  return {};
}

// Loads the keyspace from one source: the append-only files when that mode is on and a manifest
// exists, else dump.rdb. The background threads start last, so an early error return leaves none
// running.
Status Persistence::Start() {
  if (auto st = MkdirAll(dir_, 0755); !st) return st;
  loading_ = true;
  // Clears loading_ on every way out, the error returns included. While it is set, WriteRefusal
  // refuses nothing.
  struct Done {
    std::atomic<bool>& f;
    ~Done() { f = false; }
  } done{loading_};
  bool manifest_exists = false;
  auto files = readManifest(&manifest_exists);
  if (!files) return std::unexpected(files.error());
  auto started = std::chrono::steady_clock::now();
  // With a manifest present dump.rdb is not read at all, even if it is newer: the append-only
  // files are taken as the keyspace's history.
  if (appendonly_ && manifest_exists) {
    Logf("Reading the append only file {}", aofDir());
    if (auto st = loadAof(*files); !st) return st;
    manifest_ = *files;
    // Picks up the numbering where the earlier run left it: the highest sequence among base files
    // ('b') and among incremental files ('i').
    for (const auto& f : manifest_) {
      if (f.type == 'b') {
        base_seq_ = std::max(base_seq_, f.seq);
        // The size of the base is what cron measures growth against. If stat fails base_size_
        // stays as it was, and at zero it keeps automatic rewrites from starting.
        struct stat sb {};
        if (::stat((aofDir() + "/" + f.name).c_str(), &sb) == 0) base_size_ = static_cast<uint64_t>(sb.st_size);
      }
      if (f.type == 'i') incr_seq_ = std::max(incr_seq_, f.seq);
    }
    if (incr_seq_ == 0) {
      // A manifest of a base alone: writes go to a first incremental file.
      incr_seq_ = 1;
      manifest_.push_back({fmt::format("appendonly.aof.{}.incr.aof", incr_seq_), incr_seq_, 'i'});
      if (auto st = writeManifest(manifest_); !st) return st;
    }
    // New writes go on in the newest incremental file. It is opened after loadAof has succeeded,
    // so a file that cannot be read back gets nothing added.
    if (auto st = openIncr(incr_seq_, false); !st) return st;
    double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    Logf("DB loaded from append only file: {:.3f} seconds, {} keys", secs, server_.keyCount());
  } else {
    std::string path = dir_ + "/dump.rdb";
    auto data = ReadWholeFile(path);
    // A missing dump.rdb is a normal first start with an empty keyspace. Any other read error, or
    // a file that does not load, stops the start, so that a later save cannot replace data that
    // was never read.
    if (data) {
      size_t n = 0;
      auto used = LoadRdbInto(server_, *data, &n);
      if (!used) return std::unexpected(Error::Wrap("Can't load " + path, used.error()));
      double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
      Logf("DB loaded from disk: {:.3f} seconds, {} keys", secs, n);
    } else if (!data.error().IsNotFound()) {
      return std::unexpected(Error::Wrap("Can't load " + path, data.error()));
    }
    // Append-only mode without a manifest: what dump.rdb held, or the empty keyspace, becomes the
    // first base file. This is how a server that kept only snapshots moves over.
    if (appendonly_) {
      if (auto st = createAof(false); !st) return std::unexpected(Error::Wrap("Can't create the append only file", st.error()));
      Logf("Creating AOF base file appendonly.aof.1.base.rdb on server start");
    }
  }
  // Cleared by hand before the threads exist, so that neither of them sees the server as still
  // loading; the guard's own reset then changes nothing.
  done.f = false;
  cron_ = std::thread([this] {
    NameThisThread("redis-persist");
    cron();
  });
  writer_ = std::thread([this] {
    NameThisThread("redis-aof-write");
    writer();
  });
  return {};
}

// The order matters: first the threads end, then a running child, then the append-only file is
// flushed and closed, and last the final snapshot is taken. With the threads joined, nothing else
// reaps the child or starts another.
void Persistence::Stop() {
  if (stopped_.exchange(true)) return;
  {
    // Taking and releasing the mutex looks idle but closes a gap: a thread that has tested
    // stopped_ and not yet begun to wait holds the mutex, so the notify below cannot fall between
    // the two and be lost.
    std::lock_guard lk(cron_mu_);
  }
  cron_cv_.notify_all();
  io_cv_.notify_all();
  {
    std::lock_guard lk(writer_mu_);
  }
  writer_cv_.notify_all();
  if (cron_.joinable()) cron_.join();
  if (writer_.joinable()) writer_.join();
  // A child still at work is ended; its temporary file goes with it.
  {
    // The child is waited for after the kill, so it leaves no zombie and can no longer write when
    // its temporary file is removed.
    std::unique_lock ck(child_mu_);
    if (child_pid_ > 0) {
      ::kill(child_pid_, SIGKILL);
      int status;
      ::waitpid(child_pid_, &status, 0);
      ::unlink(child_tmp_.c_str());
      if (child_kind_ == ChildKind::kRewrite) {
        // The manifest still names the old files and the new incremental
        // one: nothing is lost.
      }
      child_pid_ = -1;
      child_kind_ = ChildKind::kNone;
    }
  }
  // An open file is flushed even if appendonly_ is off. target marks all bytes appended so far;
  // commit is asked to bring the file up to it.
  if (appendonly_ || incr_fd_.valid()) {
    uint64_t target;
    {
      std::lock_guard b(buf_mu_);
      target = appended_;
    }
    stopped_ = false;  // let the last commit wait for nothing but the disk
    commit(target, true, false);
    stopped_ = true;
    std::lock_guard lk(io_mu_);
    // written_ short of target after the commit means the disk refused the rest; the log tells how
    // many bytes are lost.
    if (written_ < target)
      Logf("Error writing the AOF file at stop: {} bytes not written ({})", target - written_,
           std::strerror(write_errno_));
    incr_fd_valid_ = false;
    incr_fd_.reset();
  }
  // Changes made since the last good snapshot. With none, dump.rdb is already current and the
  // final save is left out, as it is without save rules or after SkipFinalSave.
  bool dirty = changes_.load() != changes_at_save_;
  if (!save_rules_.empty() && !skip_final_save_ && dirty) {
    Logf("Saving the final RDB snapshot before exiting.");
    // Written beside dump.rdb and renamed over it, which replaces the file in one step: a crash or
    // a full disk midway leaves the old snapshot whole. The process id keeps apart servers that
    // share a directory.
    std::string tmp = fmt::format("{}/temp-{}.rdb", dir_, ::getpid());
    if (auto st = writeSnapshotFile(tmp, false, false); !st) {
      Logf("Error trying to save the DB: {}", st.error().text());
      ::unlink(tmp.c_str());
    } else if (::rename(tmp.c_str(), (dir_ + "/dump.rdb").c_str()) < 0) {
      Logf("Error trying to save the DB: rename: {}", std::strerror(errno));
    } else {
      (void)FsyncDirectory(dir_);
      Logf("DB saved on disk");
    }
  }
}

// ------------------------------------------------------------ children ---

// Forks a child that writes the keyspace to path and exits 0, or with the
// errno of its failure. The caller holds every shard, so the child's copy
// is one consistent state; the child only serialises and leaves.
Result<pid_t> Persistence::forkChild(const std::string& path, bool aof_base) {
  // Settings and library codes are gathered before the fork. The child has only the forking
  // thread, and a mutex another thread held at that moment stays locked in it for good, so it
  // should call on as little as possible.
  bool compress = compression_;
  std::vector<std::string> libraries = LibraryCodes(server_);
  pid_t pid = ::fork();
  if (pid < 0) return std::unexpected(Error::FromErrno("fork", errno));
  // The child leaves by _exit, which runs no exit handlers and flushes no stdio buffers copied
  // from the parent. An exit status keeps only eight bits, so larger errors are cut to 255; 256
  // would otherwise arrive as 0, a success.
  if (pid == 0) {
    int err = WriteRdbFile(server_, path, aof_base, compress, libraries);
    ::_exit(err > 255 ? 255 : err);
  }
  return pid;
}

// Starts a snapshot child and answers in RESP style: a text led by "+" on success, by "-" on
// failure. Callers test and strip that first character. The outcome of the save itself comes
// later, through reapChild.
std::string Persistence::startBgSave() {
  // Held for the whole start, so that two callers cannot both find no child and both fork. It is
  // taken before child_mu_; code that needs both must keep to that order.
  std::lock_guard fk(fork_mu_);
  {
    std::lock_guard ck(child_mu_);
    if (child_kind_ != ChildKind::kNone) return "-ERR Background save already in progress";
  }
  std::string tmp = fmt::format("{}/temp-bgsave-{}.rdb", dir_, ::getpid());
  pid_t pid;
  {
    // The write lock stops all commands that change data just for the fork. Once it is released
    // writes go on, while the child serialises its own copy of memory.
    auto l = server_.lockDatabases(Access::kWrite, Server::kAllDatabases);
    auto r = forkChild(tmp, false);
    last_bgsave_try_ = NowSeconds();
    if (!r) {
      // A failed fork counts as a failed save: WriteRefusal turns writes away while save rules are
      // set, and cron waits kBgsaveRetrySeconds before the next attempt.
      last_bgsave_ok_ = false;
      Logf("Can't save in background: {}", r.error().text());
      return "-ERR " + r.error().text();
    }
    pid = *r;
    // Read while the shards are still locked, so it counts exactly the changes the child's copy
    // contains.
    changes_at_fork_ = changes_.load();
  }
  std::lock_guard ck(child_mu_);
  child_kind_ = ChildKind::kSave;
  child_pid_ = pid;
  child_tmp_ = tmp;
  child_done_ = false;
  bgsave_started_ = NowSeconds();
  Logf("Background saving started by pid {}", pid);
  return "+Background saving started";
}

// Called by cron on each tick; never blocks. The pid and kind are copied out so that waiting,
// renaming and finishing a rewrite run without child_mu_, and child_kind_ stays set until the very
// end, so no other child starts meanwhile.
void Persistence::reapChild() {
  pid_t pid;
  ChildKind kind;
  {
    std::lock_guard ck(child_mu_);
    pid = child_pid_;
    kind = child_kind_;
  }
  if (pid <= 0) return;
  int status = 0;
  pid_t r = ::waitpid(pid, &status, WNOHANG);
  if (r == 0) return;
  // Success needs a normal exit with status 0. Otherwise the status is the errno from
  // WriteRdbFile; a child ended by a signal has none, and err stays 0.
  bool ok = r == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0;
  int err = r == pid && WIFEXITED(status) ? WEXITSTATUS(status) : 0;
  if (kind == ChildKind::kSave) {
    std::string tmp;
    {
      std::lock_guard ck(child_mu_);
      tmp = child_tmp_;
    }
    // The finished file takes the place of dump.rdb only here, in the parent. If the rename fails
    // the save counts as failed, and the temporary file is removed like that of a failed child.
    if (ok && ::rename(tmp.c_str(), (dir_ + "/dump.rdb").c_str()) < 0) {
      err = errno;
      ok = false;
    }
    if (ok) (void)FsyncDirectory(dir_);
    else ::unlink(tmp.c_str());
    std::lock_guard ck(child_mu_);
    last_bgsave_ok_ = ok;
    last_bgsave_secs_ = NowSeconds() - bgsave_started_;
    if (ok) {
      // Takes the count from the fork, not the present one: with 100 changes at the fork and 130
      // now, the 30 made while the child wrote still count towards the next save.
      changes_at_save_ = changes_at_fork_;
      last_save_ = NowSeconds();
      rdb_saves_++;
      Logf("Background saving terminated with success");
    } else {
      Logf("Background saving error: {}", err ? std::strerror(err) : "the child was killed");
    }
  } else {
    finishRewrite(ok);
  }
  // Last of all, the child's place is cleared and those waiting in Save are woken; by now the
  // result fields are final.
  std::lock_guard ck(child_mu_);
  child_pid_ = -1;
  child_kind_ = ChildKind::kNone;
  child_done_ = true;
  child_ok_ = ok;
  child_cv_.notify_all();
}

// A foreground save is a background one that is waited for. The wait ends when reapChild clears
// child_kind_, which happens on the cron thread: calling this from that thread would wait for
// itself.
Status Persistence::Save() {
  std::string r = startBgSave();
  if (!r.starts_with("+")) return std::unexpected(Error(r.substr(1)));
  std::unique_lock ck(child_mu_);
  child_cv_.wait(ck, [&] { return child_kind_ == ChildKind::kNone || stopped_.load(); });
  if (!child_ok_) return std::unexpected(Error(ErrorKind::Io, "the snapshot could not be written"));
  return {};
}

// Only a running rewrite can be waited out: with schedule set, the request is remembered in
// bgsave_scheduled_ and cron starts it once no child is left. A save already running is refused
// either way.
std::string Persistence::BgSave(bool schedule) {
  {
    std::lock_guard ck(child_mu_);
    if (child_kind_ == ChildKind::kSave) return "-ERR Background save already in progress";
    if (child_kind_ == ChildKind::kRewrite) {
      if (!schedule)
        return "-ERR Another child process is active (AOF?): can't BGSAVE right now. Use BGSAVE SCHEDULE in "
               "order to schedule a BGSAVE whenever possible.";
      bgsave_scheduled_ = true;
      return "+Background saving scheduled";
    }
  }
  return startBgSave();
}

// While a snapshot child runs, or with the append-only file off, the request is only noted. Cron
// acts on it when no child is active and appendonly_ is on, so it may stay pending for long.
std::string Persistence::BgRewriteAof() {
  {
    std::lock_guard ck(child_mu_);
    if (child_kind_ == ChildKind::kRewrite)
      return "-ERR Background append only file rewriting already in progress";
    if (child_kind_ == ChildKind::kSave || !appendonly_) {
      if (!appendonly_ && !incr_fd_.valid()) {
        // Without the append-only file on, there is nothing to rewrite yet.
      }
      rewrite_scheduled_ = true;
      return "+Background append only file rewriting scheduled";
    }
  }
  // Taken after child_mu_ has been released, since startBgSave takes fork_mu_ first and child_mu_
  // inside it; holding them the other way round could deadlock.
  std::lock_guard fk(fork_mu_);
  if (auto st = startRewrite(); !st) {
    last_rewrite_ok_ = false;
    Logf("Can't rewrite append only file in background: {}", st.error().text());
    return "-ERR Can't rewrite append only file in background: " + st.error().text();
  }
  return "+Background append only file rewriting started";
}

bool Persistence::SaveRulesSet() {
  std::lock_guard lk(config_mu_);
  return !save_rules_.empty();
}

// One pass about every 100 ms: reap, sync, then start at most one child, with save rules first, a
// scheduled BGSAVE next and a rewrite last. What is passed over keeps its flag and comes up again
// on a later pass.
void Persistence::cron() {
  auto last_sync = std::chrono::steady_clock::now();
  std::unique_lock lk(cron_mu_);
  while (!stopped_) {
    cron_cv_.wait_for(lk, std::chrono::milliseconds(100), [this] { return stopped_.load(); });
    if (stopped_) break;
    // The work runs without cron_mu_, so Stop can take the mutex while a slow disk or a fork is
    // under way.
    lk.unlock();
    reapChild();
    auto now = std::chrono::steady_clock::now();
    // Normally once a second; after a failed write on each pass, so that the file recovers, and
    // writes are accepted again, soon after the disk does.
    if (now - last_sync >= std::chrono::seconds(1) || write_failed_.load()) {
      last_sync = now;
      if (incr_fd_.valid()) everysecTick();
    }
    bool idle;
    {
      std::lock_guard ck(child_mu_);
      idle = child_kind_ == ChildKind::kNone;
    }
    if (idle) {
      int64_t t = NowSeconds();
      std::vector<SaveRule> rules;
      {
        std::lock_guard c(config_mu_);
        // Copied, so that config_mu_ is not held through startBgSave, which waits for all shards.
        rules = save_rules_;
      }
      uint64_t dirty = changes_.load() - changes_at_save_;
      // Pauses only after a failure; after a good save the rule's own seconds set the pace.
      bool retry_ok = last_bgsave_ok_ || t - last_bgsave_try_ >= kBgsaveRetrySeconds;
      bool started = false;
      for (const auto& r : rules) {
        // With the rule {300, 10}, 12 changes and 310 seconds since the last save start one; 9
        // changes do not, however long ago it was. The test for dirty > 0 keeps a rule of 0
        // changes from saving an untouched keyspace again and again.
        if (dirty >= static_cast<uint64_t>(r.changes) && dirty > 0 && t - last_save_ >= r.seconds && retry_ok) {
          Logf("{} changes in {} seconds. Saving...", r.changes, r.seconds);
          startBgSave();
          started = true;
          break;
        }
      }
      bool sched_save, sched_rewrite;
      {
        std::lock_guard ck(child_mu_);
        sched_save = bgsave_scheduled_;
        sched_rewrite = rewrite_scheduled_ && appendonly_;
      }
      // The flag is cleared before the attempt, so a fork that fails is not tried again on its
      // account.
      if (!started && sched_save) {
        {
          std::lock_guard ck(child_mu_);
          bgsave_scheduled_ = false;
        }
        startBgSave();
        started = true;
      }
      uint64_t size;
      {
        std::lock_guard io(io_mu_);
        size = base_size_ + incr_size_;
      }
      // Growth is measured in percent of the base: a base of 100 MB with 100 MB of increments has
      // size 200 MB and a growth of 100. The test for a base above zero comes before the division
      // and must stay there; a percentage of 0 turns automatic rewrites off.
      bool auto_rewrite = appendonly_ && incr_fd_.valid() && rewrite_percentage_ > 0 &&
                          size >= static_cast<uint64_t>(rewrite_min_size_) && base_size_ > 0 &&
                          (size - base_size_) * 100 / base_size_ >= static_cast<uint64_t>(rewrite_percentage_);
      if (!started && (sched_rewrite || auto_rewrite)) {
        {
          std::lock_guard ck(child_mu_);
          rewrite_scheduled_ = false;
        }
        if (auto_rewrite && !sched_rewrite)
          Logf("Starting automatic rewriting of AOF on {}% growth", (size - base_size_) * 100 / base_size_);
        // startRewrite runs under fork_mu_ in both its callers here, which keeps a BGSAVE from a
        // client from forking at the same time.
        std::lock_guard fk(fork_mu_);
        if (auto st = startRewrite(); !st) {
          last_rewrite_ok_ = false;
          Logf("Can't rewrite append only file in background: {}", st.error().text());
        }
      }
    }
    lk.lock();
  }
}

// ----------------------------------------------------- refusals, INFO ---

std::string Persistence::WriteRefusal() const {
  // An empty answer lets the write go ahead. During loading that is always the answer, since the
  // commands being replayed must not be refused.
  if (loading_.load(std::memory_order_relaxed)) return "";
  // An append error is reported before a snapshot error, and holds only while write_failed_ is
  // set. An errno of 0 is shown as an I/O error rather than as "Success".
  if (write_failed_.load(std::memory_order_relaxed)) {
    int err;
    {
      std::lock_guard lk(const_cast<std::mutex&>(io_mu_));
      err = write_errno_;
    }
    return std::string("MISCONF Errors writing to the AOF file: ") + std::strerror(err ? err : EIO);
  }
  std::lock_guard ck(const_cast<std::mutex&>(child_mu_));
  // A failed snapshot blocks writes only while save rules are set: without them nobody has asked
  // for regular snapshots. The refusal ends with the next good background save, or when the rules
  // are emptied by CONFIG SET.
  if (!last_bgsave_ok_) {
    std::lock_guard c(config_mu_);
    if (!save_rules_.empty())
      return "MISCONF Redis is configured to save RDB snapshots, but it's currently unable to persist to disk. "
             "Commands that may modify the data set are disabled, because this instance is configured to "
             "report errors during writes if RDB snapshotting fails (stop-writes-on-bgsave-error option). "
             "Please check the Redis logs for details about the RDB error.";
  }
  return "";
}

std::string Persistence::InfoSection() {
  std::string s;
  bool bgsave, rewrite, rsched;
  int64_t started;
  {
    // The child's fields are read together under one lock, so the lines built from them agree with
    // each other.
    std::lock_guard ck(child_mu_);
    bgsave = child_kind_ == ChildKind::kSave;
    rewrite = child_kind_ == ChildKind::kRewrite;
    rsched = rewrite_scheduled_;
    started = bgsave_started_;
  }
  int64_t t = NowSeconds();
  s += fmt::format("loading:{}\r\n", loading_ ? 1 : 0);
  // The fields written as fixed text are not measured here; they are present so that clients which
  // look for redis-server's field names find them.
  s += "async_loading:0\r\n";
  s += "current_cow_peak:0\r\ncurrent_cow_size:0\r\ncurrent_cow_size_age:0\r\ncurrent_fork_perc:0.00\r\n";
  s += "current_save_keys_processed:0\r\ncurrent_save_keys_total:0\r\n";
  s += fmt::format("rdb_changes_since_last_save:{}\r\n", changes_.load() - changes_at_save_);
  s += fmt::format("rdb_bgsave_in_progress:{}\r\n", bgsave ? 1 : 0);
  s += fmt::format("rdb_last_save_time:{}\r\n", last_save_.load());
  s += fmt::format("rdb_last_bgsave_status:{}\r\n", last_bgsave_ok_ ? "ok" : "err");
  s += fmt::format("rdb_last_bgsave_time_sec:{}\r\n", last_bgsave_secs_);
  // -1 stands for no save in progress, else the seconds since the fork.
  s += fmt::format("rdb_current_bgsave_time_sec:{}\r\n", bgsave ? t - started : -1);
  s += fmt::format("rdb_saves:{}\r\n", rdb_saves_);
  s += "rdb_last_cow_size:0\r\nrdb_last_load_keys_expired:0\r\nrdb_last_load_keys_loaded:0\r\n";
  s += fmt::format("aof_enabled:{}\r\n", appendonly_ ? 1 : 0);
  s += fmt::format("aof_rewrite_in_progress:{}\r\n", rewrite ? 1 : 0);
  s += fmt::format("aof_rewrite_scheduled:{}\r\n", rsched ? 1 : 0);
  s += "aof_last_rewrite_time_sec:-1\r\naof_current_rewrite_time_sec:-1\r\n";
  s += fmt::format("aof_last_bgrewrite_status:{}\r\n", last_rewrite_ok_ ? "ok" : "err");
  s += fmt::format("aof_rewrites:{}\r\n", rewrites_);
  s += "aof_rewrites_consecutive_failures:0\r\n";
  s += fmt::format("aof_last_write_status:{}\r\n", write_failed_ ? "err" : "ok");
  s += "aof_last_cow_size:0\r\nmodule_fork_in_progress:0\r\nmodule_fork_last_cow_size:0\r\n";
  if (appendonly_) {
    uint64_t size, base, pending;
    {
      // Both sizes are read in one go, so that the total is never reported from another moment
      // than the base.
      std::lock_guard io(io_mu_);
      size = base_size_ + incr_size_;
      base = base_size_;
    }
    {
      std::lock_guard b(buf_mu_);
      pending = pending_.size();
    }
    s += fmt::format("aof_current_size:{}\r\naof_base_size:{}\r\naof_pending_rewrite:0\r\n", size, base);
    s += fmt::format("aof_buffer_length:{}\r\naof_pending_bio_fsync:0\r\naof_delayed_fsync:0\r\n", pending);
  }
  return s;
}

// -------------------------------------------------------------- CONFIG ---

std::vector<std::string> Persistence::ConfigNames() const {
  return {"dir", "dbfilename", "appendonly", "appendfsync", "appenddirname", "appendfilename", "save",
          "rdbcompression", "rdbchecksum", "auto-aof-rewrite-percentage", "auto-aof-rewrite-min-size",
          "aof-load-truncated", "aof-use-rdb-preamble", "stop-writes-on-bgsave-error"};
}

// Returns false for a name that is no persistence setting and leaves *value alone; Get depends on
// that to keep its default.
bool Persistence::ConfigGet(std::string_view name, std::string* value) {
  std::lock_guard lk(config_mu_);
  if (name == "dir") {
    char buf[4096];
    std::string abs = dir_;
    // A relative directory is shown as an absolute path: "data" under the working directory /srv
    // becomes "/srv/data". If getcwd fails the configured text is shown as it is.
    if (!dir_.starts_with("/") && ::getcwd(buf, sizeof buf)) abs = std::string(buf) + "/" + dir_;
    *value = abs;
  } else if (name == "dbfilename") *value = "dump.rdb";
  else if (name == "appendonly") *value = appendonly_ ? "yes" : "no";
  else if (name == "appendfsync") *value = PolicyName(fsync_.load());
  else if (name == "appenddirname") *value = "appendonlydir";
  else if (name == "appendfilename") *value = "appendonly.aof";
  else if (name == "save") *value = RulesText(save_rules_);
  else if (name == "rdbcompression") *value = compression_ ? "yes" : "no";
  else if (name == "rdbchecksum" || name == "aof-load-truncated" || name == "aof-use-rdb-preamble" ||
           name == "stop-writes-on-bgsave-error")
    *value = "yes";
  else if (name == "auto-aof-rewrite-percentage") *value = std::to_string(rewrite_percentage_);
  else if (name == "auto-aof-rewrite-min-size") *value = std::to_string(rewrite_min_size_);
  else return false;
  return true;
}

// Returns an empty string when the setting was taken, a text beginning with "ERR" when it was
// refused, and a lone byte 1 for a name that belongs to none of these settings.
std::string Persistence::ConfigSet(std::string_view name, std::string_view value) {
  auto bad = [&] {
    return fmt::format("ERR CONFIG SET failed (possibly related to argument '{}') - argument must be 'yes' or 'no'",
                       name);
  };
  auto invalid = [&](std::string_view why) {
    return fmt::format("ERR CONFIG SET failed (possibly related to argument '{}') - {}", name, why);
  };
  if (name == "save") {
    std::vector<SaveRule> rules;
    if (!ParseSaveRules(value, &rules)) return invalid("Invalid save parameters");
    std::lock_guard lk(config_mu_);
    save_rules_ = rules;
    return "";
  }
  if (name == "appendfsync") {
    FsyncPolicy p;
    if (!ParseFsyncPolicy(value, &p)) return invalid("argument(s) must be one of the following: everysec, always, no");
    fsync_ = p;
    return "";
  }
  if (name == "rdbcompression") {
    if (!Is(value, "yes") && !Is(value, "no")) return bad();
    std::lock_guard lk(config_mu_);
    compression_ = Is(value, "yes");
    return "";
  }
  if (name == "appendonly") {
    if (!Is(value, "yes") && !Is(value, "no")) return bad();
    bool on = Is(value, "yes");
    // Asking for the present state is a success that does nothing; above all it does not start the
    // files anew.
    if (on == appendonly_) return "";
    if (!on) {
      uint64_t target;
      {
        std::lock_guard b(buf_mu_);
        target = appended_;
      }
      // What was appended so far is brought to disk before the mode goes off and the file is
      // closed, so the files end on a complete state.
      commit(target, true, false);
      appendonly_ = false;
      std::lock_guard io(io_mu_);
      incr_fd_valid_ = false;
      incr_fd_.reset();
      return "";
    }
    // Held until the new files are in place, so no snapshot or rewrite can fork in between; a
    // child already running is refused rather than waited for.
    std::lock_guard fk(fork_mu_);
    {
      std::lock_guard ck(child_mu_);
      if (child_kind_ != ChildKind::kNone) return invalid("a child process is active; try again once it ends");
    }
    // A fresh file from the keyspace as it is, while no write runs.
    auto l = server_.lockDatabases(Access::kWrite, Server::kAllDatabases);
    bool exists = false;
    (void)readManifest(&exists);
    if (exists) {
      // Files of an earlier run are moved aside: they no longer tell this
      // keyspace's history.
      std::string aside = fmt::format("{}.old-{}", aofDir(), NowSeconds());
      ::rename(aofDir().c_str(), aside.c_str());
    }
    {
      // Appended bytes not yet written belong to the old history, and their effects are already in
      // the keyspace the new base is made from; writing them as well would apply them twice.
      // Marking everything as written and synced keeps later commits from waiting for them.
      std::lock_guard b(buf_mu_);
      pending_.clear();
      std::lock_guard io(io_mu_);
      written_ = appended_.load();
      synced_ = written_;
    }
    if (auto st = createAof(true); !st) return invalid(st.error().text());
    // Set only after createAof has succeeded; on an error the mode stays off and the caller gets
    // the reason.
    appendonly_ = true;
    return "";
  }
  if (name == "auto-aof-rewrite-percentage" || name == "auto-aof-rewrite-min-size") {
    int64_t v;
    if (!ParseRedisInt(value, &v) || v < 0) return invalid("argument couldn't be parsed into an integer");
    // A percentage of 0 is allowed and turns automatic rewrites off, as cron tests for a value
    // above zero.
    std::lock_guard lk(config_mu_);
    (name == "auto-aof-rewrite-percentage" ? rewrite_percentage_ : rewrite_min_size_) = v;
    return "";
  }
  if (name == "dir" || name == "dbfilename" || name == "appenddirname" || name == "appendfilename")
    return fmt::format("ERR CONFIG SET failed (possibly related to argument '{}') - can't set protected config", name);
  if (name == "rdbchecksum" || name == "aof-load-truncated" || name == "aof-use-rdb-preamble" ||
      name == "stop-writes-on-bgsave-error") {
    // These behaviours are fixed: "yes" is accepted and changes nothing, which lets a client write
    // back what CONFIG GET told it, and "no" is refused.
    if (!Is(value, "yes") && !Is(value, "no")) return bad();
    if (Is(value, "no")) return invalid("only 'yes' is supported");
    return "";
  }
  return "\x01";  // not a persistence setting
}

// ------------------------------------------------------------ settings ---

namespace {

// What CONFIG GET shows of a setting when nothing is kept on disk.
std::string Unkept(std::string_view name) {
  if (name == "appendonly") return "no";
  if (name == "appendfsync") return "everysec";
  if (name == "dbfilename") return "dump.rdb";
  if (name == "appenddirname") return "appendonlydir";
  if (name == "appendfilename") return "appendonly.aof";
  if (name == "auto-aof-rewrite-percentage") return "100";
  if (name == "auto-aof-rewrite-min-size") return "67108864";
  if (name == "rdbcompression" || name == "rdbchecksum" || name == "aof-load-truncated" ||
      name == "aof-use-rdb-preamble" || name == "stop-writes-on-bgsave-error")
    return "yes";
  // Even with nothing kept, the directory shown is the process's real working directory, asked for
  // each time.
  if (name == "dir") {
    char buf[4096];
    return ::getcwd(buf, sizeof buf) ? buf : "";
  }
  // Reached by "save" among others: no rules, shown as an empty value.
  return "";
}

// Starts from the fixed answer and lets the live setting overwrite it when persistence is on, so
// each row has a value in both cases. The name is a template argument, which gives every setting
// its own plain function for the table.
template <const char* Name>
std::string Get(Server& s) {
  std::string v = Unkept(Name);
  if (Persistence* p = s.persistence()) p->ConfigGet(Name, &v);
  return v;
}

// Turns ConfigSet's answer into what the settings table expects: empty for success, else the bare
// reason. "ERR CONFIG SET failed (possibly related to argument 'save') - Invalid save parameters"
// becomes "Invalid save parameters"; the 4 skips the length of ") - ".
template <const char* Name>
std::string Set(Server& s, std::string_view value) {
  Persistence* p = s.persistence();
  if (!p) return "persistence is off: the server keeps no directory";
  std::string r = p->ConfigSet(Name, value);
  // The reason alone, after redis-server's "ERR CONFIG SET failed (...) - ".
  if (auto at = r.find(") - "); r.starts_with("ERR CONFIG SET failed") && at != std::string::npos)
    r = r.substr(at + 4);
  return r;
}

// Named arrays, because a string literal cannot be a template argument while an array with static
// storage can.
constexpr char kDir[] = "dir", kDbfilename[] = "dbfilename", kAppendonly[] = "appendonly",
               kAppendfsync[] = "appendfsync", kAppenddirname[] = "appenddirname",
               kAppendfilename[] = "appendfilename", kSave[] = "save", kRdbcompression[] = "rdbcompression",
               kRdbchecksum[] = "rdbchecksum", kRewritePercentage[] = "auto-aof-rewrite-percentage",
               kRewriteMinSize[] = "auto-aof-rewrite-min-size", kLoadTruncated[] = "aof-load-truncated",
               kPreamble[] = "aof-use-rdb-preamble", kStopWrites[] = "stop-writes-on-bgsave-error";

// One row per name, binding the text to its own Get and Set; a new setting needs an array above, a
// row here and a branch in ConfigGet and ConfigSet.
#define VORN_PERSISTENCE_ROW(var) {.name = var, .get = Get<var>, .set = Set<var>}
const ConfigSetting kSettingRows[] = {
    VORN_PERSISTENCE_ROW(kDir),           VORN_PERSISTENCE_ROW(kDbfilename),
    VORN_PERSISTENCE_ROW(kAppendonly),    VORN_PERSISTENCE_ROW(kAppendfsync),
    VORN_PERSISTENCE_ROW(kAppenddirname), VORN_PERSISTENCE_ROW(kAppendfilename),
    VORN_PERSISTENCE_ROW(kSave),          VORN_PERSISTENCE_ROW(kRdbcompression),
    VORN_PERSISTENCE_ROW(kRdbchecksum),   VORN_PERSISTENCE_ROW(kRewritePercentage),
    VORN_PERSISTENCE_ROW(kRewriteMinSize), VORN_PERSISTENCE_ROW(kLoadTruncated),
    VORN_PERSISTENCE_ROW(kPreamble),      VORN_PERSISTENCE_ROW(kStopWrites),
};
#undef VORN_PERSISTENCE_ROW

}  // namespace

const ConfigFamily kPersistenceSettings = {kSettingRows, std::size(kSettingRows)};

// ------------------------------------------------------------ commands ---

namespace {

// Null when the server keeps nothing on disk, which each command here must test before use.
Persistence* Of(Call& c) { return c.server.persistence(); }

void NoPersistence(Call& c) { AppendError(c.out, "ERR persistence is off: the server keeps no directory"); }

void SaveCommand(Call& c) {
  Persistence* p = Of(c);
  if (!p) return NoPersistence(c);
  // EXEC holds shard locks while it runs the queued commands, and Save would ask for all of them
  // again, so it is refused before it can wait for itself.
  if (c.in_exec) return AppendError(c.out, "ERR Background save already in progress");
  auto st = p->Save();
  if (!st) return AppendError(c.out, "ERR " + st.error().text());
  AppendSimple(c.out, "OK");
}

void BgsaveCommand(Call& c) {
  Persistence* p = Of(c);
  if (!p) return NoPersistence(c);
  bool schedule = false;
  if (c.args.size() > 1) {
    if (!Is(c.args[1], "schedule")) return AppendError(c.out, "ERR syntax error");
    schedule = true;
  }
  // The first character tells error from status and is cut off, since AppendError and AppendSimple
  // are given the text alone.
  std::string r = p->BgSave(schedule);
  if (r.starts_with("-")) AppendError(c.out, r.substr(1));
  else AppendSimple(c.out, r.substr(1));
}

void BgrewriteaofCommand(Call& c) {
  Persistence* p = Of(c);
  if (!p) return NoPersistence(c);
  std::string r = p->BgRewriteAof();
  if (r.starts_with("-")) AppendError(c.out, r.substr(1));
  else AppendSimple(c.out, r.substr(1));
}

void LastsaveCommand(Call& c) {
  Persistence* p = Of(c);
  // Without persistence the time is 0, not an error, so clients that poll LASTSAVE keep working.
  AppendInteger(c.out, p ? p->LastSave() : 0);
}

// SHUTDOWN [NOSAVE|SAVE] [NOW] [FORCE]: saves when asked (or when save
// rules are set and NOSAVE is not given), then stops the agent as SIGTERM
// does; the append-only file is finished on the way. No reply on success.
void ShutdownCommand(Call& c) {
  bool save = false, nosave = false;
  for (size_t i = 1; i < c.args.size(); i++) {
    if (Is(c.args[i], "save")) save = true;
    else if (Is(c.args[i], "nosave")) nosave = true;
    else if (Is(c.args[i], "now") || Is(c.args[i], "force")) continue;
    else return AppendError(c.out, "ERR syntax error");
  }
  // Checked after the loop, so the two words conflict in either order; NOW and FORCE are accepted
  // and have no effect.
  if (save && nosave) return AppendError(c.out, "ERR syntax error");
  const auto& hook = c.server.config().OnShutdown;
  // Tested before the save, so a server that cannot be stopped this way does not first spend time
  // on a snapshot.
  if (!hook) return AppendError(c.out, "ERR Errors trying to SHUTDOWN. Check logs.");
  Persistence* p = Of(c);
  if (p && (save || (!nosave && p->SaveRulesSet()))) {
    // A failed save calls the shutdown off: the server goes on running with its data in memory,
    // and the client can try again or use NOSAVE.
    if (auto st = p->Save(); !st) {
      Logf("Error trying to save the DB, can't exit: {}", st.error().text());
      return AppendError(c.out, "ERR Errors trying to SHUTDOWN. Check logs.");
    }
  }
  // The question of a snapshot is settled by now, either saved above or not wanted, so Stop must
  // not write another; after NOSAVE it would go against the request.
  if (p) p->SkipFinalSave();
  Logf("User requested shutdown...");
  c.client.request_close();
  hook();
}

// A negative arity is a minimum that counts the command's own name, so -1 admits optional words,
// which the handlers of bgsave and shutdown check themselves.
const Command kRows[] = {
    {.name = "save", .arity = 1, .handler = SaveCommand, .flags = kAdmin | kNoScript | kNoAsyncLoading | kNoMulti},
    {.name = "bgsave", .arity = -1, .handler = BgsaveCommand, .flags = kAdmin | kNoScript | kNoAsyncLoading},
    {.name = "bgrewriteaof", .arity = 1, .handler = BgrewriteaofCommand,
     .flags = kAdmin | kNoScript | kNoAsyncLoading},
    {.name = "lastsave", .arity = 1, .handler = LastsaveCommand, .flags = kLoading | kStale | kFast,
     .acl = kAclAdmin | kAclDangerous},
    {.name = "shutdown", .arity = -1, .handler = ShutdownCommand,
     .flags = kAdmin | kNoScript | kLoading | kStale | kNoMulti | kAllowBusy},
};

}  // namespace

const CommandFamily kPersistenceCommands = {kRows, std::size(kRows)};

}  // namespace vorn::redisserver
