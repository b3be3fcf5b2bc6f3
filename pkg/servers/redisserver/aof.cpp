// The append-only file: the effects of write commands as RESP, appended
// while the command's locks are held, written before replies leave and
// synced by the policy; its multi-part layout (manifest, base, incremental
// files); the rewrite that replaces it with a fresh base; and its replay.
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <fmt/core.h>

#include "pkg/common/files.h"
#include "pkg/common/log.h"
#include "pkg/servers/redisserver/client.h"
#include "pkg/servers/redisserver/commands.h"
#include "pkg/servers/redisserver/persistence.h"
#include "pkg/servers/redisserver/rdb.h"
#include "pkg/servers/redisserver/resp.h"

namespace vorn::redisserver {

int64_t WallMillis();  // t_string.cpp
int64_t WallExpireMs(int64_t expire_at, int64_t mono_now, int64_t wall_now_ms);  // rdb.cpp

namespace {

constexpr std::string_view kAofName = "appendonly.aof";

void AppendResp(std::string& out, std::initializer_list<std::string_view> args) {
  out += fmt::format("*{}\r\n", args.size());
  for (auto a : args) {
    out += fmt::format("${}\r\n", a.size());
    out.append(a);
    out += "\r\n";
  }
}

void AppendResp(std::string& out, const std::vector<std::string_view>& args) {
  out += fmt::format("*{}\r\n", args.size());
  for (auto a : args) {
    out += fmt::format("${}\r\n", a.size());
    out.append(a);
    out += "\r\n";
  }
}

// Per thread: what the commands running on it noted, how deep they nest
// (EXEC runs commands inside its own), and how far the thread's appends
// reach in the file.
struct ThreadEffects {
  int depth = 0;
  struct Note {
    int db;
    std::string resp;
  };
  std::vector<Note> notes;
  bool multi_open = false;
  Persistence* target_of = nullptr;
  uint64_t target = 0;
};
thread_local ThreadEffects t_fx;

Status FsyncDir(const std::string& dir) {
  UniqueFd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd.valid()) return std::unexpected(Error::FromErrno("open " + dir, errno));
  if (::fsync(fd.get()) < 0) return std::unexpected(Error::FromErrno("fsync " + dir, errno));
  return {};
}

Status WriteAllFd(int fd, std::string_view data, size_t* done) {
  *done = 0;
  while (*done < data.size()) {
    ssize_t n = ::write(fd, data.data() + *done, data.size() - *done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(Error::FromErrno("write", errno));
    }
    *done += static_cast<size_t>(n);
  }
  return {};
}

}  // namespace

// ------------------------------------------------------------ effects ---

EffectsScope BeginCommandEffects() {
  EffectsScope s{ThreadChanges(), t_fx.notes.size(), t_fx.depth == 0};
  t_fx.depth++;
  return s;
}

void NoteEffect(Server& server, int db, std::initializer_list<std::string_view> args) {
  NoteEffect(server, db, std::vector<std::string_view>(args));
}

namespace {
// Inside a command, noted for its end; outside one, appended at once.
void NoteResp(Persistence* p, int db, std::string&& resp) {
  if (t_fx.depth > 0) {
    t_fx.notes.push_back({db, std::move(resp)});
    return;
  }
  p->Append(db, resp);
}
}  // namespace

void NoteEffect(Server& server, int db, const std::vector<std::string_view>& args) {
  Persistence* p = server.persistence();
  if (!p) return;
  std::string resp;
  AppendResp(resp, args);
  NoteResp(p, db, std::move(resp));
}

void NoteEffects(Server& server, int db, const std::vector<std::vector<std::string>>& cmds, bool in_exec) {
  Persistence* p = server.persistence();
  if (!p || cmds.empty()) return;
  bool wrap = cmds.size() > 1 && !in_exec;
  std::string resp;
  if (wrap) AppendResp(resp, {"MULTI"});
  for (const auto& cmd : cmds) AppendResp(resp, std::vector<std::string_view>(cmd.begin(), cmd.end()));
  if (wrap) AppendResp(resp, {"EXEC"});
  NoteResp(p, db, std::move(resp));
}

