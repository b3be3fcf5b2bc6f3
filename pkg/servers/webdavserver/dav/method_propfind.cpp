// PROPFIND: live and dead properties of a resource and, with Depth 1 or
// infinity, of its members, as one 207 Multi-Status.
#include <sys/statvfs.h>

#include <charconv>
#include <climits>
#include <optional>
#include <vector>

#include <fmt/core.h>

#include "pkg/common/mime.h"
#include "pkg/common/strconv.h"
#include "pkg/servers/webdavserver/dav/live.h"
#include "pkg/servers/webdavserver/dav/methods.h"
#include "pkg/servers/webdavserver/dav/path.h"
#include "pkg/servers/webdavserver/dav/props.h"
#include "pkg/servers/webdavserver/dav/requests.h"
#include "pkg/servers/webdavserver/dav/timefmt.h"
#include "pkg/servers/webdavserver/dav/xml.h"

namespace vorn::webdavserver::dav {

namespace {

// Indexes into kLiveProps, which also gives the order of allprop and
// propname.
enum Live {
  kCreationDate, kDisplayName, kContentLength, kContentType, kETag,
  kLastModified, kResourceType, kSupportedLock, kLockDiscovery, kLiveCount,
  // Only when named: after kLiveCount, outside allprop and propname.
  kQuotaAvailable = kLiveCount, kQuotaUsed,
};
// This compares only the number of names. The order must match kLiveProps by hand, since LiveIndex
// turns a position in that table straight into a Live value: two swapped entries would still
// compile and answer one property under the other's name.
static_assert(std::size(kLiveProps) == kLiveCount);

// The loop covers indexes 0 to 8; the quota names lie past kLiveCount, as 9 and 10, and are
// matched separately. Every other name gives -1, including an unknown one in the DAV: namespace,
// and is then looked up among the dead properties.
int LiveIndex(const XmlName& n) {
  if (n.space != kDAV) return -1;
  for (int i = 0; i < kLiveCount; i++)
    if (n.local == kLiveProps[i]) return i;
  if (n.local == kQuotaProps[0]) return kQuotaAvailable;
  if (n.local == kQuotaProps[1]) return kQuotaUsed;
  return -1;
}

// Live properties a collection does not have.
bool AppliesTo(int live, const FileInfo& fi) {
  return !(fi.is_dir && (live == kContentLength || live == kContentType));
}

// A DAV: name relies on the D: prefix being bound by an enclosing element. Any other name declares
// its namespace as the default on the element itself, so the closing tag needs no prefix either.
void AppendDead(std::string& out, const DeadProp& p) {
  bool dav = p.name.space == kDAV;
  out += '<';
  if (dav) out += "D:";
  out += p.name.local;
  if (!dav) {
    out += " xmlns=\"";
    AppendAttr(out, p.name.space);
    out += '"';
  }
  if (!p.lang.empty()) {
    out += " xml:lang=\"";
    AppendAttr(out, p.lang);
    out += '"';
  }
  if (p.value.empty()) {
    out += "/>";
    return;
  }
  out += '>';
  // The value goes out unescaped, unlike the namespace and language above, so it must already be
  // well-formed XML content.
  out += p.value;
  out += "</";
  if (dav) out += "D:";
  out += p.name.local;
  out += '>';
}

// Closes the two elements that Respond opens; every "<D:propstat><D:prop>" written there needs
// exactly one call, unless it is cut off again.
void ClosePropstat(std::string& out, int status) {
  out += "</D:prop><D:status>";
  out += StatusLine(status);
  out += "</D:status></D:propstat>";
}

constexpr std::string_view kSupportedLockValue =
    "<D:supportedlock>"
    "<D:lockentry><D:lockscope><D:exclusive/></D:lockscope><D:locktype><D:write/></D:locktype></D:lockentry>"
    "<D:lockentry><D:lockscope><D:shared/></D:lockscope><D:locktype><D:write/></D:locktype></D:lockentry>"
    "</D:supportedlock>";

// Lives for one PROPFIND and borrows the context, the request and the output buffer, so it must
// not outlive them. ServePropfind fills it with a positional braced list, so a field added or
// moved here has to be matched there.
struct Walker {
  Ctx& c;
  const PropfindRequest& req;
  MultiStatus& ms;
  bool need_dead;
  std::vector<ActiveLock> held;  // one look at the lock system for the whole answer
  // The names of a <prop> request, each with its live index (or -1),
  // worked out once for all resources.
  std::vector<std::pair<const XmlName*, int>> wanted;
  std::vector<const XmlName*> missing;  // reused from resource to resource
  // Members written together often share their dates to the second.
  struct DateCache {
    int64_t seconds = INT64_MIN;
    std::string text;
  } modified, created;
  // The file system's free and used bytes, looked up once per answer.
  std::optional<std::pair<uint64_t, uint64_t>> space;

