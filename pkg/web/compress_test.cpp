// gzip and brotli of the framework's answers: what a client accepts, what
// is worth compressing, and the bytes zlib and libbrotlidec read back.
#include "pkg/web/compress.h"

#include <brotli/decode.h>
#include <gtest/gtest.h>
#include <zlib.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <memory>

#include "pkg/web/web.h"
#include "pkg/web/web_testing.h"

namespace vorn::web {
namespace {

// Inflates a whole member in one call; 15 + 16 makes zlib accept the gzip wrapper only.
// Z_STREAM_END also means that the checksum and length in the trailer matched.
std::string Gunzip(std::string_view gz) {
  z_stream z{};
  EXPECT_EQ(inflateInit2(&z, 15 + 16), Z_OK);
  // The output buffer is fixed at 1 MiB, so a test text must not be larger than that.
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

std::string Unbrotli(std::string_view br) {
  std::string out(1 << 20, '\0');
  // Holds the capacity going in and the decoded length coming out.
  size_t n = out.size();
  EXPECT_EQ(BrotliDecoderDecompress(br.size(), reinterpret_cast<const uint8_t*>(br.data()), &n,
                                    reinterpret_cast<uint8_t*>(out.data())),
            BROTLI_DECODER_RESULT_SUCCESS);
  out.resize(n);
  return out;
}

// The body as it was before the coding the answer names.
std::string Decoded(const Response& r) {
  const std::string coding = r.headers.Get("Content-Encoding");
  if (coding == "gzip") return Gunzip(r.body);
  if (coding == "br") return Unbrotli(r.body);
  // A coding other than gzip, br or none fails the test here instead of passing as plain text.
  EXPECT_EQ(coding, "");
  return r.body;
}

TEST(CompressTest, AcceptEncoding) {
  struct Case {
    const char* field;
    bool gzip;
  };
  // "gzipx" checks that the whole name is compared, "*, gzip;q=0" that an explicit refusal beats
  // the wildcard, and the last entry that blanks around separators are ignored.
  const Case cases[] = {
      {"gzip", true},          {"gzip, deflate, br", true}, {"br;q=1.0, gzip;q=0.8", true},
      {"GZIP", true},          {"x-gzip", true},            {"*", true},
      {"", false},             {"br", false},               {"gzip;q=0", false},
      {"gzip;q=0.000", false}, {"*;q=0", false},            {"*, gzip;q=0", false},
      {"identity", false},     {"gzipx", false},            {"deflate ; q=0.5 , gzip ; q=0.1", true},
  };
  for (const auto& c : cases) EXPECT_EQ(AcceptsGzip(c.field), c.gzip) << c.field;
  // br goes first wherever the client takes it, whatever the q-values.
  struct Preferred {
    const char* field;
    Encoding encoding;
  };
  // In "*, br;q=0" the wildcard still covers the unnamed gzip, while in "gzip, *;q=0" it rules out
  // the unnamed br. "brotli" is not the coding's token, so that entry ends at identity.
  const Preferred preferred[] = {
      {"gzip, deflate, br", Encoding::kBrotli},  {"br;q=0.1, gzip;q=1", Encoding::kBrotli},
      {"BR", Encoding::kBrotli},                 {"*", Encoding::kBrotli},
      {"br;q=0, gzip", Encoding::kGzip},         {"gzip, *;q=0", Encoding::kGzip},
      {"*, br;q=0", Encoding::kGzip},            {"br;q=0, *;q=0", Encoding::kIdentity},
      {"", Encoding::kIdentity},                 {"deflate, identity", Encoding::kIdentity},
      {"brotli, gzip;q=0", Encoding::kIdentity}, {"gzip;q=0.5", Encoding::kGzip},
  };
  for (const auto& c : preferred) EXPECT_EQ(PreferredEncoding(c.field), c.encoding) << c.field;
  for (const char* t : {"text/html; charset=utf-8", "text/css", "application/json", "image/svg+xml",
                        "application/javascript", "application/problem+json"})
    EXPECT_TRUE(Compressible(t)) << t;
  // "text" lacks the slash of the "text/" prefix, and an empty type matches nothing.
  for (const char* t : {"image/png", "application/octet-stream", "", "text", "image/x-icon"})
    EXPECT_FALSE(Compressible(t)) << t;
  std::string text(50000, 'a');
  auto gz = Gzip(text);
  ASSERT_TRUE(gz);
  EXPECT_LT(gz->size(), 1000u);
  EXPECT_EQ(Gunzip(*gz), text);
  // The lowest quality, then the two that Encode uses: 4 for an answer made per request and 11 for
  // one that is kept.
  for (int quality : {0, 4, 11}) {
    auto br = Brotli(text, quality);
    ASSERT_TRUE(br) << quality;
    EXPECT_LT(br->size(), 1000u) << quality;
    EXPECT_EQ(Unbrotli(*br), text) << quality;
  }
  // Even empty input makes a stream with bytes in it, so the optional must hold a value that
  // decodes to "".
  auto empty = Brotli("");
  ASSERT_TRUE(empty);
  EXPECT_EQ(Unbrotli(*empty), "");
}

// Text answers of 1 KiB and more go compressed to a client that takes gzip,
// with Vary; small ones, other types, HEAD and clients without gzip get
// the bytes as they are; a kept body is compressed once.
TEST(CompressTest, AppCompressesTextAnswers) {
  App app(AppOptions{});
  // The sizes lie on either side of kMinCompressBytes: 4000 bytes is above 1024 and 4 bytes below.
  // The handlers capture both strings by reference, so these must outlive the requests.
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
  struct Case {
    const char* accept;
    const char* coding;
  };
  const Case cases[] = {
      {"gzip, br", "br"}, {"gzip", "gzip"}, {"br;q=0, gzip", "gzip"}, {"br", "br"}, {"identity", ""},
  };
  for (const auto& k : cases) {
    Response r = Serve(app, "GET", "/big", {{"Accept-Encoding", k.accept}});
    EXPECT_EQ(r.headers.Get("Content-Encoding"), k.coding) << k.accept;
    // Vary is expected for identity as well, because a cache has to know that the answer depends
    // on Accept-Encoding whichever form it stored.
    EXPECT_EQ(r.headers.Get("Vary"), "Accept-Encoding") << k.accept;
    // The length has to be that of the body as sent, after compression.
    EXPECT_EQ(r.headers.Get("Content-Length"), std::to_string(r.body.size())) << k.accept;
    EXPECT_EQ(Decoded(r), big) << k.accept;
    if (*k.coding) {
      EXPECT_LT(r.body.size(), big.size() / 10) << k.accept;
    }
  }
  const std::vector<std::pair<std::string, std::string>> gzip = {{"Accept-Encoding", "gzip"}};
  // Without an Accept-Encoding header the answer stays plain but still carries Vary.
  Response plain = Serve(app, "GET", "/big");
  EXPECT_EQ(plain.headers.Get("Content-Encoding"), "");
  EXPECT_EQ(plain.headers.Get("Vary"), "Accept-Encoding");
  EXPECT_EQ(plain.body, big);
  // Each path is left alone for a different reason: /small for its size, /png for its type
  // although it is 4000 bytes long.
  for (const char* path : {"/small", "/png"}) {
    Response as_is = Serve(app, "GET", path, gzip);
    EXPECT_EQ(as_is.headers.Get("Content-Encoding"), "") << path;
    EXPECT_EQ(as_is.body.size(), std::string(path) == "/small" ? small.size() : big.size()) << path;
  }
  // A strong ETag promises identical bytes, which the compressed form does not have, so the tag
  // turns weak for gzip and br and stays strong for the plain answer.
  EXPECT_EQ(Serve(app, "GET", "/tagged", gzip).headers.Get("ETag"), "W/\"v1\"");
  EXPECT_EQ(Serve(app, "GET", "/tagged").headers.Get("ETag"), "\"v1\"");
  EXPECT_EQ(Serve(app, "GET", "/tagged", {{"Accept-Encoding", "br"}}).headers.Get("ETag"), "W/\"v1\"");
}

// A static file is compressed once per coding, at the best level, and kept
// until the file changes.
TEST(CompressTest, StaticFilesCompressedOnceAndKept) {
  namespace fs = std::filesystem;
  // The process id keeps test processes running at the same time out of each other's directory.
  const std::string dir = std::string(VORN_BINARY_DIR) + "/testtmp/compress-" + std::to_string(::getpid());
  fs::remove_all(dir);
  fs::create_directories(dir);
  // The temporary stream closes at the end of the statement, so the text is in the file before the
  // next request reads it.
  auto write = [&](const std::string& text) { std::ofstream(dir + "/app.css", std::ios::binary) << text; };
  std::string css;
  // Each rule takes at least 24 bytes, so 400 of them come to over 9600, well above the 1024-byte
  // minimum.
  for (int i = 0; i < 400; i++) css += ".rule" + std::to_string(i) + " { color: #" + std::to_string(100 + i) + "; }\n";
  write(css);
  App app(AppOptions{});
  app.Static("/static", dir);
  for (const char* coding : {"br", "gzip"}) {
    Response first = Serve(app, "GET", "/static/app.css", {{"Accept-Encoding", coding}});
    Response again = Serve(app, "GET", "/static/app.css", {{"Accept-Encoding", coding}});
    // An assertion rather than an expectation, as the comparisons below make sense only for the
    // requested coding.
    ASSERT_EQ(first.headers.Get("Content-Encoding"), coding);
    EXPECT_EQ(Decoded(first), css) << coding;
    EXPECT_EQ(again.body, first.body) << coding;
    // The kept form is the best level's, not the per-request one's.
    EXPECT_EQ(first.body, *Encode(std::string(coding) == "br" ? Encoding::kBrotli : Encoding::kGzip, css, true))
        << coding;
  }
  // At the kept levels brotli has to beat gzip on this text.
  EXPECT_LT(Serve(app, "GET", "/static/app.css", {{"Accept-Encoding", "br"}}).body.size(),
            Serve(app, "GET", "/static/app.css", {{"Accept-Encoding", "gzip"}}).body.size());
  // A changed file is compressed again.
  const std::string changed = css + ".added { margin: 0; }\n";
  // The new text is longer, so the file's size changes even if both writes get the same
  // modification time.
  write(changed);
  // Getting the new text back shows that the body kept for the old file is no longer served.
  EXPECT_EQ(Decoded(Serve(app, "GET", "/static/app.css", {{"Accept-Encoding", "br"}})), changed);
  fs::remove_all(dir);
}

}  // namespace
}  // namespace vorn::web