void EndCommandEffects(Server& server, const Command& cmd, const std::vector<std::string_view>& args,
                       int db, Server::Locked* l, const EffectsScope& scope, bool in_exec,
                       std::string_view reply) {
  t_fx.depth--;
  uint64_t changes = ThreadChanges() - scope.changes_before;
  // Stream commands change groups, consumers and pending entries in place
  // without counting it: one that did not fail counts as a change.
  if (!changes && (cmd.flags & kWrite) && cmd.name[0] == 'x' && !reply.starts_with("-")) changes = 1;
  Persistence* p = server.persistence();
  if (!p) {
    t_fx.notes.resize(scope.notes_before);
    return;
  }
  if (changes) p->addChanges(changes);
  // These record only what they noted (the claims and group moves they
  // made, the id chosen and the exact trim), never themselves.
  std::string_view name = cmd.name;
  bool notes_only = name == "xreadgroup" || name == "xclaim" || name == "xautoclaim" || name == "xadd" ||
                    name == "xtrim";
  bool log_args = changes && (cmd.flags & kWrite) && !notes_only;
  std::string resp;
  if (in_exec && !t_fx.multi_open && (t_fx.notes.size() > scope.notes_before || log_args)) {
    AppendResp(resp, {"MULTI"});
    t_fx.multi_open = true;
  }
  if (scope.outer && t_fx.multi_open) {
    AppendResp(resp, {"EXEC"});
    t_fx.multi_open = false;
  }
  if (t_fx.notes.size() > scope.notes_before) {
    if (!resp.empty()) p->Append(db, resp);
    resp.clear();
    for (size_t i = scope.notes_before; i < t_fx.notes.size(); i++) p->Append(t_fx.notes[i].db, t_fx.notes[i].resp);
    t_fx.notes.resize(scope.notes_before);
  } else if (log_args) {
    int64_t mono = MonotonicNow();
    auto expire_of = [&](std::string_view key) -> std::pair<bool, int64_t> {
      Entry* e = l ? l->peekLive(key, mono) : nullptr;
      if (!e) return {false, 0};
      return {true, e->expire_at() ? WallExpireMs(e->expire_at(), mono, WallMillis()) : 0};
    };
    if ((name == "set" || name == "setex" || name == "psetex") && args.size() >= 3) {
      std::string_view key = args[1];
      std::string_view value = name == "set" ? args[2] : args[3];
      auto [live, ms] = expire_of(key);
      if (live && ms) AppendResp(resp, {"SET", key, value, "PXAT", std::to_string(ms)});
      else AppendResp(resp, {"SET", key, value});
    } else if ((name == "expire" || name == "pexpire" || name == "expireat" || name == "pexpireat" ||
                name == "getex") && args.size() >= 2) {
      std::string_view key = args[1];
      auto [live, ms] = expire_of(key);
      if (!live) AppendResp(resp, {"DEL", key});
      else if (ms) AppendResp(resp, {"PEXPIREAT", key, std::to_string(ms)});
      else AppendResp(resp, {"PERSIST", key});
    } else {
      AppendResp(resp, args);
    }
  }
  if (!resp.empty()) p->Append(db, resp);
}

void Persistence::Append(int db, std::string_view resp) {
  if (!appendonly_.load(std::memory_order_relaxed) || loading_.load(std::memory_order_relaxed)) return;
  std::lock_guard lk(buf_mu_);
  if (db != file_db_) {
    // The file names the database whenever it changes (and first of all).
    std::string select;
    AppendResp(select, {"SELECT", std::to_string(db)});
    pending_.append(select);
    appended_ += select.size();
    file_db_ = db;
  }
  pending_.append(resp);
  appended_ += resp.size();
  t_fx.target_of = this;
  t_fx.target = appended_;
}

void Persistence::BeforeReply() {
  if (t_fx.target_of != this) return;
  uint64_t target = t_fx.target;
  t_fx.target_of = nullptr;
  FsyncPolicy policy = fsync_.load(std::memory_order_relaxed);
  if (policy == FsyncPolicy::kAlways) return commit(target, true, true);
  wakeWriter();
}

void Persistence::wakeWriter() {
  // everysec and no: the writer thread takes the bytes to the file within
  // a millisecond or so, off the loops' path (what a kill -9 can lose is
  // that much; a power cut, up to the last second's). While writes fail,
  // the bytes wait in memory for the disk.
  if (!writer_wake_.exchange(true, std::memory_order_acq_rel)) {
    std::lock_guard lk(writer_mu_);
    writer_cv_.notify_one();
  }
}

