/*
 * Turns file facts, locks and errors into the HTTP answers the method handlers share.
 * CheckConditions and CheckLocks are gates run ahead of an operation: a zero status lets it go on,
 * any other is the reply. CheckLocks reads the lock table and the tree through the request's Ctx,
 * while the two Append functions write locks out as XML. MultiStatus gathers response elements in
 * one buffer that Flush may send early, so Finish has to come last to close the document and send
 * what remains.
 */
#include "pkg/servers/webdavserver/dav/context.h"

#include "pkg/common/etag.h"

#include <algorithm>
#include <cerrno>

#include <fmt/core.h>

#include "pkg/servers/webdavserver/dav/if_header.h"
#include "pkg/servers/webdavserver/dav/path.h"
#include "pkg/servers/webdavserver/dav/xml.h"

namespace vorn::webdavserver::dav {

// ENOTDIR counts as missing here. Methods that create a name go through OpenParentToCreate, which
// turns ENOENT and ENOTDIR into 409 before this mapping is reached. An errno not listed becomes
// 500.
int StatusFor(const Error& e) {
  switch (e.sys_errno()) {
    case ENOENT:
    case ENOTDIR:
      return 404;
    case EACCES:
    case EPERM:
    case EXDEV:
    case ELOOP:
    case EROFS:
      return 403;
    case ENOSPC:
    case EDQUOT:
      return 507;
    case EINVAL:
    case ENAMETOOLONG:
      return 400;
    case EEXIST:
    case EISDIR:
      return 405;
    case EREMOTE:
      return 502;
    case EAGAIN:
      return 423;
    default:
      return 500;
  }
}

// ---- HTTP conditions -------------------------------------------------

namespace {

// Seconds since the epoch, which is all an HTTP date can say.
int64_t Seconds(const FileInfo& fi) { return fi.mtime.tv_sec; }

// A date that does not parse gives nullopt just like an absent header, so the condition is ignored
// rather than failing the request.
std::optional<int64_t> HeaderDate(const http::Request& r, std::string_view name) {
  std::string v = r.headers.Get(name);
  if (v.empty()) return std::nullopt;
  auto t = http::ParseHTTPDate(v);
  if (!t) return std::nullopt;
  return std::chrono::duration_cast<std::chrono::seconds>(t->time_since_epoch()).count();
}

}  // namespace

int CheckConditions(const http::Request& r, const FileInfo* fi, bool get_or_head) {
  std::string etag = fi ? ETag(*fi) : std::string();
  if (r.headers.Has("If-Match")) {
    // With no resource (fi null) a present If-Match fails whatever it lists. Its presence also
    // keeps If-Unmodified-Since from being looked at.
    if (!fi || !ETagListMatches(r.headers.Get("If-Match"), etag, false)) return 412;
  } else if (auto since = HeaderDate(r, "If-Unmodified-Since")) {
    if (fi && Seconds(*fi) > *since) return 412;
  }
  // An If-None-Match that does not match still takes this branch, so If-Modified-Since is then
  // ignored. A missing resource passes.
  if (r.headers.Has("If-None-Match")) {
    if (fi && ETagListMatches(r.headers.Get("If-None-Match"), etag, true))
      return get_or_head ? 304 : 412;
  } else if (get_or_head) {
    if (auto since = HeaderDate(r, "If-Modified-Since")) {
      // Whole seconds are compared: a file changed at 100.9 counts as 100, so a header date of 100
      // answers 304.
      if (fi && Seconds(*fi) <= *since) return 304;
    }
  }
  return 0;
}

// ---- locks -----------------------------------------------------------

Outcome CheckLocks(Ctx& c, const std::vector<LockTarget>& targets) {
  std::vector<std::string> values = c.req.headers.Values("If");
  std::vector<std::string> submitted;
  if (!values.empty()) {
    std::string joined;
    // Several If header lines are parsed as one value, so their lists are alternatives to each
    // other.
    for (const auto& v : values) {
      if (!joined.empty()) joined += ' ';
      joined += v;
    }
    auto ih = ParseIfHeader(joined);
    if (!ih) return Reply(400, ih.error());
    bool holds = false;
    // Lists are ORed and the conditions within one are ANDed. An untagged list is tested against
    // the request's own path.
    for (const IfList& list : ih->lists) {
      std::string res = c.rel;
      if (!list.resource.empty()) {
        auto p = DestinationPath(list.resource, c.req.host, c.req.tls);
        if (!p) continue;  // another server's or an unusable resource: never holds
        res = std::move(*p);
      }
      bool ok = true;
      bool etag_loaded = false;
      // Read at most once per list, and only when a condition needs it. It stays empty if the stat
      // fails, so a plain ETag condition is then false and a negated one true.
      std::optional<std::string> etag;
      for (const IfCondition& cond : list.conditions) {
        bool match;
        if (!cond.token.empty()) {
          auto lock = c.state.locks.Find(cond.token, c.now);
          match = lock && lock->Covers(res);
        } else {
          if (!etag_loaded) {
            if (auto fi = c.tree.Stat(res)) etag = ETag(*fi);
            etag_loaded = true;
          }
          match = etag && StripWeakETag(*etag) == StripWeakETag(cond.etag);
        }
        if (cond.negated) match = !match;
        if (!match) {
          ok = false;
          break;
        }
      }
      holds |= ok;
      // Tokens count as submitted even when their list did not hold; negated ones do not. With
      // (<A>) (Not <B>), where neither token covers the resource, the second list holds and A
      // alone is submitted.
      for (const IfCondition& cond : list.conditions)
        if (!cond.negated && !cond.token.empty()) submitted.push_back(cond.token);
    }
    if (!holds) return Reply(412, "no list of the If header matches");
  }
  for (const LockTarget& t : targets) {
    for (const ActiveLock& l : c.state.locks.Affecting(t.rel, t.tree, c.now)) {
      // Holding the If header is not enough: the token of every lock affecting a target must be
      // among those submitted. The first one missing is named in the 423.
      if (std::find(submitted.begin(), submitted.end(), l.token) == submitted.end())
        return Reply(423, fmt::format("{} is locked", Href(l.details.root, l.details.collection)));
    }
  }
  return {};
}

void AppendActiveLock(std::string& out, const ActiveLock& lock,
                      std::chrono::steady_clock::time_point now) {
  out += "<D:activelock><D:locktype><D:write/></D:locktype><D:lockscope>";
  out += lock.details.exclusive ? "<D:exclusive/>" : "<D:shared/>";
  out += "</D:lockscope><D:depth>";
  out += lock.details.deep ? "infinity" : "0";
  out += "</D:depth>";
  if (!lock.details.owner.empty()) {
    out += "<D:owner>";
    out += lock.details.owner;
    out += "</D:owner>";
  }
  out += "<D:timeout>";
  // A zero timeout stands for a lock that does not expire.
  if (lock.details.timeout.count() == 0) {
    out += "Infinite";
  } else {
    out += fmt::format("Second-{}", lock.SecondsLeft(now));
  }
  out += "</D:timeout><D:locktoken><D:href>";
  AppendText(out, lock.token);
  out += "</D:href></D:locktoken><D:lockroot><D:href>";
  AppendHref(out, lock.details.root, lock.details.collection);
  out += "</D:href></D:lockroot></D:activelock>";
}

void AppendLockDiscovery(std::string& out, const std::vector<ActiveLock>& held,
                         std::string_view rel, std::chrono::steady_clock::time_point now) {
  bool any = false;
  for (const ActiveLock& l : held) {
    if (!l.Covers(rel)) continue;
    // The element is opened only at the first covering lock, so that none at all yields the
    // self-closed form.
    if (!any) out += "<D:lockdiscovery>";
    any = true;
    AppendActiveLock(out, l, now);
  }
  out += any ? "</D:lockdiscovery>" : "<D:lockdiscovery/>";
}

// ---- bodies ----------------------------------------------------------

std::expected<std::string, Outcome> ReadXmlBody(Ctx& c) {
  // The signed cast lets a negative, unknown length pass this test; ReadAll then enforces the same
  // limit while reading.
  if (c.req.content_length > static_cast<int64_t>(kMaxXmlBody))
    return std::unexpected(Reply(413, "request body too large"));
  // No body is a success with an empty string, which callers must tell apart from a document.
  if (c.req.content_length == 0 || !c.req.body) return std::string();
  auto body = http::ReadAll(*c.req.body, kMaxXmlBody);
  if (!body) {
    int status = body.error().IsTooLarge() ? 413 : 400;
    return std::unexpected(Reply(status, body.error()));
  }
  return std::move(*body);
}

bool HasBody(Ctx& c) {
  if (c.req.content_length >= 0) return c.req.content_length > 0;
  if (!c.req.body) return false;
  // With the length unknown, only reading tells. The byte is consumed, so the body cannot be read
  // whole afterwards. A failed read counts as no body.
  char b;
  auto n = c.req.body->Read(&b, 1);
  return n && *n > 0;
}

// ---- answers ---------------------------------------------------------

namespace {
constexpr size_t kStreamAbove = 256 * 1024;
constexpr std::string_view kXmlType = "application/xml; charset=utf-8";
}  // namespace

MultiStatus::MultiStatus(http::ResponseWriter& w) : w_(w) {
  buf_.reserve(kStreamAbove + 64 * 1024);  // grows once, if at all, before streaming
  buf_ = "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<D:multistatus xmlns:D=\"DAV:\">";
}

void MultiStatus::Flush() {
  if (!write_status_) {
    buf_.clear();  // the client is gone: nothing more is kept
    return;
  }
  // Below 262144 bytes nothing is sent, which keeps the Content-Length answer in Finish possible.
  if (buf_.size() < kStreamAbove) return;
  // Headers go out once, before the first piece, and without a Content-Length because the total is
  // not yet known.
  if (!started_) {
    w_.header().Set("Content-Type", std::string(kXmlType));
    w_.WriteHeader(207);
    started_ = true;
  }
  write_status_ = w_.Write(buf_);
  buf_.clear();
}

void MultiStatus::AddStatus(std::string_view href, int status) {
  buf_ += "<D:response><D:href>";
  buf_ += href;  // hrefs are percent-encoded: nothing to escape
  buf_ += "</D:href><D:status>";
  buf_ += StatusLine(status);
  buf_ += "</D:status></D:response>";
  Flush();
}

Status MultiStatus::Finish() {
  buf_ += "</D:multistatus>\n";
  if (!write_status_) return write_status_;
  // Nothing was sent before, so the buffer is the whole document and its size is the exact
  // Content-Length.
  if (!started_) {
    w_.header().Set("Content-Type", std::string(kXmlType));
    w_.header().Set("Content-Length", std::to_string(buf_.size()));
    w_.WriteHeader(207);
    started_ = true;
  }
  write_status_ = w_.Write(buf_);
  buf_.clear();
  return write_status_;
}

std::string_view StatusLine(int status) {
  // Every status line a multistatus answer uses, made once: a PROPFIND
  // writes one per member.
  static const std::vector<std::string> lines = [] {
    // Indexed directly by status code; slots without a known text stay empty and fall through to
    // the 500 line. The vector is static, so the returned views stay valid.
    std::vector<std::string> v(600);
    for (int s = 100; s < 600; s++)
      if (!http::StatusText(s).empty()) v[s] = fmt::format("HTTP/1.1 {} {}", s, http::StatusText(s));
    return v;
  }();
  // The range test must come before the indexing: 700 would read past the 600 slots.
  if (status >= 100 && status < 600 && !lines[status].empty()) return lines[status];
  return "HTTP/1.1 500 Internal Server Error";
}

}  // namespace vorn::webdavserver::dav