  // The returned text is valid only until the next call on the same cache with another second, so
  // callers append it at once.
  static const std::string& Cached(DateCache& cache, int64_t seconds,
                                   void (*format)(std::string&, int64_t)) {
    if (cache.seconds != seconds) {
      cache.seconds = seconds;
      cache.text.clear();
      format(cache.text, seconds);
    }
    return cache.text;
  }

  // Appends the value of a live property; false when the resource has none.
  bool AppendLive(std::string& out, int live, std::string_view rel, const FileInfo& fi) {
    // Each false return comes before anything is appended. Respond depends on that: it lists the
    // name under 404 and may cut the buffer back by a fixed length.
    if (!AppliesTo(live, fi)) return false;
    switch (live) {
      case kResourceType:
        out += fi.is_dir ? "<D:resourcetype><D:collection/></D:resourcetype>" : "<D:resourcetype/>";
        break;
      case kDisplayName:
        out += "<D:displayname>";
        AppendText(out, BaseName(rel));
        out += "</D:displayname>";
        break;
      case kContentLength: {
        char buf[24];
        // 24 bytes hold any 64-bit number in decimal (20 characters at most), so the result's
        // error code needs no check.
        auto r = std::to_chars(buf, buf + sizeof buf, fi.size);
        out += "<D:getcontentlength>";
        out.append(buf, r.ptr - buf);
        out += "</D:getcontentlength>";
        break;
      }
      case kContentType:
        out += "<D:getcontenttype>";
        out += ContentTypeFor(BaseName(rel), MimeStyle::kFiles);  // from our own table: nothing to escape
        out += "</D:getcontenttype>";
        break;
      case kETag:
        out += "<D:getetag>";
        AppendETag(out, fi);  // hex digits, '-' and quotes
        out += "</D:getetag>";
        break;
      case kLastModified:
        out += "<D:getlastmodified>";
        out += Cached(modified, fi.mtime.tv_sec, AppendHTTPDate);
        out += "</D:getlastmodified>";
        break;
      case kCreationDate:
        out += "<D:creationdate>";
        out += Cached(created, fi.btime.tv_sec, AppendRFC3339);
        out += "</D:creationdate>";
        break;
      case kSupportedLock:
        out += kSupportedLockValue;
        break;
      case kLockDiscovery:
        AppendLockDiscovery(out, held, rel, c.now);
        break;
      case kQuotaAvailable:
      case kQuotaUsed: {
        // Both quota values come from one call, so they agree with each other. On failure space
        // stays empty: the property is reported missing for this resource, and the next one tries
        // again.
        if (!space) {
          struct statvfs v {};
          if (::fstatvfs(c.tree.root_fd(), &v) != 0) return false;
          // Free space is f_bavail, what unprivileged users may still take, while used space
          // counts from f_bfree. With 1000 blocks of 4096 bytes, 400 free and 350 available, the
          // answer is 1433600 available and 2457600 used. The casts come first so that the
          // products are computed in 64 bits.
          space.emplace(static_cast<uint64_t>(v.f_bavail) * v.f_frsize,
                        static_cast<uint64_t>(v.f_blocks - v.f_bfree) * v.f_frsize);
        }
        const bool avail = live == kQuotaAvailable;
        out += avail ? "<D:quota-available-bytes>" : "<D:quota-used-bytes>";
        out += std::to_string(avail ? space->first : space->second);
        out += avail ? "</D:quota-available-bytes>" : "</D:quota-used-bytes>";
        break;
      }
      default:
        return false;
    }
    return true;
  }