ReplyWait Persistence::ReplyBarrier(bool served_by_others) {
  ReplyWait w;
  if (t_fx.target_of == this) {
    w.writes = t_fx.target;
    t_fx.target_of = nullptr;
  }
  if (fsync_.load(std::memory_order_relaxed) != FsyncPolicy::kAlways) {
    if (w.writes) wakeWriter();
    return {};
  }
  if (!incr_fd_valid_.load(std::memory_order_relaxed)) return {};
  uint64_t synced = synced_.load(std::memory_order_acquire);
  uint64_t appended = appended_.load(std::memory_order_acquire);
  if (served_by_others) w.writes = std::max(w.writes, appended);
  else if (!write_failed_.load(std::memory_order_relaxed)) w.reads = appended;
  if (w.writes <= synced) w.writes = 0;
  if (w.reads <= std::max(synced, w.writes)) w.reads = 0;
  return w;
}

void Persistence::SyncTo(const ReplyWait& w) {
  if (w.writes) commit(w.writes, true, true);
  // Reads give up waiting when the disk fails: they keep being answered.
  if (w.reads > w.writes) commit(w.reads, true, false);
}

void Persistence::writer() {
  std::unique_lock lk(writer_mu_);
  while (!stopped_) {
    writer_cv_.wait_for(lk, std::chrono::milliseconds(10),
                        [this] { return stopped_.load() || writer_wake_.load(); });
    if (stopped_) break;
    writer_wake_ = false;
    lk.unlock();
    uint64_t target;
    {
      std::lock_guard b(buf_mu_);
      target = appended_;
    }
    if (incr_fd_valid_.load() && !write_failed_.load()) commit(target, false, false);
    lk.lock();
  }
}

// Writes the pending bytes up to target and, with sync, waits until they
// are on disk. One thread writes at a time and one syncs at a time; those
// that come meanwhile wait and find their bytes taken by the next round,
// so concurrent writers share one write and one fdatasync.
void Persistence::commit(uint64_t target, bool sync, bool wait_for_disk) {
  std::unique_lock lk(io_mu_);
  for (;;) {
    if (!incr_fd_.valid()) return;
    if (written_ < target) {
      if (write_busy_) {
        io_cv_.wait(lk);
        continue;
      }
      write_busy_ = true;
      std::string buf;
      uint64_t end;
      {
        std::lock_guard b(buf_mu_);
        buf.swap(pending_);
        end = appended_;
      }
      int fd = incr_fd_.get();
      lk.unlock();
      size_t done = 0;
      auto st = WriteAllFd(fd, buf, &done);
      lk.lock();
      write_busy_ = false;
      written_ += done;
      incr_size_ += done;
      if (!st) {
        // The rest goes back in front of what came meanwhile.
        {
          std::lock_guard b(buf_mu_);
          pending_.insert(0, buf, done, std::string::npos);
        }
        if (write_errno_ == 0) Logf("Error writing to the AOF file: {}", std::strerror(st.error().sys_errno()));
        write_errno_ = st.error().sys_errno();
        write_failed_.store(true);
        io_cv_.notify_all();
        if (!wait_for_disk) return;
        // always: the reply waits until the disk takes the bytes.
        io_cv_.wait_for(lk, std::chrono::milliseconds(100));
        if (stopped_) return;
        continue;
      }
      (void)end;
      if (write_errno_ != 0) {
        Logf("AOF write error looks solved, Redis can write again.");
        write_errno_ = 0;
        write_failed_.store(false);
      }
      io_cv_.notify_all();
      continue;
    }
    if (!sync || synced_ >= target) return;
    if (sync_busy_) {
      io_cv_.wait(lk);
      continue;
    }
    sync_busy_ = true;
    uint64_t upto = written_;
    int fd = incr_fd_.get();
    lk.unlock();
    int rc = ::fdatasync(fd);
    int err = errno;
    lk.lock();
    sync_busy_ = false;
    if (rc == 0) {
      if (upto > synced_) synced_ = upto;
    } else {
      if (write_errno_ == 0) Logf("Error syncing the AOF file: {}", std::strerror(err));
      write_errno_ = err;
      write_failed_.store(true);
      io_cv_.notify_all();
      if (!wait_for_disk) return;
      io_cv_.wait_for(lk, std::chrono::milliseconds(100));
      if (stopped_) return;
      continue;
    }
    io_cv_.notify_all();
  }
}

