// The method implementations of the handler, one file each:
// method_get.cpp (GET, HEAD), method_put.cpp, method_delete.cpp,
// method_mkcol.cpp, method_copymove.cpp (COPY, MOVE), method_propfind.cpp,
// method_proppatch.cpp, method_lock.cpp (LOCK, UNLOCK). OPTIONS is the
// request handler's (webdavserver/handler.cpp).
#pragma once

#include "pkg/servers/webdavserver/dav/context.h"

namespace vorn::webdavserver::dav {

Outcome ServeGet(Ctx& c, bool head);
Outcome ServePut(Ctx& c);
Outcome ServeDelete(Ctx& c);
Outcome ServeMkcol(Ctx& c);
Outcome ServeCopyMove(Ctx& c, bool move);
Outcome ServePropfind(Ctx& c);
Outcome ServeProppatch(Ctx& c);
Outcome ServeLock(Ctx& c);
Outcome ServeUnlock(Ctx& c);

// The methods this handler implements, for the Allow header of its 405
// answer to POST, TRACE, CONNECT and PATCH.
inline constexpr const char* kAllowedMethods =
    "OPTIONS, GET, HEAD, PUT, DELETE, MKCOL, COPY, MOVE, PROPFIND, PROPPATCH, LOCK, UNLOCK";

}  // namespace vorn::webdavserver::dav