  void Respond(std::string_view rel, const FileInfo& fi, const std::vector<DeadProp>& dead) {
    std::string& out = ms.buf();
    out += "<D:response><D:href>";
    AppendHref(out, rel, fi.is_dir);
    out += "</D:href><D:propstat><D:prop>";
    switch (req.kind) {
      case PropfindRequest::Kind::kPropName:
        for (int l = 0; l < kLiveCount; l++)
          if (AppliesTo(l, fi)) AppendEmptyElement(out, {std::string(kDAV), std::string(kLiveProps[l])});
        for (const auto& p : dead) AppendEmptyElement(out, p.name);
        ClosePropstat(out, 200);
        break;
      case PropfindRequest::Kind::kAllProp:
        // The result is ignored on purpose: allprop leaves out what the resource lacks instead of
        // reporting a 404.
        for (int l = 0; l < kLiveCount; l++) AppendLive(out, l, rel, fi);
        for (const auto& p : dead) AppendDead(out, p);
        ClosePropstat(out, 200);
        break;
      case PropfindRequest::Kind::kProp: {
        missing.clear();
        for (const auto& [name, live] : wanted) {
          if (live >= 0) {
            if (!AppendLive(out, live, rel, fi)) missing.push_back(name);
            continue;
          }
          const DeadProp* found = nullptr;
          for (const auto& p : dead)
            if (p.name == *name) found = &p;
          if (found) {
            AppendDead(out, *found);
          } else {
            missing.push_back(name);
          }
        }
        // Each wanted name adds at most one entry to missing, so equal sizes mean that nothing was
        // written since the opening tags, and dropping their 20 characters removes the propstat
        // exactly. An empty <prop> request fails the first test and keeps an empty 200 propstat.
        if (!missing.empty() && missing.size() == wanted.size()) {
          // Nothing found: only the 404 propstat.
          out.resize(out.size() - std::string_view("<D:propstat><D:prop>").size());
        } else {
          ClosePropstat(out, 200);
        }
        if (!missing.empty()) {
          out += "<D:propstat><D:prop>";
          for (const XmlName* n : missing) AppendEmptyElement(out, *n);
          ClosePropstat(out, 404);
        }
        break;
      }
    }
    out += "</D:response>";
    // Flushing only after a whole response keeps the opening tags in the buffer for as long as the
    // resize above may need them.
    ms.Flush();
  }