void Persistence::everysecTick() {
  uint64_t target;
  {
    std::lock_guard b(buf_mu_);
    target = appended_;
  }
  FsyncPolicy policy = fsync_.load();
  if (policy == FsyncPolicy::kAlways && !write_failed_.load()) return;
  commit(target, policy != FsyncPolicy::kNo, false);
}

// ------------------------------------------------------------- layout ---

std::string Persistence::aofDir() const { return dir_ + "/appendonlydir"; }

Result<std::vector<Persistence::AofFile>> Persistence::readManifest(bool* exists) {
  std::string path = aofDir() + "/" + std::string(kAofName) + ".manifest";
  *exists = false;
  auto text = ReadWholeFile(path);
  if (!text) {
    if (text.error().IsNotFound()) return std::vector<AofFile>{};
    return std::unexpected(text.error());
  }
  *exists = true;
  std::vector<AofFile> files;
  size_t pos = 0;
  int line_no = 0;
  while (pos < text->size()) {
    size_t nl = text->find('\n', pos);
    std::string line = text->substr(pos, nl == std::string::npos ? std::string::npos : nl - pos);
    pos = nl == std::string::npos ? text->size() : nl + 1;
    line_no++;
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.empty() || line[0] == '#') continue;
    AofFile f{"", -1, 0};
    std::vector<std::string> words;
    size_t i = 0;
    while (i < line.size()) {
      while (i < line.size() && line[i] == ' ') i++;
      size_t j = line.find(' ', i);
      if (j == std::string::npos) j = line.size();
      if (j > i) words.push_back(line.substr(i, j - i));
      i = j;
    }
    for (size_t k = 0; k + 1 < words.size(); k += 2) {
      if (words[k] == "file") f.name = words[k + 1];
      else if (words[k] == "seq") f.seq = std::strtoll(words[k + 1].c_str(), nullptr, 10);
      else if (words[k] == "type") f.type = words[k + 1].size() == 1 ? words[k + 1][0] : 0;
    }
    if (f.name.empty() || f.seq < 0 || (f.type != 'b' && f.type != 'h' && f.type != 'i') ||
        f.name.find('/') != std::string::npos)
      return std::unexpected(Error(ErrorKind::InvalidArgument,
                                   fmt::format("bad AOF manifest {} line {}", path, line_no)));
    files.push_back(f);
  }
  return files;
}

Status Persistence::writeManifest(const std::vector<AofFile>& files) {
  std::string text;
  for (const auto& f : files) text += fmt::format("file {} seq {} type {}\n", f.name, f.seq, f.type);
  std::string path = aofDir() + "/" + std::string(kAofName) + ".manifest";
  std::string tmp = aofDir() + "/temp-" + std::string(kAofName) + ".manifest";
  UniqueFd fd(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
  if (!fd.valid()) return std::unexpected(Error::FromErrno("open " + tmp, errno));
  size_t done;
  if (auto st = WriteAllFd(fd.get(), text, &done); !st) return std::unexpected(Error::Wrap(tmp, st.error()));
  if (::fsync(fd.get()) < 0) return std::unexpected(Error::FromErrno("fsync " + tmp, errno));
  if (auto st = fd.Close(tmp); !st) return st;
  if (::rename(tmp.c_str(), path.c_str()) < 0) return std::unexpected(Error::FromErrno("rename " + tmp, errno));
  return FsyncDir(aofDir());
}

Status Persistence::openIncr(int64_t seq, bool fresh) {
  std::string name = fmt::format("{}.{}.incr.aof", kAofName, seq);
  std::string path = aofDir() + "/" + name;
  UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | (fresh ? O_TRUNC : 0), 0644));
  if (!fd.valid()) return std::unexpected(Error::FromErrno("open " + path, errno));
  struct stat st {};
  ::fstat(fd.get(), &st);
  {
    std::lock_guard b(buf_mu_);
    file_db_ = -1;
  }
  std::lock_guard lk(io_mu_);
  incr_fd_ = std::move(fd);
  incr_fd_valid_ = true;
  incr_seq_ = seq;
  incr_size_ = static_cast<uint64_t>(st.st_size);
  return {};
}

