// The live properties the handler computes (PROPFIND) and protects
// (PROPPATCH answers 403 for them).
#pragma once

#include <string_view>

#include "pkg/servers/webdavserver/dav/xml.h"

namespace vorn::webdavserver::dav {

inline constexpr std::string_view kLiveProps[] = {
    "creationdate", "displayname", "getcontentlength", "getcontenttype", "getetag",
    "getlastmodified", "resourcetype", "supportedlock", "lockdiscovery",
};

// RFC 4331's quota properties: answered when named, never in allprop or
// propname (as that RFC asks), for the served directory's file system.
inline constexpr std::string_view kQuotaProps[] = {"quota-available-bytes", "quota-used-bytes"};

inline bool IsLiveProp(const XmlName& n) {
  if (n.space != kDAV) return false;
  for (auto l : kLiveProps)
    if (n.local == l) return true;
  for (auto l : kQuotaProps)
    if (n.local == l) return true;
  return false;
}

}  // namespace vorn::webdavserver::dav