  // Answers for the members of the collection rel, and theirs when
  // infinite (never through a symbolic link, which could loop).
  void Members(const std::string& rel, bool infinite) {
    std::optional<PropStore::Members> props;
    if (need_dead) props.emplace(c.tree.root_fd(), rel);
    std::vector<std::string> subdirs;
    static const std::vector<DeadProp> kNone;
    std::string child;
    auto st = c.tree.List(rel, [&](Tree::Entry& e) {
      if (ms.failed()) return;  // the client has gone away
      // The root's rel is empty, so its member "a.txt" becomes "a.txt" and not "/a.txt"; under
      // "docs" it becomes "docs/a.txt".
      child.assign(rel);
      if (!child.empty()) child += '/';
      child += e.name;
      if (props) {
        Respond(child, e.info, props->Load(e.name));
      } else {
        Respond(child, e.info, kNone);
      }
      if (infinite && e.info.is_dir && !e.via_symlink) subdirs.push_back(child);
    });
    (void)st;  // a collection that vanished meanwhile simply has no members
    // Descends only after the listing has ended, so all direct members are answered before any
    // deeper ones. The recursion goes as deep as the directory tree.
    for (const auto& sub : subdirs) {
      if (ms.failed()) return;
      Members(sub, true);
    }
  }
};

// Whether the collection rel has more than limit members on all its levels
// (not through links); the count stops once past the limit.
bool MoreMembersThan(const Tree& tree, const std::string& rel, size_t limit) {
  // The limit ends the walk between directories, not inside a listing: with limit 2 and five
  // entries in the first directory, n reaches 5, but nothing is queued after the third. A
  // directory that cannot be listed adds nothing.
  size_t n = 0;
  std::vector<std::string> dirs{rel};
  while (!dirs.empty() && n <= limit) {
    std::string dir = std::move(dirs.back());
    dirs.pop_back();
    (void)tree.List(dir, [&](Tree::Entry& e) {
      n++;
      if (e.info.is_dir && !e.via_symlink && n <= limit)
        dirs.push_back(dir.empty() ? e.name : dir + "/" + e.name);
    });
  }
  return n > limit;
}

}  // namespace

Outcome ServePropfind(Ctx& c) {
  // An absent or empty Depth header keeps -1, so it counts as infinity and falls under the member
  // limit below.
  int depth = -1;  // infinity
  if (std::string d = c.req.headers.Get("Depth"); !d.empty()) {
    if (d == "0") {
      depth = 0;
    } else if (d == "1") {
      depth = 1;
    } else if (!EqualFold(d, "infinity")) {
      return Reply(400, "Depth must be 0, 1 or infinity");
    }
  }
  auto body = ReadXmlBody(c);
  if (!body) return body.error();
  auto fi = c.tree.Stat(c.rel);
  if (!fi) return FromError(fi.error());
  auto req = ParsePropfind(*body);
  if (!req) return Reply(400, req.error());
  // Counted in a walk of its own before any response is produced, because a 403 could no longer
  // replace a partly sent 207. A limit of 0 turns the check off.
  if (depth < 0 && fi->is_dir && c.state.max_infinite_propfind > 0 &&
      MoreMembersThan(c.tree, c.rel, c.state.max_infinite_propfind)) {
    std::string refusal =
        "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<D:error xmlns:D=\"DAV:\">"
        "<D:propfind-finite-depth/></D:error>\n";
    c.w.header().Set("Content-Type", "application/xml; charset=utf-8");
    c.w.header().Set("Content-Length", std::to_string(refusal.size()));
    c.w.WriteHeader(403);
    (void)c.w.Write(refusal);
    return {403, Error(fmt::format("PROPFIND Depth infinity over more than {} members",
                                   c.state.max_infinite_propfind))};
  }

  MultiStatus ms(c.w);
  Walker walker{c, *req, ms, req->kind != PropfindRequest::Kind::kProp,
                c.state.locks.Snapshot(c.now), {}, {}, {}, {}, {}};
  // wanted keeps pointers into req->props, so that list must stay unchanged until the walk ends.
  for (const XmlName& n : req->props) {
    int live = LiveIndex(n);
    walker.wanted.emplace_back(&n, live);
    // One name without a live index is enough to have the property store read for every resource;
    // a request for live properties alone never touches it.
    walker.need_dead |= live < 0;
  }
  std::vector<DeadProp> dead;
  if (walker.need_dead) {
    // Loaded before the first response is appended, so a failure can end the request with a 500.
    auto loaded = PropStore::Load(c.tree.root_fd(), c.rel);
    if (!loaded) return Reply(500, loaded.error());
    dead = std::move(*loaded);
  }
  walker.Respond(c.rel, *fi, dead);
  // A plain file gets just its own response, whatever the Depth.
  if (fi->is_dir && depth != 0) walker.Members(c.rel, depth < 0);
  if (auto st = ms.Finish(); !st) return {0, st.error()};
  return Answered();
}

}  // namespace vorn::webdavserver::dav