// A new append-only file from the keyspace as it is: a base of it, an
// empty incremental file, the manifest naming both.
Status Persistence::createAof(bool locked) {
  if (auto st = MkdirAll(aofDir(), 0755); !st) return st;
  base_seq_ = 1;
  std::string base = fmt::format("{}.{}.base.rdb", kAofName, base_seq_);
  if (auto st = writeSnapshotFile(aofDir() + "/" + base, true, locked); !st) return st;
  struct stat sb {};
  ::stat((aofDir() + "/" + base).c_str(), &sb);
  base_size_ = static_cast<uint64_t>(sb.st_size);
  std::vector<AofFile> files = {{base, base_seq_, 'b'}, {fmt::format("{}.1.incr.aof", kAofName), 1, 'i'}};
  // An incremental file left by an earlier, unfinished creation is emptied.
  if (auto st = openIncr(1, true); !st) return st;
  if (auto st = writeManifest(files); !st) return st;
  manifest_ = files;
  return {};
}

// ------------------------------------------------------------- replay ---

// Runs the commands of one file. A request cut short at the end of the
// last file is a torn tail (the crash came in the middle of a write):
// *good is where the whole requests end, and the caller cuts the rest.
// Anything else malformed fails with the offset.
Status Persistence::replayCommands(std::string_view data, const std::string& name, bool last,
                                   size_t* good) {
  Client client(&server_);
  client.set_authenticated();
  RequestParser parser;
  std::vector<std::string_view> args;
  std::string out;
  size_t off = 0;
  *good = 0;
  while (off < data.size()) {
    size_t consumed = 0;
    if (data[off] != '*') {
      return std::unexpected(Error(ErrorKind::InvalidArgument,
                                   fmt::format("Bad file format reading the append only file {} at offset {}", name, off)));
    }
    auto r = parser.Parse(data.substr(off), &consumed, &args);
    if (r == RequestParser::Result::kIncomplete) {
      if (last) break;
      return std::unexpected(Error(ErrorKind::InvalidArgument,
                                   fmt::format("Unexpected end of file reading the append only file {} at offset {}", name, off)));
    }
    if (r != RequestParser::Result::kRequest) {
      return std::unexpected(Error(ErrorKind::InvalidArgument,
                                   fmt::format("Bad file format reading the append only file {} at offset {}", name, off)));
    }
    if (args.empty() || !FindCommand(args[0])) {
      return std::unexpected(Error(ErrorKind::InvalidArgument,
                                   fmt::format("Unknown command '{}' reading the append only file {} at offset {}",
                                               args.empty() ? "" : std::string(args[0]), name, off)));
    }
    out.clear();
    HandleCommand(server_, client, args, out);
    server_.release(client.kept_lock());
    off += consumed;
    if (!client.in_multi()) *good = off;  // a transaction counts once its EXEC is in
  }
  if (client.in_multi() || off < data.size()) return {};
  *good = data.size();
  return {};
}

Status Persistence::loadAof(const std::vector<AofFile>& files) {
  std::vector<const AofFile*> order;
  for (const auto& f : files)
    if (f.type == 'b') order.push_back(&f);
  for (const auto& f : files)
    if (f.type == 'i') order.push_back(&f);
  size_t keys = 0;
  for (size_t i = 0; i < order.size(); i++) {
    const AofFile& f = *order[i];
    std::string path = aofDir() + "/" + f.name;
    auto data = ReadWholeFile(path);
    if (!data) {
      if (data.error().IsNotFound() && f.type == 'i' && i + 1 == order.size()) continue;
      return std::unexpected(Error::Wrap("Can't open the append-only file", data.error()));
    }
    std::string_view rest = *data;
    if (f.type == 'b' && rest.starts_with("REDIS")) {
      size_t n = 0;
      auto used = LoadRdbInto(server_, rest, &n);
      if (!used) return std::unexpected(Error::Wrap("Bad file format reading the append only file " + f.name, used.error()));
      keys += n;
      rest.remove_prefix(*used);
    }
    bool last = i + 1 == order.size();
    size_t good = 0;
    if (auto st = replayCommands(rest, f.name, last, &good); !st)
      return std::unexpected(Error::Wrap(
          "Start refused",
          Error(st.error().kind(), st.error().text() + "; make a backup of the directory, then run "
                                     "'redis-check-aof --fix " + aofDir() + "/" + std::string(kAofName) +
                                     ".manifest' or move the file away")));
    size_t cut_at = (data->size() - rest.size()) + good;
    if (cut_at < data->size()) {
      Logf("!!! Warning: short read while loading the AOF file {}!!! AOF loaded anyway because aof-load-truncated is enabled",
           f.name);
      Logf("AOF {} truncated from {} to {} bytes (the last command was cut short)", f.name, data->size(), cut_at);
      if (::truncate(path.c_str(), static_cast<off_t>(cut_at)) < 0)
        return std::unexpected(Error::FromErrno("truncate " + path, errno));
    }
  }
  (void)keys;
  return {};
}

