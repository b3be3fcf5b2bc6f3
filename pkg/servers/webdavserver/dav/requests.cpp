/*
 * Turns the XML bodies of PROPFIND, PROPPATCH and LOCK into plain request structures. Each parser
 * checks the root element first, then picks out the DAV: children it knows. XML errors are passed
 * on as they come, while a well-formed body of the wrong shape gives EINVAL through Bad. The
 * functions are independent and keep no state.
 */
#include "pkg/servers/webdavserver/dav/requests.h"

#include <cerrno>

namespace vorn::webdavserver::dav {

namespace {

std::unexpected<Error> Bad(std::string text) {
  return std::unexpected(Error(std::move(text), EINVAL));
}

}  // namespace

bool IsBlank(std::string_view body) {
  return body.find_first_not_of(" \t\r\n") == std::string_view::npos;
}

Result<PropfindRequest> ParsePropfind(std::string_view body) {
  PropfindRequest req;
  // A PROPFIND without a body is valid and gets the request's default values; the other two
  // parsers have no such case and hand a blank body to ParseXml.
  if (IsBlank(body)) return req;
  auto doc = ParseXml(body);
  if (!doc) return std::unexpected(doc.error());
  if (!doc->Is(kDAV, "propfind")) return Bad("PROPFIND body is not a DAV:propfind element");
  bool chosen = false;
  for (const XmlNode* e : doc->Elements()) {
    if (e->name.space != kDAV) continue;  // extensions are ignored
    const std::string& n = e->name.local;
    if (n == "prop" || n == "allprop" || n == "propname") {
      // Also catches the same element given twice, so req.props is filled from one DAV:prop at
      // most.
      if (chosen) return Bad("DAV:propfind names more than one of prop, allprop, propname");
      chosen = true;
      if (n == "allprop") req.kind = PropfindRequest::Kind::kAllProp;
      if (n == "propname") req.kind = PropfindRequest::Kind::kPropName;
      if (n == "prop") {
        req.kind = PropfindRequest::Kind::kProp;
        for (const XmlNode* p : e->Elements()) req.props.push_back(p->name);
      }
    } else if (n == "include") {
      // Collected whatever the kind and wherever it stands, so the caller decides whether include
      // matters.
      for (const XmlNode* p : e->Elements()) req.include.push_back(p->name);
    }
  }
  if (!chosen) return Bad("DAV:propfind names none of prop, allprop, propname");
  return req;
}

// Operations keep document order, with set and remove mixed as they came; a set followed by a
// remove of the same name yields both, in that order.
Result<std::vector<PropPatchOp>> ParsePropPatch(std::string_view body) {
  auto doc = ParseXml(body);
  if (!doc) return std::unexpected(doc.error());
  if (!doc->Is(kDAV, "propertyupdate"))
    return Bad("PROPPATCH body is not a DAV:propertyupdate element");
  std::vector<PropPatchOp> ops;
  for (const XmlNode* e : doc->Elements()) {
    bool remove = e->Is(kDAV, "remove");
    // Other children are skipped, but if no operation results the body is refused at the end.
    if (!remove && !e->Is(kDAV, "set")) continue;
    const XmlNode* prop = e->Child(kDAV, "prop");
    if (!prop) return Bad("DAV:set or DAV:remove without DAV:prop");
    for (const XmlNode* p : prop->Elements()) {
      PropPatchOp op;
      op.remove = remove;
      op.name = p->name;
      // A removal needs only the name, so value and lang keep their defaults.
      if (!remove) {
        op.value = SerializeContent(*p);
        if (const std::string* lang = p->Attr(kXMLNamespace, "lang")) op.lang = *lang;
      }
      ops.push_back(std::move(op));
    }
  }
  if (ops.empty()) return Bad("DAV:propertyupdate holds no property");
  return ops;
}

Result<LockInfo> ParseLockInfo(std::string_view body) {
  auto doc = ParseXml(body);
  if (!doc) return std::unexpected(doc.error());
  if (!doc->Is(kDAV, "lockinfo")) return Bad("LOCK body is not a DAV:lockinfo element");
  LockInfo info;
  const XmlNode* scope = doc->Child(kDAV, "lockscope");
  if (!scope) return Bad("DAV:lockinfo without DAV:lockscope");
  // Exclusive is tested first and wins if both elements are present.
  if (scope->Child(kDAV, "exclusive")) {
    info.exclusive = true;
  } else if (scope->Child(kDAV, "shared")) {
    info.exclusive = false;
  } else {
    return Bad("DAV:lockscope is neither exclusive nor shared");
  }
  const XmlNode* type = doc->Child(kDAV, "locktype");
  // A missing DAV:locktype is refused like an unknown one; write is the one type accepted.
  if (!type || !type->Child(kDAV, "write")) return Bad("DAV:locktype is not DAV:write");
  // The owner is optional and kept as serialized XML content, so markup inside it is preserved.
  if (const XmlNode* owner = doc->Child(kDAV, "owner")) info.owner = SerializeContent(*owner);
  return info;
}

}  // namespace vorn::webdavserver::dav
