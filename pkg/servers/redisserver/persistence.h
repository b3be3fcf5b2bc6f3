// What the server keeps on disk: RDB snapshots (<dir>/dump.rdb, by SAVE,
// BGSAVE, the save rules and SHUTDOWN) and the append-only file
// (<dir>/appendonlydir/: a manifest, a base file with an RDB preamble and
// incremental files of the write commands since, as redis-server 7 keeps
// it). Snapshots and rewrites are made by a child forked with every shard
// held, so it sees one consistent keyspace while clients go on being
// served.
//
// The hook into command execution is one call: RunCommand ends every
// command through CommandEffects, which appends what a write command did
// (its arguments, with relative expirations made absolute and blocking
// pops as the pops they became) while the command's locks are still held,
// so the file's order of commands on one key is the order they ran in.
// Before a connection loop sends the replies of a batch it calls
// BeforeReply (everysec, no: the batch's writes go to the file off the
// loop's path) or, with appendfsync always, ReplyBarrier: the loop holds
// the replies of a whole turn, every client it served, and releases them
// after one SyncTo of the highest barrier, so one fdatasync acknowledges
// the turn (and concurrent loops share it).
#pragma once

#include <sys/types.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <initializer_list>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "pkg/common/error.h"
#include "pkg/common/unique_fd.h"
#include "pkg/servers/redisserver/server.h"

namespace vorn::redisserver {

struct Command;

enum class FsyncPolicy { kAlways, kEverysec, kNo };

// How far the append-only file must be synced before replies may leave
// (appendfsync always): writes, up to the offset of the writes they
// acknowledge, however long the disk takes; reads, up to what was appended
// before they ran, unless the disk fails meanwhile (reads keep being
// answered while it does). Zero: nothing to wait for.
struct ReplyWait {
  uint64_t writes = 0;
  uint64_t reads = 0;
  bool any() const { return writes || reads; }
  void merge(const ReplyWait& o) {
    writes = std::max(writes, o.writes);
    reads = std::max(reads, o.reads);
  }
};

// "3600 1 300 100 60 10000": pairs of seconds and changes; "" none. False
// for anything else.
struct SaveRule {
  int64_t seconds;
  int64_t changes;
};
bool ParseSaveRules(std::string_view text, std::vector<SaveRule>* rules);
bool ParseFsyncPolicy(std::string_view text, FsyncPolicy* policy);

class Persistence {
 public:
  Persistence(Server& server, const ServerConfig& config);
  ~Persistence();
  Persistence(const Persistence&) = delete;
  Persistence& operator=(const Persistence&) = delete;

  // Loads what the directory holds (the append-only file when it is on and
  // present, else dump.rdb), creates the append-only file when it is on
  // and missing, and starts the background thread. An unreadable file
  // fails the start with its name and offset.
  Status Start();
  // Finishes: no more appends, the append-only file written and synced, a
  // child still running ended. Idempotent.
  void Stop();

  // ---- commands ----
  // SAVE: a snapshot now (by a child; the caller waits for it).
  Status Save();
  // BGSAVE [SCHEDULE]: the reply text ("+Background saving started", or
  // an error).
  std::string BgSave(bool schedule);
  std::string BgRewriteAof();
  int64_t LastSave() const { return last_save_.load(); }
  bool SaveRulesSet();
  // The error text write commands get while the disk fails, or "".
  std::string WriteRefusal() const;

  // CONFIG GET/SET of the persistence settings: the value, or false for a
  // name that is not one of them. Set returns an error text, "" when done.
  bool ConfigGet(std::string_view name, std::string* value);
  std::vector<std::string> ConfigNames() const;
  std::string ConfigSet(std::string_view name, std::string_view value);

  // The fields of INFO's "# Persistence" section.
  std::string InfoSection();

  // ---- the write stream ----
  // Appends one command (RESP) to the file's pending bytes. Called with the
  // command's shards held.
  void Append(int db, std::string_view resp);
  // Waits until what this thread appended is written (and, for always,
  // synced). Connection loops call it before sending replies.
  void BeforeReply();
  // With appendfsync always: what the replies this thread made since the
  // last call wait for before they leave (nothing when they may leave
  // now): what the thread appended, as writes, and whatever others
  // appended before, as reads, so a read never shows what a crash could
  // undo. served_by_others: the replies carry what another thread's
  // command did for this one (a pop served by a push), a write. Other
  // policies: BeforeReply, and nothing.
  ReplyWait ReplyBarrier(bool served_by_others = false);
  // Waits until the file is synced as far as w asks; loops waiting
  // meanwhile share one write and one fdatasync.
  void SyncTo(const ReplyWait& w);
  // SHUTDOWN has saved (or was told not to): the stop does not save again.
  void SkipFinalSave() { skip_final_save_ = true; }
  bool loading() const { return loading_.load(std::memory_order_relaxed); }
  void addChanges(uint64_t n) { changes_.fetch_add(n, std::memory_order_relaxed); }

 private:
  struct AofFile {
    std::string name;
    int64_t seq;
    char type;  // 'b' base, 'h' history, 'i' incremental
  };

