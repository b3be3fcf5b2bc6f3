// The XML request bodies of PROPFIND, PROPPATCH and LOCK (RFC 4918
// sections 14.20, 14.19 and 14.11). Every parser fails with EINVAL on a
// body that is not well-formed or has the wrong shape; the handler answers
// 400.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "pkg/common/error.h"
#include "pkg/servers/webdavserver/dav/xml.h"

namespace vorn::webdavserver::dav {

struct PropfindRequest {
  enum class Kind { kAllProp, kPropName, kProp };
  Kind kind = Kind::kAllProp;
  std::vector<XmlName> props;    // kProp: the names asked for
  std::vector<XmlName> include;  // kAllProp: <include> names also wanted
};
// An empty body asks for all properties.
Result<PropfindRequest> ParsePropfind(std::string_view body);

struct PropPatchOp {
  bool remove = false;
  XmlName name;
  std::string value;  // set: the content as a self-contained XML fragment
  std::string lang;   // set: xml:lang of the property element, if any
};
// The operations in document order; at least one.
Result<std::vector<PropPatchOp>> ParsePropPatch(std::string_view body);

struct LockInfo {
  bool exclusive = true;
  std::string owner;  // the <owner> content as an XML fragment, "" if none
};
Result<LockInfo> ParseLockInfo(std::string_view body);

// True when the body holds nothing but white space.
bool IsBlank(std::string_view body);

}  // namespace vorn::webdavserver::dav
