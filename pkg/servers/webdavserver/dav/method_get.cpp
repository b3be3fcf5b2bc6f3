// GET and HEAD: a file with validators, conditions and byte ranges, or an
// HTML listing of a collection.
#include <fcntl.h>
#include <sys/random.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include <fmt/core.h>

#include "pkg/common/mime.h"
#include "pkg/servers/webdavserver/dav/methods.h"
#include "pkg/servers/webdavserver/dav/path.h"
#include "pkg/servers/webdavserver/dav/range.h"
#include "pkg/servers/webdavserver/dav/timefmt.h"
#include "pkg/servers/webdavserver/dav/xml.h"

namespace vorn::webdavserver::dav {

namespace {

// Formatted without gmtime_r, whose time-zone lock every request would take.
std::string LastModified(const FileInfo& fi) {
  std::string out;
  // Whole seconds only; the nanoseconds of mtime are dropped.
  AppendHTTPDate(out, fi.mtime.tv_sec);
  return out;
}

// If-Range: the ranges count only while the representation is the one the
// client holds (a strong ETag, or exactly the Last-Modified date).
bool IfRangeHolds(const http::Request& r, const std::string& etag, const FileInfo& fi) {
  std::string v = r.headers.Get("If-Range");
  if (v.empty()) return true;
  // A quoted or W/ value is compared as a whole string; anything else has to parse as a date, and
  // an unparsable one makes the ranges void, so the full file is sent.
  if (v[0] == '"' || v.substr(0, 2) == "W/") return v == etag;
  auto t = http::ParseHTTPDate(v);
  return t && std::chrono::system_clock::to_time_t(*t) == fi.mtime.tv_sec;
}

// Gives 24 hex digits from 12 bytes. If getrandom fails or comes up short, the clock's bytes
// overwrite the start of the array, so multipart answers still get a boundary.
std::string Boundary() {
  unsigned char b[12] = {};
  if (::getrandom(b, sizeof b, 0) != sizeof b) {
    auto t = std::chrono::steady_clock::now().time_since_epoch().count();
    std::memcpy(b, &t, std::min(sizeof t, sizeof b));
  }
  std::string out;
  for (unsigned char x : b) out += fmt::format("{:02x}", x);
  return out;
}

// Builds the page in memory before sending anything, because Content-Length needs its final size
// and a listing error must still be able to choose the status.
Outcome ServeListing(Ctx& c, bool head) {
  std::vector<std::pair<std::string, bool>> entries;
  if (auto st = c.tree.List(c.rel, [&](Tree::Entry& e) {
        entries.emplace_back(std::move(e.name), e.info.is_dir);
      });
      !st)
    return FromError(st.error());
  // Pairs compare by name first, byte by byte, so files and directories are mixed and upper case
  // sorts before lower case in ASCII.
  std::sort(entries.begin(), entries.end());
  std::string self = Href(c.rel, true);
  std::string page = "<!DOCTYPE html>\n<html><head><meta charset=\"utf-8\"><title>Index of ";
  AppendText(page, self);
  page += "</title></head>\n<body><h1>Index of ";
  AppendText(page, self);
  page += "</h1>\n<ul>\n";
  // The root has no parent to link to.
  if (!c.rel.empty()) {
    page += "<li><a href=\"";
    AppendAttr(page, Href(ParentPath(c.rel), true));
    page += "\">../</a></li>\n";
  }
  for (const auto& [name, dir] : entries) {
    page += "<li><a href=\"";
    AppendAttr(page, Href(Join(c.rel, name), dir));
    page += "\">";
    AppendText(page, name);
    if (dir) page += '/';
    page += "</a></li>\n";
  }
  page += "</ul>\n</body></html>\n";
  auto& h = c.w.header();
  h.Set("Content-Type", "text/html; charset=utf-8");
  h.Set("Content-Length", std::to_string(page.size()));
  c.w.WriteHeader(200);
  // HEAD gets the same headers as GET, including the length of the page it does not receive.
  if (!head) {
    if (auto st = c.w.Write(page); !st) return {0, st.error()};
  }
  return Answered();
}

}  // namespace

Outcome ServeGet(Ctx& c, bool head) {
  // O_NONBLOCK keeps the open of a FIFO without a writer from hanging the request; such files are
  // then refused by the is_regular test. Metadata comes from the open descriptor, so ETag, size
  // and bytes belong to one file even if the name is replaced meanwhile.
  auto fd = c.tree.Open(c.rel, O_RDONLY | O_NONBLOCK);
  if (!fd) return FromError(fd.error());
  auto fi = StatFd(fd->get());
  if (!fi) return FromError(fi.error());
  if (fi->is_dir) return ServeListing(c, head);
  if (!fi->is_regular) return Reply(403, "not a regular file");

  std::string etag = ETag(*fi);
  auto& h = c.w.header();
  // Both validators are set before the conditions are evaluated, so that a 304 carries them too.
  h.Set("ETag", etag);
  h.Set("Last-Modified", LastModified(*fi));
  int cond = CheckConditions(c.req, &*fi, true);
  if (cond == 304) {
    c.w.WriteHeader(304);
    return Answered();
  }
  if (cond != 0) return Reply(cond, "precondition failed");
  h.Set("Accept-Ranges", "bytes");

  RangeRequest rr;
  std::string range = c.req.headers.Get("Range");
  // With no Range header, or when If-Range does not hold, rr stays as constructed and the ranges
  // are ignored.
  if (!range.empty() && IfRangeHolds(c.req, etag, *fi)) rr = ParseRange(range, fi->size);
  if (rr.kind == RangeRequest::Kind::kUnsatisfiable) {
    h.Set("Content-Range", fmt::format("bytes */{}", fi->size));
    return Reply(416, "requested range not satisfiable");
  }
  std::string type(ContentTypeFor(BaseName(c.rel), MimeStyle::kFiles));
  // File bytes go through SendFile, which the server hands to sendfile(2).
  if (rr.kind == RangeRequest::Kind::kWhole) {
    h.Set("Content-Type", type);
    h.Set("Content-Length", std::to_string(fi->size));
    c.w.WriteHeader(200);
    if (head) return Answered();
    if (auto st = c.w.SendFile(fd->get(), 0, fi->size); !st) return {0, st.error()};
    return Answered();
  }
  // One range is sent as a plain body without multipart framing. The end position is inclusive,
  // hence the minus one: start 0 and length 500 of 1000 bytes give "bytes 0-499/1000".
  if (rr.ranges.size() == 1) {
    const ByteRange& br = rr.ranges[0];
    h.Set("Content-Type", type);
    h.Set("Content-Range",
          fmt::format("bytes {}-{}/{}", br.start, br.start + br.length - 1, fi->size));
    h.Set("Content-Length", std::to_string(br.length));
    c.w.WriteHeader(206);
    if (head) return Answered();
    if (auto st = c.w.SendFile(fd->get(), br.start, br.length); !st) return {0, st.error()};
    return Answered();
  }
  // Several ranges: multipart/byteranges, its length worked out beforehand.
  std::string boundary = Boundary();
  std::vector<std::string> part_heads;
  // The total has to equal exactly what the loop below writes: each part's head and data, then the
  // tail. With a 24-digit boundary the tail is 32 bytes. Each head starts with the line break that
  // ends the preceding part's data.
  int64_t total = 0;
  for (const ByteRange& br : rr.ranges) {
    std::string ph = fmt::format("\r\n--{}\r\nContent-Type: {}\r\nContent-Range: bytes {}-{}/{}\r\n\r\n",
                                 boundary, type, br.start, br.start + br.length - 1, fi->size);
    total += static_cast<int64_t>(ph.size()) + br.length;
    part_heads.push_back(std::move(ph));
  }
  std::string tail = fmt::format("\r\n--{}--\r\n", boundary);
  total += static_cast<int64_t>(tail.size());
  h.Set("Content-Type", "multipart/byteranges; boundary=" + boundary);
  h.Set("Content-Length", std::to_string(total));
  c.w.WriteHeader(206);
  if (head) return Answered();
  // The 206 is already sent by now, so a failing write can only be returned as an error with
  // status 0.
  for (size_t i = 0; i < rr.ranges.size(); i++) {
    if (auto st = c.w.Write(part_heads[i]); !st) return {0, st.error()};
    if (auto st = c.w.SendFile(fd->get(), rr.ranges[i].start, rr.ranges[i].length); !st)
      return {0, st.error()};
  }
  if (auto st = c.w.Write(tail); !st) return {0, st.error()};
  return Answered();
}

}  // namespace vorn::webdavserver::dav