// ------------------------------------------------------------ rewrite ---

// Starts a rewrite: new writes go to a fresh incremental file from now on,
// and a child writes the keyspace as it is at this instant into a new
// base. The old base and incremental files go once the new base is in
// the manifest, so memory stays bounded: nothing is buffered for the child.
Status Persistence::startRewrite() {
  // Every shard held: no command runs between the switch of files and the
  // fork, so the base and the new incremental file meet exactly.
  auto l = server_.lockDatabases(Access::kWrite, Server::kAllDatabases);
  // What is pending belongs to the old incremental file.
  uint64_t target;
  {
    std::lock_guard b(buf_mu_);
    target = appended_;
  }
  commit(target, true, false);
  {
    std::lock_guard lk(io_mu_);
    if (synced_ < target)
      return std::unexpected(Error(ErrorKind::Io, fmt::format("the AOF file cannot be written: {}",
                                                              std::strerror(write_errno_ ? write_errno_ : EIO))));
  }
  int64_t new_incr = incr_seq_ + 1;
  int64_t new_base = base_seq_ + 1;
  std::vector<AofFile> old = manifest_;
  std::string incr_name = fmt::format("{}.{}.incr.aof", kAofName, new_incr);
  if (auto st = openIncr(new_incr, true); !st) return st;
  // The manifest names the old files and the new incremental one, so a
  // crash before the rewrite ends replays all of them.
  std::vector<AofFile> files = old;
  files.push_back({incr_name, new_incr, 'i'});
  if (auto st = writeManifest(files); !st) return st;
  manifest_ = files;
  std::string tmp = fmt::format("{}/temp-rewriteaof-bg-{}.aof", aofDir(), ::getpid());
  auto pid = forkChild(tmp, true);
  if (!pid) return std::unexpected(pid.error());
  std::lock_guard ck(child_mu_);
  child_kind_ = ChildKind::kRewrite;
  child_pid_ = *pid;
  child_tmp_ = tmp;
  rewrite_old_ = old;
  rewrite_base_seq_ = new_base;
  {
    std::lock_guard b(buf_mu_);
    aof_size_at_rewrite_ = 0;
  }
  Logf("Background append only file rewriting started by pid {}", *pid);
  return {};
}

// The child is done: its base goes in the manifest with the incremental
// file opened at the start, and the files before them go.
void Persistence::finishRewrite(bool ok) {
  std::string tmp;
  std::vector<AofFile> old;
  int64_t base_seq;
  {
    std::lock_guard ck(child_mu_);
    tmp = child_tmp_;
    old = std::move(rewrite_old_);
    base_seq = rewrite_base_seq_;
  }
  if (!ok) {
    ::unlink(tmp.c_str());
    last_rewrite_ok_ = false;
    Logf("Background AOF rewrite failed");
    return;
  }
  std::string base = fmt::format("{}.{}.base.rdb", kAofName, base_seq);
  if (::rename(tmp.c_str(), (aofDir() + "/" + base).c_str()) < 0) {
    Logf("Background AOF rewrite failed: rename {}: {}", tmp, std::strerror(errno));
    ::unlink(tmp.c_str());
    last_rewrite_ok_ = false;
    return;
  }
  std::vector<AofFile> files = {{base, base_seq, 'b'}};
  {
    std::lock_guard lk(io_mu_);
    files.push_back({fmt::format("{}.{}.incr.aof", kAofName, incr_seq_), incr_seq_, 'i'});
  }
  if (auto st = writeManifest(files); !st) {
    Logf("Background AOF rewrite failed: {}", st.error().text());
    last_rewrite_ok_ = false;
    return;
  }
  manifest_ = files;
  base_seq_ = base_seq;
  struct stat sb {};
  ::stat((aofDir() + "/" + base).c_str(), &sb);
  base_size_ = static_cast<uint64_t>(sb.st_size);
  for (const auto& f : old)
    if (f.name != files[1].name) ::unlink((aofDir() + "/" + f.name).c_str());
  FsyncDir(aofDir());
  last_rewrite_ok_ = true;
  rewrites_++;
  Logf("Background AOF rewrite finished successfully");
}

}  // namespace vorn::redisserver
