// PROPFIND: live and dead properties of a resource and, with Depth 1 or
// infinity, of its members, as one 207 Multi-Status.
#include <ctime>

#include <fmt/core.h>

#include "pkg/common/strconv.h"
#include "pkg/servers/webdavserver/dav/live.h"
#include "pkg/servers/webdavserver/dav/methods.h"
#include "pkg/servers/webdavserver/dav/mime.h"
#include "pkg/servers/webdavserver/dav/path.h"
#include "pkg/servers/webdavserver/dav/props.h"
#include "pkg/servers/webdavserver/dav/requests.h"
#include "pkg/servers/webdavserver/dav/xml.h"

namespace vorn::webdavserver::dav {

namespace {

// kLiveProps gives the order of allprop and propname.
constexpr auto& kLive = kLiveProps;

bool IsLive(const XmlName& n) { return IsLiveProp(n); }

// Live properties a collection does not have.
bool AppliesTo(std::string_view live, const FileInfo& fi) {
  return !(fi.is_dir && (live == "getcontentlength" || live == "getcontenttype"));
}

void AppendRFC3339(std::string& out, time_t t) {
  struct tm tm;
  gmtime_r(&t, &tm);
  char buf[32];
  strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
  out += buf;
}

struct Walker {
  Ctx& c;
  const PropfindRequest& req;
  MultiStatus& ms;
  bool need_dead;

  // Appends the value of a live property; false when the resource has none.
  bool AppendLive(std::string& out, std::string_view name, std::string_view rel,
                  const FileInfo& fi) {
    if (!AppliesTo(name, fi)) return false;
    if (name == "resourcetype") {
      out += fi.is_dir ? "<D:resourcetype><D:collection/></D:resourcetype>" : "<D:resourcetype/>";
    } else if (name == "displayname") {
      out += "<D:displayname>";
      AppendText(out, BaseName(rel));
      out += "</D:displayname>";
    } else if (name == "getcontentlength") {
      out += "<D:getcontentlength>";
      out += std::to_string(fi.size);
      out += "</D:getcontentlength>";
    } else if (name == "getcontenttype") {
      out += "<D:getcontenttype>";
      AppendText(out, ContentTypeFor(BaseName(rel)));
      out += "</D:getcontenttype>";
    } else if (name == "getetag") {
      out += "<D:getetag>";
      AppendText(out, ETag(fi));
      out += "</D:getetag>";
    } else if (name == "getlastmodified") {
      out += "<D:getlastmodified>";
      out += http::FormatHTTPDate(std::chrono::system_clock::from_time_t(fi.mtime.tv_sec));
      out += "</D:getlastmodified>";
    } else if (name == "creationdate") {
      out += "<D:creationdate>";
      AppendRFC3339(out, fi.btime.tv_sec);
      out += "</D:creationdate>";
    } else if (name == "supportedlock") {
      out +=
          "<D:supportedlock>"
          "<D:lockentry><D:lockscope><D:exclusive/></D:lockscope><D:locktype><D:write/></D:locktype></D:lockentry>"
          "<D:lockentry><D:lockscope><D:shared/></D:lockscope><D:locktype><D:write/></D:locktype></D:lockentry>"
          "</D:supportedlock>";
    } else if (name == "lockdiscovery") {
      AppendLockDiscovery(out, c.state, rel, c.now);
    } else {
      return false;
    }
    return true;
  }

  static void AppendName(std::string& out, const XmlName& n) {
    out += '<';
    if (n.space == kDAV) {
      out += "D:";
      out += n.local;
    } else {
      out += n.local;
      out += " xmlns=\"";
      AppendAttr(out, n.space);
      out += '"';
    }
    out += "/>";
  }

  static void AppendDead(std::string& out, const DeadProp& p) {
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
    out += p.value;
    out += "</";
    if (dav) out += "D:";
    out += p.name.local;
    out += '>';
  }

  static void ClosePropstat(std::string& out, int status) {
    out += "</D:prop><D:status>";
    out += StatusLine(status);
    out += "</D:status></D:propstat>";
  }

  void Respond(std::string_view rel, const FileInfo& fi, const std::vector<DeadProp>& dead) {
    std::string& out = ms.buf();
    out += "<D:response><D:href>";
    AppendText(out, Href(rel, fi.is_dir));
    out += "</D:href><D:propstat><D:prop>";
    switch (req.kind) {
      case PropfindRequest::Kind::kPropName:
        for (auto l : kLive)
          if (AppliesTo(l, fi)) AppendName(out, {std::string(kDAV), std::string(l)});
        for (const auto& p : dead) AppendName(out, p.name);
        ClosePropstat(out, 200);
        break;
      case PropfindRequest::Kind::kAllProp:
        for (auto l : kLive) AppendLive(out, l, rel, fi);
        for (const auto& p : dead)
          if (!IsLive(p.name)) AppendDead(out, p);
        ClosePropstat(out, 200);
        break;
      case PropfindRequest::Kind::kProp: {
        std::vector<const XmlName*> missing;
        for (const XmlName& n : req.props) {
          if (IsLive(n)) {
            if (!AppendLive(out, n.local, rel, fi)) missing.push_back(&n);
            continue;
          }
          const DeadProp* found = nullptr;
          for (const auto& p : dead)
            if (p.name == n) found = &p;
          if (found) {
            AppendDead(out, *found);
          } else {
            missing.push_back(&n);
          }
        }
        if (missing.size() == req.props.size() && !missing.empty()) {
          // Nothing found: only the 404 propstat.
          out.resize(out.size() - std::string_view("<D:propstat><D:prop>").size());
        } else {
          ClosePropstat(out, 200);
        }
        if (!missing.empty()) {
          out += "<D:propstat><D:prop>";
          for (const XmlName* n : missing) AppendName(out, *n);
          ClosePropstat(out, 404);
        }
        break;
      }
    }
    out += "</D:response>";
    ms.Flush();
  }

  // Visits the members of the collection rel, and theirs when infinite.
  void Members(const std::string& rel, bool infinite) {
    std::optional<PropStore::Members> props;
    if (need_dead) props.emplace(c.tree.root_fd(), rel);
    std::vector<std::pair<std::string, FileInfo>> subdirs;
    static const std::vector<DeadProp> kNone;
    auto st = c.tree.List(rel, [&](Tree::Entry& e) {
      std::string child = Join(rel, e.name);
      if (props) {
        Respond(child, e.info, props->Load(e.name));
      } else {
        Respond(child, e.info, kNone);
      }
      if (infinite && e.info.is_dir && !e.via_symlink) subdirs.emplace_back(std::move(child), e.info);
    });
    (void)st;  // a collection that vanished meanwhile simply has no members
    for (const auto& [sub, info] : subdirs) Members(sub, true);
  }
};

}  // namespace

Outcome ServePropfind(Ctx& c) {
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

  bool need_dead = req->kind != PropfindRequest::Kind::kProp;
  for (const auto& n : req->props) need_dead |= !IsLive(n);
  std::vector<DeadProp> dead;
  if (need_dead) {
    auto loaded = PropStore::Load(c.tree.root_fd(), c.rel);
    if (!loaded) return Reply(500, loaded.error());
    dead = std::move(*loaded);
  }
  MultiStatus ms(c.w);
  Walker walker{c, *req, ms, need_dead};
  walker.Respond(c.rel, *fi, dead);
  if (fi->is_dir && depth != 0) walker.Members(c.rel, depth < 0);
  if (auto st = ms.Finish(); !st) return {0, st.error()};
  return Answered();
}

}  // namespace vorn::webdavserver::dav
