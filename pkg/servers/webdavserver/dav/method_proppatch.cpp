// PROPPATCH: sets and removes dead properties in document order, all or
// nothing; the live properties are protected.
#include <algorithm>

#include <fmt/core.h>

#include "pkg/servers/webdavserver/dav/live.h"
#include "pkg/servers/webdavserver/dav/methods.h"
#include "pkg/servers/webdavserver/dav/path.h"
#include "pkg/servers/webdavserver/dav/props.h"
#include "pkg/servers/webdavserver/dav/requests.h"
#include "pkg/servers/webdavserver/dav/xml.h"

namespace vorn::webdavserver::dav {

// Applies the operations to an in-memory copy of the resource's properties and saves that copy
// only if none was refused, which is what makes the request all or nothing. Load, edit and save
// happen under write_mu, so concurrent changes are not lost. The answer then groups the names by
// status.
Outcome ServeProppatch(Ctx& c) {
  auto body = ReadXmlBody(c);
  if (!body) return body.error();
  auto fi = c.tree.Stat(c.rel);
  if (!fi) return FromError(fi.error());
  auto ops = ParsePropPatch(*body);
  if (!ops) return Reply(400, ops.error());
  if (int cond = CheckConditions(c.req, &*fi, false)) return Reply(cond, "precondition failed");

  std::lock_guard g(c.state.write_mu);
  Outcome o = CheckLocks(c, {{c.rel, false}});
  if (o.status) return o;
  auto loaded = PropStore::Load(c.tree.root_fd(), c.rel);
  if (!loaded) return Reply(500, loaded.error());
  std::vector<DeadProp> props = std::move(*loaded);

  // Each name with its status, in request order (a name given twice keeps
  // its first place).
  std::vector<std::pair<XmlName, int>> results;
  // A refusal overwrites an earlier status, but a later 200 never hides one.
  auto note = [&](const XmlName& n, int status) {
    for (auto& r : results)
      if (r.first == n) {
        if (status != 200) r.second = status;
        return;
      }
    results.emplace_back(n, status);
  };
  bool failed = false;
  for (const PropPatchOp& op : *ops) {
    // The loop goes on after a refusal, so that each name in the request gets a status.
    if (IsLiveProp(op.name)) {
      note(op.name, 403);
      failed = true;
      continue;
    }
    auto it = std::find_if(props.begin(), props.end(),
                           [&](const DeadProp& p) { return p.name == op.name; });
    if (op.remove) {
      // Removing a property that is not there counts as success.
      if (it != props.end()) props.erase(it);
    } else if (it != props.end()) {
      it->value = op.value;
      it->lang = op.lang;
    } else {
      props.push_back({op.name, op.lang, op.value});
    }
    note(op.name, 200);
  }
  // Setting color and then getetag notes 200 and 403; the 200 turns into 424 and nothing is saved.
  if (failed) {
    for (auto& r : results)
      if (r.second == 200) r.second = 424;  // not applied: another one failed
  } else if (auto st = PropStore::Save(c.tree.root_fd(), c.rel, props); !st) {
    return FromError(st.error());
  }

  MultiStatus ms(c.w);
  std::string& out = ms.buf();
  out += "<D:response><D:href>";
  AppendHref(out, c.rel, fi->is_dir);
  out += "</D:href>";
  // These are the only statuses results can hold at this point; one without names gets no
  // propstat.
  for (int status : {200, 403, 424}) {
    bool any = false;
    for (const auto& [name, s] : results) {
      if (s != status) continue;
      if (!any) out += "<D:propstat><D:prop>";
      any = true;
      AppendEmptyElement(out, name);
    }
    if (any) {
      out += "</D:prop><D:status>";
      out += StatusLine(status);
      out += "</D:status></D:propstat>";
    }
  }
  out += "</D:response>";
  if (auto st = ms.Finish(); !st) return {0, st.error()};
  // The client already has its 207, so status 0 only passes the error on to the caller.
  if (failed) return {0, Error("PROPPATCH of a protected property")};
  return Answered();
}

}  // namespace vorn::webdavserver::dav
