// WebDAV requests: a connection's byte stream, parsed as the server parses
// it, each request served by the protocol handler over a small fresh tree
// (so that LOCK, then PUT with an If header, meet in one input). The header
// parsers (If, Range, Destination, paths) and the XML body parsers also get
// the values directly. Nothing may appear outside the served directory.
#include <filesystem>
#include <fstream>
#include <memory>

#include "fuzz/fuzz.h"
#include "fuzz/http_message.h"
#include "pkg/http/http.h"
#include "pkg/http/http_testing.h"
#include "pkg/servers/webdavserver/dav/handler.h"
#include "pkg/servers/webdavserver/dav/if_header.h"
#include "pkg/servers/webdavserver/dav/path.h"
#include "pkg/servers/webdavserver/dav/range.h"
#include "pkg/servers/webdavserver/dav/requests.h"

namespace {

namespace fs = std::filesystem;
namespace dav = vorn::webdavserver::dav;
using vorn::fuzz::ParsedMessage;

// The seam: a parsed request served as the WebDAV server serves it.
void Serve(dav::Handler& handler, const ParsedMessage& m) {
  vorn::http::Request r;
  r.method = m.method;
  r.target = m.target;
  r.proto = m.version == 10 ? "HTTP/1.0" : "HTTP/1.1";
  r.remote_addr = "127.0.0.1:1";
  for (const auto& [k, v] : m.headers) r.headers.Add(k, v);
  r.host = r.headers.Get("Host");
  std::string_view t = m.target;
  r.raw_path = std::string(t.substr(0, t.find('?')));
  if (r.raw_path.empty() || r.raw_path[0] != '/') return;  // the server answers 400
  auto path = vorn::http::PathUnescape(r.raw_path);
  if (!path) return;
  r.path = *path;
  r.content_length = static_cast<int64_t>(m.body.size());
  vorn::http::testing::StringBody body(m.body);
  r.body = &body;
  vorn::http::testing::MemoryWriter w;
  handler.ServeHTTP(r, w);
}

void ParseParts(const ParsedMessage& m) {
  std::string host;
  for (const auto& [k, v] : m.headers) {
    if (k == "Host") host = v;
    if (k == "If") (void)dav::ParseIfHeader(v);
    if (k == "Range") (void)dav::ParseRange(v, 1000);
    if (k == "Destination") (void)dav::DestinationPath(v, host, false);
  }
  std::string_view t = m.target;
  (void)dav::ResourcePath(t.substr(0, t.find('?')));
  (void)dav::ParsePropfind(m.body);
  (void)dav::ParsePropPatch(m.body);
  (void)dav::ParseLockInfo(m.body);
}

std::string MakeTree() {
  vorn::fuzz::ClearScratchDir();
  vorn::fuzz::WriteScratchFile("root/dir/a.txt", "0123456789abcdefghij");
  vorn::fuzz::WriteScratchFile("root/b.txt", "hello");
  fs::create_directories(vorn::fuzz::ScratchDir() + "/root/empty");
  return vorn::fuzz::ScratchDir() + "/root";
}

}  // namespace

VORN_FUZZ_TARGET(data, size) {
  std::string_view input = vorn::fuzz::Text(data, size);
  auto stream = vorn::fuzz::ParseStream(vorn::http::wire::Parser::Kind::kRequest, input, {});
  if (stream.messages.empty()) return 0;
  std::string root = MakeTree();
  dav::Options o;
  o.root = root;
  o.logger = [](const vorn::http::Request&, const vorn::Error*) {};
  auto handler = std::make_unique<dav::Handler>(std::move(o));
  for (const auto& m : stream.messages) {
    ParseParts(m);
    Serve(*handler, m);
  }
  handler.reset();
  for (const auto& e : fs::directory_iterator(vorn::fuzz::ScratchDir()))
    if (e.path().filename() != "root") vorn::fuzz::Fail("a request wrote outside the served directory: " + e.path().string());
  return 0;
}
