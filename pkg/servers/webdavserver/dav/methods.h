// The method implementations of the handler, one file each:
// method_get.cpp (GET, HEAD), method_put.cpp, method_delete.cpp,
// method_mkcol.cpp, method_copymove.cpp (COPY, MOVE), method_propfind.cpp,
// method_proppatch.cpp, method_lock.cpp (LOCK, UNLOCK), and OPTIONS in
// handler.cpp.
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

// The methods the handler implements, for Allow headers.
inline constexpr const char* kAllowedMethods =
    "OPTIONS, GET, HEAD, PUT, DELETE, MKCOL, COPY, MOVE, PROPFIND, PROPPATCH, LOCK, UNLOCK";

}  // namespace vorn::webdavserver::dav