  // aof.cpp
  std::string aofDir() const;
  Status loadAof(const std::vector<AofFile>& files);
  Result<std::vector<AofFile>> readManifest(bool* exists);
  Status writeManifest(const std::vector<AofFile>& files);
  Status createAof(bool locked);
  Status openIncr(int64_t seq, bool fresh);
  Status replayCommands(std::string_view data, const std::string& name, bool last, size_t* good);
  void commit(uint64_t target, bool sync, bool wait_for_disk);
  Status startRewrite();
  void finishRewrite(bool ok);
  void everysecTick();
  void wakeWriter();
  void writer();

  // persistence.cpp
  Result<pid_t> forkChild(const std::string& path, bool aof_base);
  Status writeSnapshotFile(const std::string& path, bool aof_base, bool locked);
  void cron();
  void reapChild();
  std::string startBgSave();

  Server& server_;
  std::string dir_;
  std::atomic<bool> appendonly_;
  std::atomic<FsyncPolicy> fsync_;
  std::vector<SaveRule> save_rules_;
  mutable std::mutex config_mu_;
  bool compression_ = true;
  int64_t rewrite_percentage_ = 100;
  int64_t rewrite_min_size_ = 64 << 20;

  std::atomic<bool> loading_{false};
  std::atomic<uint64_t> changes_{0};
  uint64_t changes_at_save_ = 0;
  std::atomic<int64_t> last_save_{0};
  int64_t last_bgsave_try_ = 0;
  bool last_bgsave_ok_ = true;
  int64_t last_bgsave_secs_ = -1;
  int64_t bgsave_started_ = 0;
  int64_t rdb_saves_ = 0;

  // The child (BGSAVE, SAVE or a rewrite), one at a time.
  std::mutex child_mu_;
  std::condition_variable child_cv_;
  enum class ChildKind { kNone, kSave, kRewrite } child_kind_ = ChildKind::kNone;
  pid_t child_pid_ = -1;
  std::string child_tmp_;
  bool child_done_ = false;
  bool child_ok_ = false;
  bool bgsave_scheduled_ = false;
  bool rewrite_scheduled_ = false;

  // The append-only file. buf_mu_ guards the pending bytes; io_mu_ the
  // file, the offsets and the busy flags.
  std::mutex buf_mu_;
  std::string pending_;
  std::atomic<uint64_t> appended_{0};  // bytes ever appended (written under buf_mu_)
  int file_db_ = -1;       // the database the file's last SELECT named
  std::mutex io_mu_;
  std::condition_variable io_cv_;
  UniqueFd incr_fd_;
  uint64_t written_ = 0;
  std::atomic<uint64_t> synced_{0};  // written under io_mu_
  bool write_busy_ = false, sync_busy_ = false;
  int write_errno_ = 0;  // last write failure, 0 when the last write went
  std::atomic<bool> write_failed_{false};
  std::vector<AofFile> manifest_;
  int64_t incr_seq_ = 0, base_seq_ = 0;
  uint64_t incr_size_ = 0;   // bytes in the current incremental file
  uint64_t base_size_ = 0;   // the last rewrite's size, for auto-rewrite
  uint64_t aof_size_at_rewrite_ = 0;
  int64_t rewrites_ = 0;
  bool last_rewrite_ok_ = true;
  std::vector<AofFile> rewrite_old_;  // files a finished rewrite removes
  int64_t rewrite_base_seq_ = 0;

  std::atomic<bool> stopped_{false};
  bool skip_final_save_ = false;
  uint64_t changes_at_fork_ = 0;
  std::mutex fork_mu_;
  std::mutex cron_mu_;
  std::condition_variable cron_cv_;
  std::thread cron_;
  // The writer of everysec and no: woken by BeforeReply.
  std::mutex writer_mu_;
  std::condition_variable writer_cv_;
  std::atomic<bool> writer_wake_{false};
  std::atomic<bool> incr_fd_valid_{false};
  std::thread writer_;
};

// The hook of RunCommand (commands.cpp): call Begin before a command's
// handler, End after it while its locks are still held. End appends the
// command's effect when it changed the keyspace. Handlers whose effect is
// not their own arguments (blocking pops) call NoteEffect with what to log
// instead; outside a command (a blocked client served by a push) NoteEffect
// appends at once.
struct EffectsScope {
  uint64_t changes_before;
  size_t notes_before;
  bool outer;
};
EffectsScope BeginCommandEffects();
void EndCommandEffects(Server& server, const Command& cmd, const std::vector<std::string_view>& args,
                       int db, Server::Locked* locked, const EffectsScope& scope, bool in_exec,
                       std::string_view reply);
void NoteEffect(Server& server, int db, std::initializer_list<std::string_view> args);
void NoteEffect(Server& server, int db, const std::vector<std::string_view>& args);
// Several commands for one effect, in MULTI/EXEC when more than one and
// not inside a transaction already.
void NoteEffects(Server& server, int db, const std::vector<std::vector<std::string>>& cmds, bool in_exec);

}  // namespace vorn::redisserver
