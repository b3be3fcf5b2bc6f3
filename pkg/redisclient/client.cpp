/*
 * Runs Redis commands over a bounded pool of blocking hiredis connections. Each typed command
 * builds an argument list and goes through Command, which borrows a connection, lets RunOn send
 * and read on it, and returns it. The mutex mu_ guards idle_, open_ and closed_, and cv_ wakes
 * borrowers when a connection or a place becomes free. It is not held while dialing or talking to
 * the server. An error reply of the server becomes an Error with its code attached, but leaves the
 * connection usable; a failed exchange costs the connection.
 */
#include "pkg/redisclient/client.h"

#include <hiredis/hiredis.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <cctype>
#include <cerrno>
#include <cstring>
#include <mutex>

#include "pkg/common/strconv.h"
#include "pkg/netio/netio.h"

namespace vorn::redisclient {

// Empty for an error that did not come from a server reply, such as a timeout. The view points
// into the detail of err, so err has to outlive its use.
std::string_view ServerReplyCode(const Error& err) {
  const ServerReply* r = err.detail<ServerReply>();
  return r ? std::string_view(r->code) : std::string_view();
}

namespace {

// An error reply of the server as an Error: its text as it is, its code as
// the ServerReply detail.
Error ReplyError(std::string text) {
  // The code is the first word: "WRONGTYPE Operation against..." gives "WRONGTYPE". Without a
  // space find returns npos and the whole text is the code. It is copied here, before text is
  // moved into the Error.
  std::string code = text.substr(0, text.find(' '));
  ErrorKind kind = ErrorKind::InvalidArgument;
  // These codes speak of the state of the server and not of the command, so they are marked as
  // Unavailable and a caller can tell them from a bad request.
  for (std::string_view busy : {"LOADING", "BUSY", "TRYAGAIN", "MASTERDOWN", "CLUSTERDOWN"})
    if (code == busy) kind = ErrorKind::Unavailable;
  return Error(kind, std::move(text)).WithDetail(ServerReply{std::move(code)});
}

}  // namespace

const char* KindName(Reply::Kind kind) {
  switch (kind) {
    case Reply::Kind::kNil: return "nil";
    case Reply::Kind::kStatus: return "status";
    case Reply::Kind::kInteger: return "integer";
    case Reply::Kind::kString: return "string";
    case Reply::Kind::kArray: return "array";
    case Reply::Kind::kError: return "error";
  }
  // Reached only by a value outside the enumeration. The switch has no default, so a compiler can
  // warn when a new kind is left out.
  return "unknown";
}

namespace {

// Splits a duration into seconds and microseconds: 1500 ms becomes {1, 500000}. A negative one
// becomes zero, which the socket options take as no limit.
timeval ToTimeval(std::chrono::nanoseconds d) {
  if (d.count() < 0) d = {};
  auto us = std::chrono::duration_cast<std::chrono::microseconds>(d).count();
  if (us == 0 && d.count() > 0) us = 1;  // a limit below 1 us must not become "none"
  return timeval{static_cast<time_t>(us / 1000000), static_cast<suseconds_t>(us % 1000000)};
}

// The reason of a failed hiredis call in the words of a socket error:
// "connection refused", "i/o timeout", "connection closed by server", and
// its kind: Timeout for a time limit, else Unavailable (the server could not
// be reached or heard). saved_errno is errno right after the failing call.
struct Reason {
  std::string text;
  ErrorKind kind = ErrorKind::Unavailable;
};
// The text is copied out of the context, so the caller may free c afterwards. The first letter is
// lowered only before a lower-case one, which keeps words such as "OOM" as they are.
Reason ReasonOf(const redisContext* c, int saved_errno) {
  std::string text = c->errstr;
  switch (c->err) {
    case REDIS_ERR_IO:
      // A socket time limit shows as EAGAIN from read/write; a dial that
      // ran out of time as ETIMEDOUT. (hiredis keeps only the text of
      // errno at times, hence the texts.)
      if (saved_errno == EAGAIN || saved_errno == EWOULDBLOCK || saved_errno == ETIMEDOUT ||
          text == std::strerror(EAGAIN) || text == std::strerror(ETIMEDOUT))
        return {"i/o timeout", ErrorKind::Timeout};
      break;
    case REDIS_ERR_EOF:
      return {"connection closed by server"};
    case REDIS_ERR_PROTOCOL:
      return {"protocol error: " + text};
    default:
      break;
  }
  if (text.empty()) return {"unknown error"};
  // strerror texts start with a capital ("Connection refused").
  if (text.size() > 1 && std::isupper(static_cast<unsigned char>(text[0])) &&
      std::islower(static_cast<unsigned char>(text[1])))
    text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
  return {text};
}

// Makes a deep copy that no longer depends on r, nested arrays included. Strings are taken by
// length, so zero bytes inside a value survive. An error inside an array stays an element of kind
// kError; only a reply that is an error as a whole is turned into an Error by RunOn.
Reply Convert(const redisReply* r) {
  Reply out;
  switch (r->type) {
    case REDIS_REPLY_STATUS:
      out.kind = Reply::Kind::kStatus;
      out.str.assign(r->str, r->len);
      break;
    case REDIS_REPLY_ERROR:
      out.kind = Reply::Kind::kError;
      out.str.assign(r->str, r->len);
      break;
    case REDIS_REPLY_INTEGER:
      out.kind = Reply::Kind::kInteger;
      out.integer = r->integer;
      break;
    case REDIS_REPLY_STRING:
      out.kind = Reply::Kind::kString;
      out.str.assign(r->str, r->len);
      break;
    case REDIS_REPLY_ARRAY:
      out.kind = Reply::Kind::kArray;
      out.elements.reserve(r->elements);
      for (size_t i = 0; i < r->elements; i++) out.elements.push_back(Convert(r->element[i]));
      break;
    // A reply type without a case above also ends here and reads as nil.
    case REDIS_REPLY_NIL:
    default:
      out.kind = Reply::Kind::kNil;
      break;
  }
  return out;
}

// An idle connection that the server closed (or that has bytes nobody asked
// for) must not be lent out: peek without waiting.
bool StillUsable(const redisContext* c) {
  char b;
  // MSG_PEEK leaves any byte in the queue, and MSG_DONTWAIT keeps this blocking socket from
  // waiting for one.
  ssize_t n = ::recv(c->fd, &b, 1, MSG_PEEK | MSG_DONTWAIT);
  // Nothing to read on an open connection is the healthy state and shows as EAGAIN. An interrupted
  // call says nothing about the connection, which then counts as usable.
  if (n < 0) return errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR;
  return false;  // 0: end of stream; >0: out of step with the server
}

// hiredis writes with write(2): a connection the server has closed would
// raise SIGPIPE and end the process. Programs that chose a handler of their
// own keep it.
void IgnoreSigpipeOnce() {
  static std::once_flag once;
  std::call_once(once, [] {
    struct sigaction old {};
    // The first call only reads the current disposition. The signal setting belongs to the whole
    // process, so it is changed just where the default action is still in place.
    if (::sigaction(SIGPIPE, nullptr, &old) == 0 && old.sa_handler == SIG_DFL)
      ::signal(SIGPIPE, SIG_IGN);
  });
}

// For a reply of a kind the command should not give, for example "redis: unexpected integer reply
// to GET". It converts to whatever Result the caller returns.
std::unexpected<Error> Unexpected(const Reply& r, std::string_view command) {
  return Failf(ErrorKind::Internal, "redis: unexpected {} reply to {}", KindName(r.kind), command);
}

}  // namespace

// Sends one command on c. Sets *dead when c must not be used again.
static Result<Reply> RunOn(redisContext* c, std::span<const std::string_view> args,
                           const std::string& where, bool* dead) {
  // The views need not end in a zero byte, so the lengths go along with the pointers, and keys and
  // values may hold any bytes. The pointers refer to the caller's data, which has to live until
  // the command is sent.
  std::vector<const char*> argv;
  std::vector<size_t> lens;
  argv.reserve(args.size());
  lens.reserve(args.size());
  for (auto a : args) {
    argv.push_back(a.data());
    lens.push_back(a.size());
  }
  // Clears what earlier calls left behind. StillUsable ends with EAGAIN on a healthy connection,
  // and ReasonOf would take that for a timeout.
  errno = 0;
  auto* r = static_cast<redisReply*>(
      redisCommandArgv(c, static_cast<int>(args.size()), argv.data(), lens.data()));
  // Read at once, before freeing the reply or any other call can change it.
  int saved = errno;
  // After a timeout or a broken stream the answer may still arrive later and would be read as the
  // reply to the next command, so the connection must not go back to the pool.
  if (r == nullptr || c->err) {
    *dead = true;
    if (r) freeReplyObject(r);
    Reason why = ReasonOf(c, saved);
    return Failf(why.kind, "{}: {}", where, why.text);
  }
  *dead = false;
  Reply reply = Convert(r);
  freeReplyObject(r);
  // The server has answered in full, so the connection is in step and dead stays false although
  // the caller gets an error.
  if (reply.kind == Reply::Kind::kError) return std::unexpected(ReplyError(std::move(reply.str)));
  return reply;
}

// Opens no connection; the first command dials, so a wrong address shows only then.
Client::Client(Options options) : options_(std::move(options)) { IgnoreSigpipeOnce(); }

Client::~Client() { Close(); }

std::string Client::Where() const { return options_.network + " " + options_.address; }

// Frees the idle connections at once. Those lent out are freed by Return when their command ends,
// so the client has to outlive running commands. A second call finds nothing left to free.
void Client::Close() {
  std::vector<redisContext*> idle;
  {
    std::lock_guard lock(mu_);
    closed_ = true;
    idle.swap(idle_);
    // Only the idle ones are counted off here: with 5 open and 3 idle, 2 remain until Return takes
    // them off.
    open_ -= static_cast<int>(idle.size());
  }
  // Wakes every waiting borrower, since each has to see closed_ and give up.
  cv_.notify_all();
  for (auto* c : idle) redisFree(c);
}

// Counts the idle and the lent connections, and also the places taken by dials still under way.
int Client::open_connections() const {
  std::lock_guard lock(mu_);
  return open_;
}

int Client::idle_connections() const {
  std::lock_guard lock(mu_);
  return static_cast<int>(idle_.size());
}

// Connects, sets the time limits, then logs in and selects the database, so a connection in the
// pool is ready for commands. The caller owns the returned context; each failure after the connect
// frees it here.
Result<redisContext*> Client::Dial() {
  const std::string& net = options_.network;
  const std::string& addr = options_.address;
  timeval dial_tv = ToTimeval(options_.dial_timeout);
  // Only a positive dial_timeout is handed to hiredis; otherwise the connect waits as long as the
  // system lets it.
  bool limit = options_.dial_timeout.count() > 0;
  redisContext* c = nullptr;
  errno = 0;
  if (net == "tcp") {
    auto hp = netio::SplitHostPort(addr);
    if (!hp) return Wrap(ErrorKind::InvalidArgument, "dial tcp", hp.error());
    auto port = ParseInt64(hp->second);
    // Text that is no number and numbers outside 1 to 65535 are refused before the narrowing to
    // int below.
    if (!port || *port < 1 || *port > 65535) return Failf(ErrorKind::InvalidArgument, "dial tcp {}: invalid port", addr);
    // An address such as ":6379" has an empty host and means this machine.
    std::string host = hp->first.empty() ? "localhost" : hp->first;
    c = limit ? redisConnectWithTimeout(host.c_str(), static_cast<int>(*port), dial_tv)
              : redisConnect(host.c_str(), static_cast<int>(*port));
  } else if (net == "unix") {
    c = limit ? redisConnectUnixWithTimeout(addr.c_str(), dial_tv)
              : redisConnectUnix(addr.c_str());
  } else {
    return Failf(ErrorKind::InvalidArgument, "dial {}: unknown network {}", net, net);
  }
  int saved = errno;
  if (c == nullptr) return Failf("dial {} {}: out of memory", net, addr);
  // A failed connect still gives a context, which holds the reason. ReasonOf has to read it before
  // redisFree.
  if (c->err) {
    Reason why = ReasonOf(c, saved);
    redisFree(c);
    return Failf(why.kind, "dial {} {}: {}", net, addr, why.text);
  }

  // redisSetTimeout sets one limit for both directions; the write limit is
  // then set on its own.
  timeval write_tv = ToTimeval(options_.write_timeout);
  if (redisSetTimeout(c, ToTimeval(options_.read_timeout)) != REDIS_OK ||
      ::setsockopt(c->fd, SOL_SOCKET, SO_SNDTIMEO, &write_tv, sizeof write_tv) != 0) {
    // Kept before redisFree, which may change errno.
    int err = errno;
    redisFree(c);
    return std::unexpected(Error::FromErrno(fmt::format("dial {} {}: set timeouts", net, addr), err));
  }

  bool dead = false;
  if (!options_.password.empty()) {
    std::vector<std::string_view> auth = {"AUTH", options_.password};
    // Gives AUTH username password when a user name is set, else AUTH password. A user name
    // without a password sends nothing.
    if (!options_.username.empty()) auth.insert(auth.begin() + 1, options_.username);
    auto r = RunOn(c, auth, Where(), &dead);
    if (!r) {
      redisFree(c);
      return std::unexpected(r.error());
    }
  }
  // The choice of database belongs to the connection, so it is made on every dial; a new
  // connection starts on 0 and needs no SELECT for it. It follows AUTH because a server that asks
  // for a password refuses other commands before it.
  if (options_.db != 0) {
    // Has to be a variable of its own: the array below holds only a view of it.
    std::string db = std::to_string(options_.db);
    std::string_view select[] = {"SELECT", db};
    auto r = RunOn(c, select, Where(), &dead);
    if (!r) {
      redisFree(c);
      return std::unexpected(r.error());
    }
  }
  return c;
}

// Hands out an idle connection, else dials a new one while there is room, else waits for either.
// The caller must pass the connection to Return exactly once, or its place in the pool is lost.
Result<redisContext*> Client::Borrow() {
  // Without a pool_timeout a borrower waits one second longer than a read may take: a read_timeout
  // of 3 s gives 4 s.
  auto wait = options_.pool_timeout.count() > 0 ? options_.pool_timeout
                                                : options_.read_timeout + std::chrono::seconds(1);
  // Fixed once before the loop, so being woken without getting a connection does not extend the
  // wait.
  auto deadline = std::chrono::steady_clock::now() + wait;
  // A size of zero or less counts as one, as no command could run otherwise.
  const int most = options_.pool_size > 0 ? options_.pool_size : 1;

  std::unique_lock lock(mu_);
  for (;;) {
    if (closed_) return Fail(ErrorKind::Unavailable, "redis: client is closed");
    // Takes the connection returned last. Stale ones met on the way are dropped and each frees a
    // place, so the loop can end with room for a new dial.
    while (!idle_.empty()) {
      redisContext* c = idle_.back();
      idle_.pop_back();
      if (StillUsable(c)) return c;
      redisFree(c);
      open_--;
    }
    if (open_ < most) break;
    // The condition is checked again under the lock, which covers false wake-ups. The loop then
    // starts over, because an idle connection may still turn out stale.
    bool ready = cv_.wait_until(lock, deadline, [&] {
      return closed_ || !idle_.empty() || open_ < most;
    });
    if (!ready) return Fail(ErrorKind::Timeout, "redis: connection pool timeout");
  }
  // The place is taken before the lock is released; otherwise several threads could see the same
  // free place and dial past the limit.
  open_++;
  lock.unlock();

  auto c = Dial();
  if (!c) {
    {
      std::lock_guard relock(mu_);
      // The failed dial gives its place back, and one waiter is woken to try for it.
      open_--;
    }
    cv_.notify_one();
  }
  return c;
}

void Client::Return(redisContext* c, bool healthy) {
  bool keep;
  {
    std::lock_guard lock(mu_);
    // A connection that comes back after Close is freed, as nobody would empty idle_ again until
    // the destructor runs.
    keep = healthy && !closed_;
    if (keep) idle_.push_back(c);
    else open_--;
  }
  if (!keep) redisFree(c);
  // Needed in both cases: a waiter can use the idle connection or the freed place.
  cv_.notify_one();
}

Result<Reply> Client::Command(std::span<const std::string_view> args) {
  if (args.empty()) return Fail(ErrorKind::InvalidArgument, "redis: empty command");
  auto c = Borrow();
  if (!c) return std::unexpected(c.error());
  bool dead = false;
  auto r = RunOn(*c, args, Where(), &dead);
  // An error reply of the server still returns a healthy connection. A failed command is not sent
  // again, since the server may have carried it out before the connection broke.
  Return(*c, !dead);
  return r;
}

Result<Reply> Client::Command(std::initializer_list<std::string_view> args) {
  return Command(std::span<const std::string_view>(args.begin(), args.size()));
}

// The views point into args, which lives until the call returns.
Result<Reply> Client::Command(const std::vector<std::string>& args) {
  std::vector<std::string_view> views(args.begin(), args.end());
  return Command(std::span<const std::string_view>(views));
}

// ---- typed commands --------------------------------------------------------

Status Client::Ping() {
  // Any reply that is not an error counts as success; its kind is not looked at.
  auto r = Command({"PING"});
  if (!r) return std::unexpected(r.error());
  return Ok();
}

// A key that does not exist gives a successful Result with an empty optional, which differs from a
// key that holds an empty string.
Result<std::optional<std::string>> Client::Get(std::string_view key) {
  auto r = Command({"GET", key});
  if (!r) return std::unexpected(r.error());
  if (r->is_nil()) return std::optional<std::string>();
  if (r->kind != Reply::Kind::kString) return Unexpected(*r, "GET");
  return std::optional<std::string>(std::move(r->str));
}

Status Client::Set(std::string_view key, std::string_view value) {
  auto r = Command({"SET", key, value});
  if (!r) return std::unexpected(r.error());
  if (r->kind != Reply::Kind::kStatus) return Unexpected(*r, "SET");
  return Ok();
}

// With a single key the number is 1 if it was removed and 0 if it did not exist.
Result<int64_t> Client::Del(std::string_view key) {
  auto r = Command({"DEL", key});
  if (!r) return std::unexpected(r.error());
  if (r->kind != Reply::Kind::kInteger) return Unexpected(*r, "DEL");
  return r->integer;
}

// Nil means there is no such list, as Redis removes a list with its last element; it comes out as
// an empty optional and not as an error.
Result<std::optional<std::string>> Client::LPop(std::string_view key) {
  auto r = Command({"LPOP", key});
  if (!r) return std::unexpected(r.error());
  if (r->is_nil()) return std::optional<std::string>();
  if (r->kind != Reply::Kind::kString) return Unexpected(*r, "LPOP");
  return std::optional<std::string>(std::move(r->str));
}

// The server walks its whole key space in one go and serves nobody else meanwhile. ScanAll does
// the same work in steps.
Result<std::vector<std::string>> Client::Keys(std::string_view pattern) {
  auto r = Command({"KEYS", pattern});
  if (!r) return std::unexpected(r.error());
  if (r->kind != Reply::Kind::kArray) return Unexpected(*r, "KEYS");
  std::vector<std::string> keys;
  keys.reserve(r->elements.size());
  for (auto& e : r->elements) {
    if (e.kind != Reply::Kind::kString) return Unexpected(e, "KEYS");
    keys.push_back(std::move(e.str));
  }
  return keys;
}

// Follows the SCAN cursor to its end and gathers the keys of each step. The steps may run on
// different connections, because the cursor carries the whole state. A key may be reported more
// than once, and the list keeps repeats.
Result<std::vector<std::string>> Client::ScanAll(std::string_view pattern, std::string_view type) {
  std::vector<std::string> keys;
  std::string cursor = "0";
  // The cursor "0" both starts a scan and marks its end, so the test has to come after the first
  // step.
  do {
    // COUNT is a hint of how much to look at per step, not a limit on the result. A step may bring
    // no keys and still have a cursor that goes on.
    std::vector<std::string> args{"SCAN", cursor, "MATCH", std::string(pattern), "COUNT", "1000"};
    if (!type.empty()) args.insert(args.end(), {"TYPE", std::string(type)});
    auto r = Command(args);
    if (!r) return std::unexpected(r.error());
    // A reply is a pair of the next cursor and an array of keys. The size is tested before the
    // elements are touched.
    if (r->kind != Reply::Kind::kArray || r->elements.size() != 2 ||
        r->elements[0].kind != Reply::Kind::kString || r->elements[1].kind != Reply::Kind::kArray)
      return Unexpected(*r, "SCAN");
    // Kept as text and sent back unchanged, so its numeric range does not matter here.
    cursor = std::move(r->elements[0].str);
    for (auto& e : r->elements[1].elements) {
      if (e.kind != Reply::Kind::kString) return Unexpected(e, "SCAN");
      keys.push_back(std::move(e.str));
    }
  } while (cursor != "0");
  return keys;
}

// Asked for a single key, the number is 1 if it exists and 0 if not.
Result<int64_t> Client::Exists(std::string_view key) {
  auto r = Command({"EXISTS", key});
  if (!r) return std::unexpected(r.error());
  if (r->kind != Reply::Kind::kInteger) return Unexpected(*r, "EXISTS");
  return r->integer;
}

}  // namespace vorn::redisclient
