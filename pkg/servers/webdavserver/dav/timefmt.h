// Dates in the two forms WebDAV properties use, formatted without the C
// library's time functions: gmtime_r and strftime take a process-wide lock
// that a PROPFIND over thousands of members would contend for.
#pragma once

#include <cstdint>
#include <string>

namespace vorn::webdavserver::dav {

// "Tue, 22 Dec 2026 04:05:06 GMT" (getlastmodified, Last-Modified).
void AppendHTTPDate(std::string& out, int64_t unix_seconds);
// "2026-12-22T04:05:06Z" (creationdate).
void AppendRFC3339(std::string& out, int64_t unix_seconds);

}  // namespace vorn::webdavserver::dav
