// gzip of the framework's answers: what a client accepts, what is worth
// compressing, and the bytes zlib reads back.
#include "pkg/web/compress.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <memory>

#include "pkg/web/web.h"
#include "pkg/web/web_testing.h"

namespace vorn::web {
namespace {

std::string Gunzip(std::string_view gz) {
  z_stream z{};
  EXPECT_EQ(inflateInit2(&z, 15 + 16), Z_OK);
  std::string out(1 << 20, '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(gz.data()));
  z.avail_in = static_cast<uInt>(gz.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  EXPECT_EQ(inflate(&z, Z_FINISH), Z_STREAM_END);
  out.resize(z.total_out);
  inflateEnd(&z);
  return out;
}

TEST(CompressTest, AcceptEncoding) {
  struct Case {
    const char* field;
    bool gzip;
  };
  const Case cases[] = {
      {"gzip", true},          {"gzip, deflate, br", true}, {"br;q=1.0, gzip;q=0.8", true},
      {"GZIP", true},          {"x-gzip", true},            {"*", true},
      {"", false},             {"br", false},               {"gzip;q=0", false},
      {"gzip;q=0.000", false}, {"*;q=0", false},            {"*, gzip;q=0", false},
      {"identity", false},     {"gzipx", false},            {"deflate ; q=0.5 , gzip ; q=0.1", true},
  };
  for (const auto& c : cases) EXPECT_EQ(AcceptsGzip(c.field), c.gzip) << c.field;
  for (const char* t : {"text/html; charset=utf-8", "text/css", "application/json", "image/svg+xml",
                        "application/javascript", "application/problem+json"})
    EXPECT_TRUE(Compressible(t)) << t;
  for (const char* t : {"image/png", "application/octet-stream", "", "text", "image/x-icon"})
    EXPECT_FALSE(Compressible(t)) << t;
  std::string text(50000, 'a');
  auto gz = Gzip(text);
  ASSERT_TRUE(gz);
  EXPECT_LT(gz->size(), 1000u);
  EXPECT_EQ(Gunzip(*gz), text);
}

// Text answers of 1 KiB and more go compressed to a client that takes gzip,
// with Vary; small ones, other types, HEAD and clients without gzip get
// the bytes as they are; a kept body is compressed once.
TEST(CompressTest, AppCompressesTextAnswers) {
  App app(AppOptions{});
  const std::string big(4000, 'x'), small = "tiny";
  app.Get("/big", [&](Context& c) { return c.SendString(big); });
  app.Get("/small", [&](Context& c) { return c.SendString(small); });
  app.Get("/png", [&](Context& c) {
    c.Type("image/png");
    return c.SendString(big);
  });
  app.Get("/tagged", [&](Context& c) {
    c.Set("ETag", "\"v1\"");
    return c.SendString(big);
  });
  const std::vector<std::pair<std::string, std::string>> gzip = {{"Accept-Encoding", "gzip, br"}};
  Response r = Serve(app, "GET", "/big", gzip);
  EXPECT_EQ(r.headers.Get("Content-Encoding"), "gzip");
  EXPECT_EQ(r.headers.Get("Vary"), "Accept-Encoding");
  EXPECT_EQ(r.headers.Get("Content-Length"), std::to_string(r.body.size()));
  EXPECT_EQ(Gunzip(r.body), big);
  Response plain = Serve(app, "GET", "/big");
  EXPECT_EQ(plain.headers.Get("Content-Encoding"), "");
  EXPECT_EQ(plain.headers.Get("Vary"), "Accept-Encoding");
  EXPECT_EQ(plain.body, big);
  for (const char* path : {"/small", "/png"}) {
    Response as_is = Serve(app, "GET", path, gzip);
    EXPECT_EQ(as_is.headers.Get("Content-Encoding"), "") << path;
    EXPECT_EQ(as_is.body.size(), std::string(path) == "/small" ? small.size() : big.size()) << path;
  }
  EXPECT_EQ(Serve(app, "GET", "/tagged", gzip).headers.Get("ETag"), "W/\"v1\"");
  EXPECT_EQ(Serve(app, "GET", "/tagged").headers.Get("ETag"), "\"v1\"");
}

}  // namespace
}  // namespace vorn::web
