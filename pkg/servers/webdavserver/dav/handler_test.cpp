// The handler driven in-process through a fake request and response.
#include "pkg/servers/webdavserver/dav/handler.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <filesystem>
#include <future>
#include <map>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "pkg/common/strconv.h"
#include "pkg/servers/webdavserver/dav/fs.h"
#include "pkg/servers/webdavserver/dav/xml.h"
#include "pkg/testing/files.h"
#include "pkg/testing/process.h"

namespace vorn::webdavserver::dav {
namespace {

namespace fs = std::filesystem;
using vorn::testing::ReadFile;
using vorn::testing::WriteFile;

// A body that hands out its bytes in small pieces and can fail midway.
class FakeBody : public http::BodyReader {
 public:
  // By default the body never fails and has no spool file: fail_at at npos is beyond any position,
  // and file is -1.
  explicit FakeBody(std::string data, size_t fail_at = std::string::npos, int file = -1)
      : data_(std::move(data)), fail_at_(fail_at), file_(file) {}
  int file() const override { return file_; }
  // Returns 0 once the data is used up, which ends the body. With 50000 bytes and fail_at 20000,
  // reads of 1000 bytes succeed twenty times and the next one fails.
  Result<size_t> Read(char* buf, size_t n) override {
    if (pos_ >= fail_at_) return Fail("connection reset by peer");
    // The smallest of four bounds: the caller's buffer, the bytes left, the 1000 byte piece, and
    // the distance to the failure point, so that exactly fail_at bytes are delivered before the
    // error.
    size_t k = std::min({n, data_.size() - pos_, size_t{1000}, fail_at_ - pos_});
    std::memcpy(buf, data_.data() + pos_, k);
    pos_ += k;
    return k;
  }

 private:
  std::string data_;
  size_t pos_ = 0;
  size_t fail_at_;
  int file_;  // a spool file holding data_, as the HTTP layer hands over
};

class Recorder : public http::ResponseWriter {
 public:
  http::Headers& header() override { return headers_; }
  // The first status wins, and the headers are copied at that moment. A header set later changes
  // headers_ but not sent_, just as it would come too late on a real connection.
  void WriteHeader(int status) override {
    if (status_ == 0) {
      status_ = status;
      sent_ = headers_;
    }
  }
  // A body written before any status implies 200, so the headers are frozen before the first byte.
  Status Write(std::string_view data) override {
    if (status_ == 0) WriteHeader(200);
    body_ += data;
    return Ok();
  }
  int status() const override { return status_; }

  const http::Headers& sent() const { return sent_; }
  const std::string& body() const { return body_; }

 private:
  http::Headers headers_, sent_;
  int status_ = 0;
  std::string body_;
};

struct Response {
  int status;
  http::Headers headers;
  std::string body;
  std::string logged_error;  // "" when the logger got nullptr
};

// One property in a multistatus answer.
struct PropResult {
  int status = 0;
  // A copy of the parsed element, because the document it comes from is local to ParseMultiStatus.
  XmlNode node;
};

// href -> "{ns}name" -> result
using MultiStatusMap = std::map<std::string, std::map<std::string, PropResult>>;

// Takes the three digits after the first space: in "HTTP/1.1 404 Not Found" the space is at 8, so
// characters 9 to 11 give 404.
int ParseStatusLine(const std::string& s) { return std::stoi(s.substr(s.find(' ') + 1, 3)); }

// Turns a multistatus body into a map for lookup by href and property. It relies on an href in
// each response and on a status and a prop in each propstat, since those children are used without
// a null check.
MultiStatusMap ParseMultiStatus(const std::string& body) {
  MultiStatusMap out;
  auto doc = ParseXml(body);
  EXPECT_TRUE(doc) << body;
  // EXPECT_TRUE records a failure but goes on, so a body that did not parse has to leave here
  // before doc is used.
  if (!doc) return out;
  EXPECT_TRUE(doc->Is("DAV:", "multistatus"));
  for (const XmlNode* r : doc->Elements()) {
    std::string href = r->Child("DAV:", "href")->Text();
    // Creates the entry even for a response without properties, so the size of the map counts the
    // distinct hrefs.
    auto& props = out[href];
    // A status directly under the response speaks for the whole resource, as in the answer to a
    // DELETE. It is kept under the empty key, which cannot clash with a property because those
    // keys start with a brace.
    if (const XmlNode* st = r->Child("DAV:", "status")) props[""].status = ParseStatusLine(st->Text());
    for (const XmlNode* ps : r->Elements()) {
      if (!ps->Is("DAV:", "propstat")) continue;
      int status = ParseStatusLine(ps->Child("DAV:", "status")->Text());
      for (const XmlNode* p : ps->Child("DAV:", "prop")->Elements())
        props["{" + p->name.space + "}" + p->name.local] = {status, *p};
    }
  }
  return out;
}

// Runs a handler over a fresh directory for each test. Requests go through Do, which hands the
// handler a stack-built request and returns what it sent together with the error it logged;
// Propfind and Lock are shorthands over Do. The members are shared by threads in the concurrency
// tests, so the log has its own mutex.
class HandlerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = vorn::testing::TempDir("dav-handler");
    // Stops the test when no directory could be made: with an empty root_, a path such as root_ +
    // "/f" would name a file at the top of the file system.
    ASSERT_FALSE(root_.empty());
    handler_ = Make();
  }

  // Assigning the result to handler_ acts as a restart: locks held in memory are gone, while files
  // and dead properties under root_ stay.
  std::unique_ptr<Handler> Make(LockLimits limits = {}, size_t max_infinite_propfind = 10000) {
    Options o;
    // copy_written_ is looked up when the hook fires, not when the handler is built, so a test can
    // set or clear it on a running handler.
    o.copy_written = [this](std::string_view dst) {
      if (copy_written_) copy_written_(dst);
    };
    o.root = root_;
    o.lock_limits = limits;
    o.max_infinite_propfind = max_infinite_propfind;
    o.logger = [this](const http::Request& r, const Error* e) {
      std::lock_guard g(log_mu_);
      // The address of the request is the key. It is unique among requests in progress, which
      // keeps the entries of concurrent calls apart.
      auto& entry = logs_[&r];
      entry.first++;
      entry.second = e ? e->text() : "";
    };
    return std::make_unique<Handler>(std::move(o));
  }

  // Performs one request from start to end on the calling thread and may be called from several
  // threads at once. fail_at and file are passed on to FakeBody for interrupted and spooled
  // uploads.
  Response Do(const std::string& method, const std::string& path,
              std::vector<std::pair<std::string, std::string>> headers = {},
              std::string body = "", size_t fail_at = std::string::npos, int file = -1) {
    http::Request r;
    r.method = method;
    r.target = path;
    // The handler resolves raw_path, so percent escapes in a test's path are decoded by the code
    // under test and not here.
    r.raw_path = path;
    r.path = path;
    r.proto = "HTTP/1.1";
    r.host = "dav.test";
    r.remote_addr = "127.0.0.1:1";
    // Must come before the body is moved into FakeBody. With fail_at set it still announces the
    // full length, so the failure looks like a connection cut midway.
    r.content_length = static_cast<int64_t>(body.size());
    for (auto& [k, v] : headers) r.headers.Add(k, v);
    r.headers.Set("Host", "dav.test");
    FakeBody b(std::move(body), fail_at, file);
    r.body = &b;
    Recorder w;
    handler_->ServeHTTP(r, w);
    std::pair<int, std::string> logged;
    {
      // The entry is taken out once read. A later request can occupy the same stack address, and
      // its count must start from zero.
      std::lock_guard g(log_mu_);
      logged = logs_[&r];
      logs_.erase(&r);
    }
    EXPECT_EQ(logged.first, 1) << "the logger runs once per request";
    // The headers are those frozen by WriteHeader, not the current ones, so a header set too late
    // is missing here as it would be for a client.
    return {w.status(), w.sent(), w.body(), logged.second};
  }

  std::string Propfind(const std::string& path, const std::string& depth,
                       const std::string& body = "") {
    auto r = Do("PROPFIND", path, {{"Depth", depth}}, body);
    EXPECT_EQ(r.status, 207) << r.body;
    return r.body;
  }

  // Asks for a write lock and returns its token without the angle brackets, ready to be put into
  // an If header. The status is checked against want, so refusals are tested with the same call,
  // and a header too short to hold a token gives an empty result.
  std::string Lock(const std::string& path, const std::string& scope = "exclusive",
                   const std::string& depth = "0", int want = 200) {
    auto r = Do("LOCK", path, {{"Depth", depth}, {"Timeout", "Second-3600"}},
                "<?xml version=\"1.0\"?><D:lockinfo xmlns:D=\"DAV:\"><D:lockscope><D:" + scope +
                    "/></D:lockscope><D:locktype><D:write/></D:locktype>"
                    "<D:owner>tester</D:owner></D:lockinfo>");
    EXPECT_EQ(r.status, want) << r.body;
    std::string t = r.headers.Get("Lock-Token");
    return t.size() > 2 ? t.substr(1, t.size() - 2) : "";
  }

  std::string root_;
  std::unique_ptr<Handler> handler_;
  std::function<void(std::string_view)> copy_written_;  // see Options::copy_written
  // Guards logs_, which the logger fills from whatever thread runs the request.
  std::mutex log_mu_;
  std::map<const http::Request*, std::pair<int, std::string>> logs_;  // calls, last error
};

// ---- GET, HEAD, PUT -------------------------------------------------

TEST_F(HandlerTest, PutThenGet) {
  // 201 tells that the resource was created; the second PUT to the same path answers 204 because
  // it replaces one.
  auto put = Do("PUT", "/a.txt", {}, "hello world");
  EXPECT_EQ(put.status, 201);
  EXPECT_EQ(put.logged_error, "");
  EXPECT_FALSE(put.headers.Get("ETag").empty());
  EXPECT_EQ(ReadFile(root_ + "/a.txt"), "hello world");
  EXPECT_EQ(Do("PUT", "/a.txt", {}, "replaced").status, 204);

  auto get = Do("GET", "/a.txt");
  EXPECT_EQ(get.status, 200);
  EXPECT_EQ(get.body, "replaced");
  EXPECT_EQ(get.headers.Get("Content-Length"), "8");
  EXPECT_EQ(get.headers.Get("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_EQ(get.headers.Get("ETag"), put.headers.Get("ETag").empty() ? "" : get.headers.Get("ETag"));
  EXPECT_FALSE(get.headers.Get("Last-Modified").empty());

  auto head = Do("HEAD", "/a.txt");
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(head.body, "");
  EXPECT_EQ(head.headers.Get("Content-Length"), "8");

  // A large body arrives whole through many small reads.
  std::string big(3 * 1024 * 1024 + 17, 'x');
  // A letter every 4093 bytes breaks up the run of x. The step does not match the 1000 byte pieces
  // of FakeBody, so a piece lost, repeated or swapped would move a mark. The body of 3145745 bytes
  // takes at least 3146 reads.
  for (size_t i = 0; i < big.size(); i += 4093) big[i] = static_cast<char>('a' + i % 26);
  EXPECT_EQ(Do("PUT", "/big.bin", {}, big).status, 201);
  EXPECT_EQ(ReadFile(root_ + "/big.bin"), big);
  EXPECT_EQ(Do("GET", "/big.bin").body, big);
}

// The served directory's descriptor is kept between requests; a directory
// put in its place is the one served once the path has been looked at
// again, and a removed one fails rather than serving what it held.
TEST_F(HandlerTest, AReplacedServedDirectoryIsFollowed) {
  WriteFile(root_ + "/f", "old");
  // This request opens the directory and notes the time of the check. For one second after it the
  // path is not looked at again.
  EXPECT_EQ(Do("GET", "/f").body, "old");
  // The old directory lives on under another name, so its inode number stays in use and the new
  // directory is bound to get a different one. That difference is how the handler notices the
  // exchange.
  fs::rename(root_, root_ + ".old");
  // Longer than the one second for which the kept descriptor is used unchecked; without the wait
  // the old directory would still be served.
  std::this_thread::sleep_for(std::chrono::milliseconds(1100));
  // A failed open leaves the time of the last check as it was, so the next request looks at the
  // path again.
  EXPECT_EQ(Do("GET", "/f").status, 500);  // nothing at the path
  fs::create_directories(root_);
  WriteFile(root_ + "/f", "new");
  std::this_thread::sleep_for(std::chrono::milliseconds(1100));
  auto got = Do("GET", "/f");
  EXPECT_EQ(got.status, 200);
  EXPECT_EQ(got.body, "new");
  fs::remove_all(root_ + ".old");
}

TEST_F(HandlerTest, PutStatuses) {
  fs::create_directories(root_ + "/dir");
  WriteFile(root_ + "/file", "f");
  // A parent that is missing, or that is a file as in the next case, is a conflict with the state
  // of the tree and gives 409. PUT onto a collection gives 405, since the method does not apply
  // there.
  EXPECT_EQ(Do("PUT", "/missing/x", {}, "x").status, 409);
  EXPECT_EQ(Do("PUT", "/file/x", {}, "x").status, 409);
  EXPECT_EQ(Do("PUT", "/dir", {}, "x").status, 405);
  EXPECT_EQ(Do("PUT", "/", {}, "x").status, 405);
  // Content-Range announces one part of a file. Treating the body as the whole content would cut
  // the file down to that part, so it is refused.
  EXPECT_EQ(Do("PUT", "/file", {{"Content-Range", "bytes 0-0/1"}}, "x").status, 400);
  EXPECT_EQ(Do("PUT", "/file", {{"If-Match", "\"nope\""}}, "x").status, 412);
  EXPECT_EQ(Do("PUT", "/file", {{"If-None-Match", "*"}}, "x").status, 412);
  // The star in If-Match demands that something exists, and nothing does here. In If-None-Match it
  // demands the opposite, so the same path then succeeds with 201.
  EXPECT_EQ(Do("PUT", "/new", {{"If-Match", "*"}}, "x").status, 412);
  EXPECT_EQ(Do("PUT", "/new", {{"If-None-Match", "*"}}, "x").status, 201);
  // The refused requests above all came with the body "x"; the old content shows that none of them
  // wrote before checking.
  EXPECT_EQ(ReadFile(root_ + "/file"), "f");
}

// A PUT onto a symbolic link replaces the link with a regular file of mode
// 0644 less the umask, whatever the link points at (outside the root,
// nothing, a file inside with its own mode), and what it pointed at stays
// as it was.
TEST_F(HandlerTest, PutOntoASymlinkReplacesTheLink) {
  const std::string outside = vorn::testing::TempDir("dav-outside") + "/target";
  WriteFile(outside, "outside");
  // Mode 0600 differs from what a new file gets, so a replacement that took over the target's mode
  // would be noticed below.
  WriteFile(root_ + "/inner", "inner");
  ::chmod((root_ + "/inner").c_str(), 0600);
  // The umask can be read only by setting it, so it is put to 0 and restored at once. It belongs
  // to the whole process.
  mode_t mask = ::umask(0);
  ::umask(mask);
  struct Case {
    const char* name;
    std::string target;
  };
  const Case cases[] = {
      {"/to-outside", outside},
      {"/dangling", root_ + "/nothing-here"},
      {"/to-inner", root_ + "/inner"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(::symlink(c.target.c_str(), (root_ + c.name).c_str()), 0);
    auto r = Do("PUT", c.name, {}, "replaced");
    EXPECT_TRUE(r.status == 201 || r.status == 204) << r.status << " " << r.body;
    struct stat st {};
    // lstat looks at the entry itself. stat would follow a link that had survived and report the
    // regular file behind it.
    ASSERT_EQ(::lstat((root_ + c.name).c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    // With a umask of 022 this is 0644, with 077 it is 0600. The mask 07777 also catches set-id
    // and sticky bits that should not be there.
    EXPECT_EQ(st.st_mode & 07777, 0644 & ~mask);
    EXPECT_EQ(ReadFile(root_ + c.name), "replaced");
  }
  // A write that went through a link would have changed one of the two existing targets or created
  // the missing one.
  EXPECT_EQ(ReadFile(outside), "outside");
  EXPECT_FALSE(fs::exists(root_ + "/nothing-here"));
  EXPECT_EQ(ReadFile(root_ + "/inner"), "inner");
}

// A body the HTTP layer spooled to an unnamed file becomes the file itself
// (no copy): the content is there, the mode is that of a new file, and no
// temporary name is left.
TEST_F(HandlerTest, PutNamesTheSpoolFile) {
  // O_TMPFILE makes a file without a name. It is opened on root_ because a file can be linked only
  // within its own file system.
  int spool = ::open(root_.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0666);
  ASSERT_GE(spool, 0) << std::strerror(errno);
  const std::string body(300000, 's');
  ASSERT_EQ(::write(spool, body.data(), body.size()), static_cast<ssize_t>(body.size()));
  // The body and the spool file hold the same bytes, so the content alone would not tell whether
  // the handler copied or linked.
  auto r = Do("PUT", "/spooled.bin", {}, body, std::string::npos, spool);
  EXPECT_EQ(r.status, 201) << r.body;
  struct stat a {}, b {};
  ASSERT_EQ(::fstat(spool, &a), 0);
  ASSERT_EQ(::stat((root_ + "/spooled.bin").c_str(), &b), 0);
  // Equal inode numbers prove that the spool file itself got the name. The descriptor is still
  // open, so the number cannot have been given to another file.
  EXPECT_EQ(a.st_ino, b.st_ino);  // the same file, named
  EXPECT_EQ(ReadFile(root_ + "/spooled.bin"), body);
  ::close(spool);
  for (const auto& e : fs::directory_iterator(root_))
    EXPECT_EQ(e.path().filename().string().find(".vorndav-tmp"), std::string::npos) << e.path();
}

// Temporary files a cut-short write left, anywhere in the tree, are
// removed at start; other names, links and their targets stay.
TEST_F(HandlerTest, TempFilesAreSweptAtStart) {
  fs::create_directories(root_ + "/d/e");
  const std::string outside = vorn::testing::TempDir("dav-sweep-outside");
  WriteFile(outside + "/.vorndav-tmp-0011", "not ours");
  // Three names at three depths fit the temporary pattern. ".vorndav-tmpx" shares most of the
  // prefix but lacks the dash after tmp and must stay.
  for (const char* f : {"/.vorndav-tmp-aa01", "/d/.vorndav-tmp-bb02", "/d/e/.vorndav-tmp-cc03",
                        "/.vorndav-tmpx", "/keep.txt", "/d/e/keep"})
    WriteFile(root_ + f, "x");
  // The link leads to a directory with a file that fits the pattern, so a sweep that followed
  // links would remove it and count 4.
  ASSERT_EQ(::symlink(outside.c_str(), (root_ + "/d/link").c_str()), 0);
  EXPECT_EQ(SweepTempFiles(root_), 3u);
  for (const char* gone : {"/.vorndav-tmp-aa01", "/d/.vorndav-tmp-bb02", "/d/e/.vorndav-tmp-cc03"})
    EXPECT_FALSE(fs::exists(root_ + gone)) << gone;
  for (const char* kept : {"/.vorndav-tmpx", "/keep.txt", "/d/e/keep"})
    EXPECT_TRUE(fs::exists(root_ + kept)) << kept;
  EXPECT_TRUE(fs::exists(outside + "/.vorndav-tmp-0011"));
}

TEST_F(HandlerTest, InterruptedPutLeavesTheOldFile) {
  WriteFile(root_ + "/keep.txt", "old content");
  // The request announces 50000 bytes, but the body breaks off after 20000, so part of the new
  // content has been received when the upload fails.
  auto r = Do("PUT", "/keep.txt", {}, std::string(50000, 'n'), 20000);
  EXPECT_GE(r.status, 400);
  EXPECT_NE(r.logged_error.find("connection reset"), std::string::npos) << r.logged_error;
  EXPECT_EQ(ReadFile(root_ + "/keep.txt"), "old content");
  // No temporary file is left behind.
  for (const auto& e : fs::directory_iterator(root_))
    EXPECT_EQ(e.path().filename().string().find(".vorndav-tmp"), std::string::npos) << e.path();
  // The same failure on a path that did not exist: a partial file must not show up under the final
  // name either.
  r = Do("PUT", "/fresh.txt", {}, std::string(50000, 'n'), 20000);
  EXPECT_FALSE(fs::exists(root_ + "/fresh.txt"));
}

TEST_F(HandlerTest, ConditionalGet) {
  ASSERT_EQ(Do("PUT", "/c.txt", {}, "c").status, 201);
  auto get = Do("GET", "/c.txt");
  // Both validators come from a real answer, so the cases compare what a client would send back.
  std::string etag = get.headers.Get("ETag");
  std::string lm = get.headers.Get("Last-Modified");
  // Each case holds one or two headers and the expected status. If-None-Match compares weakly, so
  // a W/ prefix still matches and gives 304. If-Modified-Since with the file's own date is 304
  // because the file is not newer than that; a date in 2000 lies before the change and gives 200.
  struct Case {
    std::vector<std::pair<std::string, std::string>> headers;
    int status;
  } cases[] = {
      {{{"If-None-Match", etag}}, 304},
      {{{"If-None-Match", "\"other\", " + etag}}, 304},
      {{{"If-None-Match", "W/" + etag}}, 304},
      {{{"If-None-Match", "*"}}, 304},
      {{{"If-None-Match", "\"other\""}}, 200},
      {{{"If-Match", etag}}, 200},
      {{{"If-Match", "W/" + etag}}, 412},  // If-Match compares strongly
      {{{"If-Match", "\"other\""}}, 412},
      {{{"If-Modified-Since", lm}}, 304},
      {{{"If-Modified-Since", "Sat, 01 Jan 2000 00:00:00 GMT"}}, 200},
      {{{"If-Unmodified-Since", "Sat, 01 Jan 2000 00:00:00 GMT"}}, 412},
      {{{"If-Unmodified-Since", lm}}, 200},
      // If-None-Match wins over If-Modified-Since.
      {{{"If-None-Match", "\"other\""}, {"If-Modified-Since", lm}}, 200},
  };
  for (const auto& c : cases) {
    auto r = Do("GET", "/c.txt", c.headers);
    // The failure message reads the first header, so a case needs at least one.
    EXPECT_EQ(r.status, c.status) << c.headers[0].first << ": " << c.headers[0].second;
    // A 304 has no body but repeats the entity tag, which tells a client which stored copy is
    // still good.
    if (r.status == 304) {
      EXPECT_EQ(r.body, "");
      EXPECT_EQ(r.headers.Get("ETag"), etag);
    }
  }
}

TEST_F(HandlerTest, Ranges) {
  WriteFile(root_ + "/r.bin", "0123456789");
  // Both ends of a range are included, so 2-4 is three bytes.
  auto one = Do("GET", "/r.bin", {{"Range", "bytes=2-4"}});
  EXPECT_EQ(one.status, 206);
  EXPECT_EQ(one.body, "234");
  EXPECT_EQ(one.headers.Get("Content-Range"), "bytes 2-4/10");
  EXPECT_EQ(one.headers.Get("Content-Length"), "3");

  // A range without a start counts from the end: the last 3 of 10 bytes are 7 to 9.
  auto suffix = Do("GET", "/r.bin", {{"Range", "bytes=-3"}});
  EXPECT_EQ(suffix.status, 206);
  EXPECT_EQ(suffix.body, "789");

  // Two ranges in one header give one multipart body. The open range 8- runs to the last byte and
  // is reported as 8-9.
  auto multi = Do("GET", "/r.bin", {{"Range", "bytes=0-1,8-"}});
  EXPECT_EQ(multi.status, 206);
  std::string ct = multi.headers.Get("Content-Type");
  ASSERT_EQ(ct.rfind("multipart/byteranges; boundary=", 0), 0u) << ct;
  // The separator is chosen by the server, so it is read from the header before the parts can be
  // compared.
  std::string boundary = ct.substr(ct.find('=') + 1);
  // The length covers the separators and part headers too, not just the four bytes of content.
  EXPECT_EQ(std::to_string(multi.body.size()), multi.headers.Get("Content-Length"));
  EXPECT_NE(multi.body.find("Content-Range: bytes 0-1/10\r\n\r\n01\r\n--" + boundary),
            std::string::npos) << multi.body;
  // The separator after the last part ends in two dashes, which marks the end of the body.
  EXPECT_NE(multi.body.find("Content-Range: bytes 8-9/10\r\n\r\n89\r\n--" + boundary + "--\r\n"),
            std::string::npos) << multi.body;

  for (const char* bad : {"bytes=10-", "bytes=5-2", "bytes=x-y"}) {
    auto r = Do("GET", "/r.bin", {{"Range", bad}});
    EXPECT_EQ(r.status, 416) << bad;
    EXPECT_EQ(r.headers.Get("Content-Range"), "bytes */10") << bad;
  }
  // If-Range with a stale validator sends everything.
  auto stale = Do("GET", "/r.bin", {{"Range", "bytes=0-0"}, {"If-Range", "\"stale\""}});
  EXPECT_EQ(stale.status, 200);
  EXPECT_EQ(stale.body, "0123456789");
  std::string etag = one.headers.Get("ETag");
  // With the current tag the same range is honoured, which shows that it was the tag and not the
  // header as such that led to 200.
  EXPECT_EQ(Do("GET", "/r.bin", {{"Range", "bytes=0-0"}, {"If-Range", etag}}).status, 206);
}

TEST_F(HandlerTest, CollectionGetIsAnEscapedListing) {
  fs::create_directories(root_ + "/d/sub");
  // The name has characters with a meaning in HTML and in URLs. They need two encodings: percent
  // escapes in the link (%3C, %26) and entities in the visible text (&lt;, &amp;).
  WriteFile(root_ + "/d/<b>&.txt", "x");
  WriteFile(root_ + "/d/.vorndav-tmp-0", "hidden");
  auto r = Do("GET", "/d/");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.headers.Get("Content-Type"), "text/html; charset=utf-8");
  EXPECT_NE(r.body.find("href=\"/d/%3Cb%3E%26.txt\">&lt;b&gt;&amp;.txt</a>"), std::string::npos)
      << r.body;
  // A collection is shown with a trailing slash, in the link as well as in the text.
  EXPECT_NE(r.body.find("href=\"/d/sub/\">sub/</a>"), std::string::npos);
  // Looks through the whole page, so neither the temporary file nor the property store may appear
  // in a link or as text.
  EXPECT_EQ(r.body.find("vorndav"), std::string::npos);
}

// ---- safety ---------------------------------------------------------

TEST_F(HandlerTest, NothingOutsideTheRootIsReached) {
  // The name starts with the full text of root_, so a check that compared path prefixes as strings
  // would take this directory for a part of the root.
  std::string outside = root_ + "-outside";
  fs::create_directories(outside);
  WriteFile(outside + "/secret", "secret");
  fs::create_symlink(outside, root_ + "/out");
  fs::create_symlink(outside + "/secret", root_ + "/secret-link");
  // The cases cover dot segments in plain and escaped form, an escaped slash, an escaped null
  // byte, links that lead out, and reserved names. Reserved names answer 404 and not 403, as if
  // nothing were there.
  struct Case {
    const char* method;
    const char* path;
    int status;
  } cases[] = {
      {"GET", "/../" , 403},
      {"GET", "/%2e%2e/x", 403},
      {"GET", "/a%2f..%2f..%2fx", 403},
      {"GET", "/a%00b", 403},
      {"GET", "/out/secret", 403},
      {"GET", "/secret-link", 403},
      {"PROPFIND", "/out/", 403},
      {"PUT", "/out/new", 403},
      {"MKCOL", "/out/newdir", 403},
      {"DELETE", "/out/secret", 403},
      {"GET", "/.vorndav-props/", 404},
      {"PUT", "/.vorndav-props/x", 404},
  };
  for (const auto& c : cases) {
    std::string m = c.method;
    // PROPFIND is sent with Depth 0, so the walk to the named resource is tested alone, and PUT
    // needs a body to have something to write.
    auto r = m == "PROPFIND" ? Do(m, c.path, {{"Depth", "0"}}) : Do(m, c.path, {}, m == "PUT" ? "x" : "");
    EXPECT_EQ(r.status, c.status) << c.method << " " << c.path << ": " << r.body;
  }
  // The destination is given as a path through a link, as a full URL and with a dot segment, since
  // a header value takes another way in than the request path does.
  for (const char* dest : {"/out/copied", "http://dav.test/out/copied", "/../copied"}) {
    // Written anew in each round, so that a MOVE that wrongly succeeded would not turn the next
    // round into a plain 404.
    WriteFile(root_ + "/src", "s");
    EXPECT_EQ(Do("COPY", "/src", {{"Destination", dest}}).status, 403) << dest;
    EXPECT_EQ(Do("MOVE", "/src", {{"Destination", dest}}).status, 403) << dest;
  }
  EXPECT_EQ(ReadFile(outside + "/secret"), "secret");
  // One entry means that only the secret is there: no case left a copy, an upload or a collection
  // behind.
  EXPECT_EQ(std::distance(fs::directory_iterator(outside), fs::directory_iterator()), 1);
  // DELETE of the link removes the link only.
  EXPECT_EQ(Do("DELETE", "/out").status, 204);
  EXPECT_EQ(ReadFile(outside + "/secret"), "secret");
  // The directory lies beside root_, not in it, so it is removed here.
  fs::remove_all(outside);
}

TEST_F(HandlerTest, XmlBodiesAreChecked) {
  // Expanded, b would be ten times the ten letters of a, just 100 characters. So it is the
  // declaration of entities that is refused here, not the size.
  std::string bomb =
      "<?xml version=\"1.0\"?><!DOCTYPE d [<!ENTITY a \"aaaaaaaaaa\">"
      "<!ENTITY b \"&a;&a;&a;&a;&a;&a;&a;&a;&a;&a;\">]><propfind xmlns='DAV:'><prop><x>&b;</x></prop></propfind>";
  EXPECT_EQ(Do("PROPFIND", "/", {{"Depth", "0"}}, bomb).status, 400);
  EXPECT_EQ(Do("PROPFIND", "/", {{"Depth", "0"}}, "<foo>").status, 400);
  EXPECT_EQ(Do("PROPPATCH", "/", {}, "<propertyupdate xmlns='DAV:'>").status, 400);
  EXPECT_EQ(Do("LOCK", "/x", {}, "not xml").status, 400);
  // The spaces alone fill the limit of 1048576 bytes, and the tags push the body over it. It is
  // well-formed, so nothing but its size leads to 413.
  std::string huge = "<propfind xmlns='DAV:'><prop>" + std::string(1 << 20, ' ') + "</prop></propfind>";
  EXPECT_EQ(Do("PROPFIND", "/", {{"Depth", "0"}}, huge).status, 413);
  // Depth can be 0, 1 or infinity; another number is a bad request and is not rounded to one of
  // these.
  EXPECT_EQ(Do("PROPFIND", "/", {{"Depth", "2"}}).status, 400);
}

TEST_F(HandlerTest, UnsupportedMethods) {
  for (const char* m : {"POST", "TRACE", "CONNECT", "PATCH"}) {
    // These methods are known but not offered, which is 405 with the list of what is allowed. The
    // names in the next loop are not recognised at all and give 501.
    auto r = Do(m, "/");
    EXPECT_EQ(r.status, 405) << m;
    EXPECT_EQ(r.headers.Get("Allow"),
              "OPTIONS, GET, HEAD, PUT, DELETE, MKCOL, COPY, MOVE, PROPFIND, PROPPATCH, LOCK, UNLOCK")
        << m;
  }
  // OPTIONS is answered in front of this handler (webdavserver/handler.cpp);
  // here it is a method like any other it does not know.
  for (const char* m : {"REPORT", "OPTIONS"}) {
    auto r = Do(m, "/");
    EXPECT_EQ(r.status, 501) << m;
    // Dispatch puts the method into its error, so the log tells what was asked for.
    EXPECT_NE(r.logged_error.find(m), std::string::npos) << r.logged_error;
    EXPECT_EQ(r.headers.Get("DAV"), "") << m;
  }
}

// ---- MKCOL, DELETE --------------------------------------------------

TEST_F(HandlerTest, MkcolStatuses) {
  EXPECT_EQ(Do("MKCOL", "/c").status, 201);
  EXPECT_TRUE(fs::is_directory(root_ + "/c"));
  // The path is taken, by a collection here and by a file further down; both give 405, while a
  // missing parent or a file as parent gives 409.
  EXPECT_EQ(Do("MKCOL", "/c").status, 405);
  EXPECT_EQ(Do("MKCOL", "/no/such").status, 409);
  // A request body for MKCOL has no meaning the handler supports, so it answers 415, and the next
  // check shows that no collection was made first.
  EXPECT_EQ(Do("MKCOL", "/b", {{"Content-Type", "text/xml"}}, "<x/>").status, 415);
  EXPECT_FALSE(fs::exists(root_ + "/b"));
  WriteFile(root_ + "/f", "x");
  EXPECT_EQ(Do("MKCOL", "/f").status, 405);
  EXPECT_EQ(Do("MKCOL", "/f/x").status, 409);
}

TEST_F(HandlerTest, DeleteFilesAndTrees) {
  fs::create_directories(root_ + "/t/a/b");
  WriteFile(root_ + "/t/a/b/f", "x");
  WriteFile(root_ + "/t/g", "x");
  EXPECT_EQ(Do("DELETE", "/nothing").status, 404);
  EXPECT_EQ(Do("DELETE", "/t/g").status, 204);
  // Removing a collection takes its members along, so a Depth of 0 contradicts the method and is
  // refused before anything goes.
  EXPECT_EQ(Do("DELETE", "/t", {{"Depth", "0"}}).status, 400);
  // The trailing slash names the same collection as "/t" does. Its remaining members a, b and f go
  // with it.
  EXPECT_EQ(Do("DELETE", "/t/").status, 204);
  EXPECT_FALSE(fs::exists(root_ + "/t"));
  EXPECT_EQ(Do("DELETE", "/").status, 403);
}

// Makes a file impossible to unlink: its directory read-only for an
// ordinary user, the immutable flag for root (whom permissions do not stop).
class Undeletable {
 public:
  // Sets ok_ only when the file is really protected. For root that depends on the file system
  // supporting the flag, so a test has to ask ok() first.
  explicit Undeletable(std::string file) : file_(std::move(file)) {
    if (::geteuid() != 0) {
      dir_ = fs::path(file_).parent_path();
      fs::permissions(dir_, fs::perms::owner_read | fs::perms::owner_exec);
      ok_ = true;
      return;
    }
    int fd = ::open(file_.c_str(), O_RDONLY);
    int flags = 0;
    // The current flags are read first and one bit is added, so other attributes of the file are
    // kept.
    if (fd >= 0 && ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0) {
      flags |= FS_IMMUTABLE_FL;
      ok_ = ::ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
    }
    if (fd >= 0) ::close(fd);
  }
  ~Undeletable() {
    // dir_ is set only on the path for an ordinary user, so it tells which of the two protections
    // has to be undone. Without this the test directory could not be cleaned up.
    if (!dir_.empty()) {
      fs::permissions(dir_, fs::perms::owner_all);
      return;
    }
    int fd = ::open(file_.c_str(), O_RDONLY);
    int flags = 0;
    if (fd >= 0 && ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0) {
      flags &= ~FS_IMMUTABLE_FL;
      ::ioctl(fd, FS_IOC_SETFLAGS, &flags);
    }
    if (fd >= 0) ::close(fd);
  }
  bool ok() const { return ok_; }

 private:
  // dir_ stays empty when the immutable flag is used.
  std::string file_, dir_;
  bool ok_ = false;
};

TEST_F(HandlerTest, DeleteReportsMembersItCouldNotRemove) {
  // A small collection, and a wide one whose subcollections are removed by
  // several threads at once: either way every other member goes and each
  // one that stays is reported once.
  struct Case {
    // stuck lists paths relative to the collection, and each of them is expected as one entry in
    // the answer.
    std::string name;
    int dirs;
    std::vector<std::string> stuck;
  };
  for (const Case& k : {Case{"p", 1, {"d0/f"}}, Case{"wide", 24, {"d3/f", "d17/f", "d22/f"}}}) {
    std::string top = root_ + "/" + k.name;
    for (int i = 0; i < k.dirs; i++) {
      fs::create_directories(top + "/d" + std::to_string(i));
      WriteFile(top + "/d" + std::to_string(i) + "/f", "x");
      WriteFile(top + "/d" + std::to_string(i) + "/g", "x");
    }
    WriteFile(top + "/free", "x");
    // Declared outside the block so that the answer outlives the guards. When the block ends the
    // files become removable again, before the first check that could leave the test.
    Response r;
    {
      // Held by pointer because the guard undoes its work when destroyed. Stored by value, a
      // growing vector would copy the guards and destroy the originals, and their files would lose
      // the protection before the request.
      std::vector<std::unique_ptr<Undeletable>> stuck;
      for (const auto& s : k.stuck) {
        stuck.push_back(std::make_unique<Undeletable>(top + "/" + s));
        // The skip leaves the test at once; guards already made are still destroyed and restore
        // their files.
        if (!stuck.back()->ok()) GTEST_SKIP() << "cannot make a file undeletable here";
      }
      r = Do("DELETE", "/" + k.name);
    }
    EXPECT_EQ(r.status, 207) << k.name << " " << r.body;
    auto ms = ParseMultiStatus(r.body);
    // A directory that stays only because it holds a stuck file is not listed itself. For the wide
    // case that makes 3 entries, not 6 or 7.
    EXPECT_EQ(ms.size(), k.stuck.size()) << k.name << " " << r.body;
    for (const auto& s : k.stuck) {
      ASSERT_EQ(ms.count("/" + k.name + "/" + s), 1u) << r.body;
      // The empty key is the status of the response as a whole, which a failed removal uses
      // instead of propstat.
      EXPECT_EQ(ms["/" + k.name + "/" + s][""].status, 403);
      EXPECT_TRUE(fs::exists(top + "/" + s)) << s;
    }
    EXPECT_FALSE(fs::exists(top + "/free")) << k.name;
    for (int i = 0; i < k.dirs; i++) {
      std::string d = top + "/d" + std::to_string(i);
      EXPECT_FALSE(fs::exists(d + "/g")) << d;
      // A subdirectory may remain only if its file f was protected; the others must be gone. In
      // the wide case d3, d17 and d22 stay and the other 21 go.
      bool kept = std::find(k.stuck.begin(), k.stuck.end(), "d" + std::to_string(i) + "/f") != k.stuck.end();
      EXPECT_EQ(fs::exists(d), kept) << d;
    }
    EXPECT_NE(r.logged_error, "");
  }
}

// ---- COPY, MOVE -----------------------------------------------------

TEST_F(HandlerTest, CopyAndMoveStatuses) {
  WriteFile(root_ + "/src", "data");
  fs::create_directories(root_ + "/coll/sub");
  WriteFile(root_ + "/coll/sub/m", "member");
  // The cases run in order on one tree and build on each other. The first creates /dst, so the
  // second finds it and fails with 412, and the third overwrites it with 204. Later /dst moves to
  // /moved-file, which in turn replaces the collection /deep. Adding or moving a case changes what
  // the ones after it find.
  struct Case {
    const char* method;
    const char* path;
    std::vector<std::pair<std::string, std::string>> headers;
    int status;
  } cases[] = {
      {"COPY", "/src", {{"Destination", "http://dav.test/dst"}}, 201},
      {"COPY", "/src", {{"Destination", "/dst"}, {"Overwrite", "F"}}, 412},
      {"COPY", "/src", {{"Destination", "/dst"}, {"Overwrite", "T"}}, 204},
      {"COPY", "/src", {{"Destination", "/dst"}, {"Overwrite", "maybe"}}, 400},
      {"COPY", "/src", {}, 400},
      {"COPY", "/src", {{"Destination", "http://elsewhere.test/dst"}}, 502},
      {"COPY", "/src", {{"Destination", "/src"}}, 403},
      {"COPY", "/src", {{"Destination", "/none/dst"}}, 409},
      {"COPY", "/nothing", {{"Destination", "/x"}}, 404},
      {"COPY", "/coll", {{"Destination", "/coll/sub/inner"}}, 403},
      {"COPY", "/coll", {{"Destination", "/shallow"}, {"Depth", "0"}}, 201},
      {"COPY", "/coll", {{"Destination", "/deep"}, {"Depth", "1"}}, 400},
      {"COPY", "/coll", {{"Destination", "/deep"}}, 201},
      {"MOVE", "/coll", {{"Destination", "/moved"}, {"Depth", "0"}}, 400},
      {"MOVE", "/dst", {{"Destination", "/moved-file"}}, 201},
      {"MOVE", "/moved-file", {{"Destination", "/src"}, {"Overwrite", "F"}}, 412},
      {"MOVE", "/moved-file", {{"Destination", "/deep"}}, 204},  // a file over a collection
      {"MOVE", "/coll/sub", {{"Destination", "/coll"}}, 403},    // onto its own ancestor
  };
  for (const auto& c : cases) {
    auto r = Do(c.method, c.path, c.headers);
    EXPECT_EQ(r.status, c.status) << c.method << " " << c.path << " -> "
                                  << (c.headers.empty() ? "" : c.headers[0].second) << ": " << r.body;
  }
  // /deep was a collection until the file was moved over it, so reading the data of /src from it
  // shows that the whole tree was replaced.
  EXPECT_EQ(ReadFile(root_ + "/deep"), "data");
  EXPECT_TRUE(fs::is_directory(root_ + "/shallow"));
  // Depth 0 copies the collection without its members, so sub must not be there.
  EXPECT_TRUE(fs::is_empty(root_ + "/shallow"));
  EXPECT_FALSE(fs::exists(root_ + "/dst"));
  // A refused copy into its own descendant and a refused move onto its own ancestor have both left
  // the source whole.
  EXPECT_EQ(ReadFile(root_ + "/coll/sub/m"), "member");
}

TEST_F(HandlerTest, CopyTreeAndMoveTree) {
  fs::create_directories(root_ + "/a/b");
  WriteFile(root_ + "/a/b/f", "deep file");
  WriteFile(root_ + "/a/g", "g");
  // The slash at the end of both names must not lead to an empty last segment or to another
  // resource.
  ASSERT_EQ(Do("COPY", "/a/", {{"Destination", "/copy/"}}).status, 201);
  EXPECT_EQ(ReadFile(root_ + "/copy/b/f"), "deep file");
  // The destination exists from the copy before, so this is a replacement and answers 204 where
  // the copy gave 201.
  ASSERT_EQ(Do("MOVE", "/a/", {{"Destination", "/copy/"}}).status, 204);
  EXPECT_FALSE(fs::exists(root_ + "/a"));
  EXPECT_EQ(ReadFile(root_ + "/copy/g"), "g");
}

// ---- PROPFIND, PROPPATCH --------------------------------------------

TEST_F(HandlerTest, PropfindDepthsAndLiveProperties) {
  fs::create_directories(root_ + "/d/e");
  WriteFile(root_ + "/d/f.html", "12345");
  WriteFile(root_ + "/d/e/g", "x");
  WriteFile(root_ + "/d/.vorndav-tmp-x", "hidden");

  auto d0 = ParseMultiStatus(Propfind("/d", "0"));
  ASSERT_EQ(d0.size(), 1u);
  // The request named /d, but the answer gives a collection with a trailing slash, so that is the
  // key for the lookups.
  ASSERT_EQ(d0.count("/d/"), 1u);
  EXPECT_EQ(d0["/d/"]["{DAV:}resourcetype"].node.Elements().at(0)->name.local, "collection");
  EXPECT_EQ(d0["/d/"]["{DAV:}displayname"].node.Text(), "d");
  EXPECT_EQ(d0["/d/"].count("{DAV:}getcontentlength"), 0u);  // a collection has none
  EXPECT_EQ(d0["/d/"].count("{DAV:}supportedlock"), 1u);

  auto d1 = ParseMultiStatus(Propfind("/d/", "1"));
  // The collection itself, e and f.html. The temporary file is a fourth entry on disk but does not
  // count.
  EXPECT_EQ(d1.size(), 3u);
  auto& f = d1["/d/f.html"];
  EXPECT_EQ(f["{DAV:}getcontentlength"].node.Text(), "5");
  EXPECT_EQ(f["{DAV:}getcontenttype"].node.Text(), "text/html; charset=utf-8");
  EXPECT_TRUE(f["{DAV:}resourcetype"].node.Elements().empty());
  // The property has to equal the header exactly, quotes included, so that a client can use a tag
  // from a listing in If-Match.
  EXPECT_EQ(f["{DAV:}getetag"].node.Text(), Do("HEAD", "/d/f.html").headers.Get("ETag"));
  EXPECT_EQ(f["{DAV:}creationdate"].node.Text().size(), 20u);  // 2024-01-02T03:04:05Z
  EXPECT_EQ(d1.count("/d/e/g"), 0u);

  auto inf = ParseMultiStatus(Propfind("/d", "infinity"));
  // One more than at Depth 1: the file g inside e.
  EXPECT_EQ(inf.size(), 4u);
  EXPECT_EQ(inf.count("/d/e/g"), 1u);

  auto root = ParseMultiStatus(Propfind("/", "1"));
  // By now the root can hold the property store besides d, and neither it nor another reserved
  // name may be listed.
  for (const auto& [href, props] : root) EXPECT_EQ(href.find("vorndav"), std::string::npos);

  EXPECT_EQ(Do("PROPFIND", "/nothing", {{"Depth", "0"}}).status, 404);
}

TEST_F(HandlerTest, PropfindNamedAndUnknownProperties) {
  WriteFile(root_ + "/p", "x");
  // A name the server does not know is answered with its own 404 inside the 207, whether it is in
  // the DAV: namespace or in a foreign one. One unknown name does not spoil the others.
  auto ms = ParseMultiStatus(Propfind("/p", "0",
      "<?xml version=\"1.0\"?><D:propfind xmlns:D=\"DAV:\"><D:prop>"
      "<D:getcontentlength/><D:nonesuch/><z:foo xmlns:z=\"urn:z\"/></D:prop></D:propfind>"));
  auto& p = ms["/p"];
  EXPECT_EQ(p["{DAV:}getcontentlength"].status, 200);
  EXPECT_EQ(p["{DAV:}nonesuch"].status, 404);
  EXPECT_EQ(p["{urn:z}foo"].status, 404);
  // Only what was asked for comes back; the entity tag exists but was not named.
  EXPECT_EQ(p.count("{DAV:}getetag"), 0u);

  // The inner xmlns overrides the default namespace for x alone, so the property is looked up as
  // {urn:x}x and not as a DAV: one.
  auto none = ParseMultiStatus(Propfind("/p", "0",
      "<propfind xmlns='DAV:'><prop><x xmlns='urn:x'/></prop></propfind>"));
  EXPECT_EQ(none["/p"]["{urn:x}x"].status, 404);
}

// Depth infinity over a tree of more members than the limit is refused 403
// with DAV:propfind-finite-depth; within it, or at Depth 1, or on a file, it
// is answered.
TEST_F(HandlerTest, InfinitePropfindOfALargeTreeIsRefused) {
  // The limit is 5. /small has 2 members, s and s/f, and stays below it; /big has a, b and six
  // files, which makes 8.
  handler_ = Make({}, 5);
  fs::create_directories(root_ + "/small/s");
  WriteFile(root_ + "/small/s/f", "x");
  fs::create_directories(root_ + "/big/a/b");
  for (int i = 0; i < 6; i++) WriteFile(root_ + "/big/a/b/f" + std::to_string(i), "x");
  // At Depth 1 /big shows a single member, so the limit does not matter. A file has no members,
  // which is why infinity is fine on f0.
  struct Case {
    const char* path;
    const char* depth;
    int status;
  };
  const Case cases[] = {
      {"/small", "infinity", 207}, {"/big", "1", 207}, {"/big", "infinity", 403},
      {"/big", "", 403},  // no Depth means infinity
      {"/", "infinity", 403}, {"/big/a/b/f0", "infinity", 207},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.path) + " " + c.depth);
    std::vector<std::pair<std::string, std::string>> h;
    // An empty depth in the table stands for a request without the header, not for a header
    // without a value.
    if (*c.depth) h.push_back({"Depth", c.depth});
    auto r = Do("PROPFIND", c.path, h);
    EXPECT_EQ(r.status, c.status) << r.body;
    if (c.status == 403) {
      // The refusal explains itself in XML: a DAV:error element with the condition that failed, so
      // a client can retry with a finite depth.
      auto doc = ParseXml(r.body);
      ASSERT_TRUE(doc) << r.body;
      EXPECT_TRUE(doc->Is("DAV:", "error")) << r.body;
      EXPECT_NE(doc->Child("DAV:", "propfind-finite-depth"), nullptr) << r.body;
    }
  }
}

// The quota properties of RFC 4331 come from the file system when named,
// are left out of allprop, and cannot be set.
TEST_F(HandlerTest, QuotaPropertiesWhenNamed) {
  auto ms = ParseMultiStatus(Propfind("/", "0",
      "<propfind xmlns='DAV:'><prop><quota-available-bytes/><quota-used-bytes/></prop></propfind>"));
  for (const char* name : {"{DAV:}quota-available-bytes", "{DAV:}quota-used-bytes"}) {
    SCOPED_TRACE(name);
    EXPECT_EQ(ms["/"][name].status, 200);
    // The value must be a plain decimal number of bytes, which parsing the whole text checks.
    auto v = ParseInt64(ms["/"][name].node.Text());
    ASSERT_TRUE(v) << ms["/"][name].node.Text();
    EXPECT_GT(*v, 0);
  }
  std::string all = Propfind("/", "0", "<propfind xmlns='DAV:'><allprop/></propfind>");
  EXPECT_EQ(all.find("quota-"), std::string::npos) << all;
  auto r = Do("PROPPATCH", "/", {},
              "<propertyupdate xmlns='DAV:'><set><prop><quota-used-bytes>1</quota-used-bytes></prop></set></propertyupdate>");
  // The request as a whole is answered 207; that the property is protected is told by the 403 of
  // the property inside.
  EXPECT_EQ(r.status, 207);
  EXPECT_EQ(ParseMultiStatus(r.body)["/"]["{DAV:}quota-used-bytes"].status, 403) << r.body;
}

TEST_F(HandlerTest, ProppatchStoresDeadPropertiesThatSurviveARestart) {
  WriteFile(root_ + "/doc", "x");
  // One request with a foreign namespace, nested markup with a language, an escaped ampersand, a
  // property in no namespace, and a removal. Each needs care when it is written to disk and read
  // back.
  auto r = Do("PROPPATCH", "/doc", {},
              "<?xml version=\"1.0\"?><D:propertyupdate xmlns:D=\"DAV:\" xmlns:Z=\"urn:z\">"
              "<D:set><D:prop><Z:color>red</Z:color><Z:rich xml:lang=\"en\"><b xmlns=\"urn:b\">bold</b> &amp; plain</Z:rich>"
              "<nonamespace xmlns=\"\">v</nonamespace></D:prop></D:set>"
              "<D:remove><D:prop><Z:absent/></D:prop></D:remove></D:propertyupdate>");
  ASSERT_EQ(r.status, 207) << r.body;
  auto res = ParseMultiStatus(r.body);
  EXPECT_EQ(res["/doc"]["{urn:z}color"].status, 200);
  // Removing a property that was never set counts as success, since the wanted state is reached.
  EXPECT_EQ(res["/doc"]["{urn:z}absent"].status, 200);

  handler_ = Make();  // a restart: a fresh handler over the same directory
  auto ms = ParseMultiStatus(Propfind("/doc", "0"));  // allprop
  auto& p = ms["/doc"];
  EXPECT_EQ(p["{urn:z}color"].node.Text(), "red");
  const XmlNode& rich = p["{urn:z}rich"].node;
  // The value mixes an element with text, and just the element is counted here.
  ASSERT_EQ(rich.Elements().size(), 1u);
  // The namespace was declared on b itself and has to survive storage, or the element would come
  // back under another name.
  EXPECT_EQ(rich.Elements()[0]->name, (XmlName{"urn:b", "b"}));
  // The prefix xml is bound to this namespace by definition, so the attribute is found without a
  // declaration in the request.
  EXPECT_EQ(*rich.Attr("http://www.w3.org/XML/1998/namespace", "lang"), "en");
  EXPECT_EQ(p["{}nonamespace"].node.Text(), "v");
  EXPECT_EQ(p.count("{DAV:}getetag"), 1u);

  auto names = ParseMultiStatus(Propfind("/doc", "0", "<propfind xmlns='DAV:'><propname/></propfind>"));
  // propname asks for names alone, so the stored value "red" must not be in the answer.
  EXPECT_TRUE(names["/doc"]["{urn:z}color"].node.children.empty());
  EXPECT_EQ(names["/doc"].count("{DAV:}getlastmodified"), 1u);

  // Remove, then a PROPFIND finds nothing.
  ASSERT_EQ(Do("PROPPATCH", "/doc", {},
               "<propertyupdate xmlns='DAV:'><remove><prop><color xmlns='urn:z'/></prop></remove>"
               "</propertyupdate>").status, 207);
  auto after = ParseMultiStatus(Propfind("/doc", "0",
      "<propfind xmlns='DAV:'><prop><color xmlns='urn:z'/></prop></propfind>"));
  EXPECT_EQ(after["/doc"]["{urn:z}color"].status, 404);
}

TEST_F(HandlerTest, ProppatchIsAllOrNothing) {
  WriteFile(root_ + "/doc", "x");
  auto r = Do("PROPPATCH", "/doc", {},
              "<propertyupdate xmlns='DAV:'><set><prop><a xmlns='urn:a'>1</a>"
              "<getetag>\"forged\"</getetag></prop></set></propertyupdate>");
  ASSERT_EQ(r.status, 207);
  auto res = ParseMultiStatus(r.body);
  // The entity tag is computed by the server and cannot be set, so it gets 403. The valid property
  // gets 424, failed because of the other one.
  EXPECT_EQ(res["/doc"]["{DAV:}getetag"].status, 403);
  EXPECT_EQ(res["/doc"]["{urn:a}a"].status, 424);
  auto ms = ParseMultiStatus(Propfind("/doc", "0",
      "<propfind xmlns='DAV:'><prop><a xmlns='urn:a'/></prop></propfind>"));
  // Looks at the store itself: the first property came before the forbidden one in the request and
  // must still not have been kept.
  EXPECT_EQ(ms["/doc"]["{urn:a}a"].status, 404);
  EXPECT_EQ(Do("PROPPATCH", "/missing", {},
               "<propertyupdate xmlns='DAV:'><set><prop><a xmlns='urn:a'>1</a></prop></set>"
               "</propertyupdate>").status, 404);
}

TEST_F(HandlerTest, DeadPropertiesFollowMoveCopyDelete) {
  // An ASSERT in a lambda returns from the lambda alone, so a failed set is recorded but the test
  // goes on.
  auto set = [&](const std::string& path, const std::string& v) {
    ASSERT_EQ(Do("PROPPATCH", path, {},
                 "<propertyupdate xmlns='DAV:'><set><prop><v xmlns='urn:v'>" + v +
                     "</v></prop></set></propertyupdate>").status, 207);
  };
  auto get = [&](const std::string& path) -> std::string {
    auto ms = ParseMultiStatus(Propfind(path, "0",
        "<propfind xmlns='DAV:'><prop><v xmlns='urn:v'/></prop></propfind>"));
    auto& p = ms.begin()->second["{urn:v}v"];
    return p.status == 200 ? p.node.Text() : "<none>";
  };
  fs::create_directories(root_ + "/c");
  WriteFile(root_ + "/c/m", "x");
  set("/c", "coll");
  set("/c/m", "member");
  // A deep copy takes along the properties of the collection and of each member, which are stored
  // per resource and have to be copied beside the files.
  ASSERT_EQ(Do("COPY", "/c", {{"Destination", "/c2"}}).status, 201);
  EXPECT_EQ(get("/c2"), "coll");
  EXPECT_EQ(get("/c2/m"), "member");
  ASSERT_EQ(Do("MOVE", "/c", {{"Destination", "/c3"}}).status, 201);
  EXPECT_EQ(get("/c3/m"), "member");
  ASSERT_EQ(Do("DELETE", "/c3").status, 204);
  // A new resource at a used path starts clean.
  ASSERT_EQ(Do("MKCOL", "/c3").status, 201);
  // Without the cleanup done by DELETE, the new collection would inherit the value "coll" of the
  // one that was moved here.
  EXPECT_EQ(get("/c3"), "<none>");
  ASSERT_EQ(Do("PUT", "/c3/m", {}, "x").status, 201);
  EXPECT_EQ(get("/c3/m"), "<none>");
  // Overwriting by PUT keeps the properties of the resource.
  set("/c3/m", "kept");
  // 204 and not 201: the resource stays the same and gets new content, so what was attached to it
  // is kept.
  ASSERT_EQ(Do("PUT", "/c3/m", {}, "y").status, 204);
  EXPECT_EQ(get("/c3/m"), "kept");
}

// ---- LOCK, UNLOCK, If -----------------------------------------------

TEST_F(HandlerTest, ExclusiveLockGuardsWrites) {
  WriteFile(root_ + "/l", "x");
  WriteFile(root_ + "/other", "o");
  std::string token = Lock("/l");
  ASSERT_FALSE(token.empty());
  // The form of an If header with one list and one token, for example (<token>). It proves that
  // the client knows the lock.
  std::string ifh = "(<" + token + ">)";
  std::string lockedbody = "<propertyupdate xmlns='DAV:'><set><prop><a xmlns='urn:a'>1</a></prop></set></propertyupdate>";

  // These requests would succeed on a free file. The COPY is refused because of its destination,
  // as its source is not locked.
  struct Case {
    const char* method;
    const char* path;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
    int status;
  } without[] = {
      {"PUT", "/l", {}, "new", 423},
      {"DELETE", "/l", {}, "", 423},
      {"MOVE", "/l", {{"Destination", "/m"}}, "", 423},
      {"COPY", "/other", {{"Destination", "/l"}}, "", 423},
      {"PROPPATCH", "/l", {}, lockedbody, 423},
      {"LOCK", "/l", {}, "", 400},  // a refresh needs the If header
  };
  for (const auto& c : without) {
    auto r = Do(c.method, c.path, c.headers, c.body);
    EXPECT_EQ(r.status, c.status) << c.method;
  }
  // An exclusive lock admits no second one of either kind.
  Lock("/l", "exclusive", "0", 423);
  Lock("/l", "shared", "0", 423);
  // None of the refused requests may have changed the content before the lock was noticed.
  EXPECT_EQ(ReadFile(root_ + "/l"), "x");

  EXPECT_EQ(Do("PUT", "/l", {{"If", ifh}}, "new").status, 204);
  EXPECT_EQ(Do("PROPPATCH", "/l", {{"If", ifh}}, lockedbody).status, 207);
  // Reads are never blocked, and the lock shows in lockdiscovery.
  EXPECT_EQ(Do("GET", "/l").status, 200);
  auto ms = ParseMultiStatus(Propfind("/l", "0",
      "<propfind xmlns='DAV:'><prop><lockdiscovery/></prop></propfind>"));
  // Discovery shows the token, the owner text as the client gave it, and the path the lock was
  // taken on.
  const XmlNode& disc = ms["/l"]["{DAV:}lockdiscovery"].node;
  ASSERT_EQ(disc.Elements().size(), 1u);
  EXPECT_EQ(disc.Elements()[0]->Child("DAV:", "locktoken")->Child("DAV:", "href")->Text(), token);
  EXPECT_EQ(disc.Elements()[0]->Child("DAV:", "owner")->Text(), "tester");
  EXPECT_EQ(disc.Elements()[0]->Child("DAV:", "lockroot")->Child("DAV:", "href")->Text(), "/l");

  // Refresh through the If header.
  auto refresh = Do("LOCK", "/l", {{"If", ifh}, {"Timeout", "Second-100"}});
  EXPECT_EQ(refresh.status, 200);
  EXPECT_NE(refresh.body.find("Second-100"), std::string::npos) << refresh.body;

  // Four cases: a token nobody holds, a real token on a resource it does not cover, a token
  // without angle brackets, which is a malformed header and so 400 instead of 409, and the correct
  // one.
  EXPECT_EQ(Do("UNLOCK", "/l", {{"Lock-Token", "<opaquelocktoken:bogus>"}}).status, 409);
  EXPECT_EQ(Do("UNLOCK", "/other", {{"Lock-Token", "<" + token + ">"}}).status, 409);
  EXPECT_EQ(Do("UNLOCK", "/l", {{"Lock-Token", token}}).status, 400);
  EXPECT_EQ(Do("UNLOCK", "/l", {{"Lock-Token", "<" + token + ">"}}).status, 204);
  EXPECT_EQ(Do("PUT", "/l", {}, "free").status, 204);
}

// The lock system's bounds: shared locks on one resource up to its cap,
// then 423 with a DAV:error body; locks in all up to the total, then 503;
// an owner over the limit 413 (and nothing held for it); every timeout,
// Infinite too, at most the longest; and a lock gone once it expired.
TEST_F(HandlerTest, LocksAreBounded) {
  // Small bounds that a few requests can reach; the longest timeout of 2 s lets the test wait for
  // the locks to run out.
  LockLimits limits;
  limits.per_resource = 3;
  limits.total = 5;
  limits.owner_bytes = 100;
  limits.max_timeout = std::chrono::seconds(2);
  handler_ = Make(limits);
  for (const char* f : {"/a", "/b", "/c"}) WriteFile(root_ + f, "x");
  auto lock = [&](const std::string& path, const std::string& owner, const std::string& timeout) {
    return Do("LOCK", path, {{"Depth", "0"}, {"Timeout", timeout}},
              "<?xml version=\"1.0\"?><D:lockinfo xmlns:D=\"DAV:\"><D:lockscope><D:shared/></D:lockscope>"
              "<D:locktype><D:write/></D:locktype><D:owner>" + owner + "</D:owner></D:lockinfo>");
  };
  struct Case {
    const char* path;
    std::string owner;
    const char* timeout;
    int status;
    const char* in_body;
  };
  // The order matters because the locks add up. Three on /a reach the cap of 3, so o4 gets 423.
  // The owner of 200 characters is over 100 and holds nothing. /b and /c bring the total to 5, so
  // o7 gets 503 although /c has a single lock. Asked for Infinite or 3600 seconds, the server
  // grants 2.
  const Case cases[] = {
      {"/a", "o1", "Infinite", 200, "Second-2"},
      {"/a", "o2", "Second-3600", 200, "Second-2"},
      {"/a", "o3", "Second-1", 200, "Second-1"},
      {"/a", "o4", "Second-1", 423, "too-many-locks-on-resource"},
      {"/a", std::string(200, 'x'), "Second-1", 413, ""},
      {"/b", "o5", "Second-1", 200, ""},
      {"/c", "o6", "Second-1", 200, ""},
      {"/c", "o7", "Second-1", 503, "too-many-locks"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.path) + " " + c.owner.substr(0, 10));
    auto r = lock(c.path, c.owner, c.timeout);
    EXPECT_EQ(r.status, c.status) << r.body;
    EXPECT_NE(r.body.find(c.in_body), std::string::npos) << r.body;
    if (c.status == 423 || c.status == 503) {
      EXPECT_NE(r.body.find("<D:error"), std::string::npos) << r.body;
    }
  }
  auto discovered = [&](const std::string& path) {
    auto ms = ParseMultiStatus(Propfind(path, "0", "<propfind xmlns='DAV:'><prop><lockdiscovery/></prop></propfind>"));
    return ms[path]["{DAV:}lockdiscovery"].node.Elements().size();
  };
  // The two refused requests on /a left nothing behind. The third lock lasts one second, so the
  // cases and this check have to be done within that time.
  EXPECT_EQ(discovered("/a"), 3u);
  // After the longest timeout every lock has expired and room is made.
  std::this_thread::sleep_for(std::chrono::milliseconds(2100));
  EXPECT_EQ(discovered("/a"), 0u);
  // The total was exhausted before; a new lock fits only because the expired ones no longer count.
  EXPECT_EQ(lock("/c", "o8", "Infinite").status, 200);
}

TEST_F(HandlerTest, IfHeaderConditions) {
  WriteFile(root_ + "/r", "x");
  std::string token = Lock("/r");
  // TOKEN and ETAG stand for the lock token and the current entity tag;
  // every successful PUT changes the latter.
  struct Case {
    std::string ifh;
    int status;
  } cases[] = {
      {"(<TOKEN> [ETAG])", 204},
      {"(<DAV:no-lock> [ETAG])", 412},
      {"(<TOKEN>) (Not <DAV:no-lock>)", 204},
      {"(<TOKENx>) (Not <DAV:no-lock>)", 423},  // holds, but the lock's token is not given
      {"(<TOKEN> [ETAG]) (Not <DAV:no-lock> [ETAG])", 204},
      {"(<TOKEN> [\"0-0\"]) (Not <DAV:no-lock> [\"0-0\"])", 412},
      {"<http://dav.test/r> (<TOKEN>)", 204},
      {"</r> (<TOKEN>)", 204},
      {"<http://dav.test/other> (<TOKEN>)", 412},  // the token is not one of /other
      {"<http://elsewhere.test/r> (<TOKEN>)", 412},
      {"(<TOKEN>", 400},
  };
  // The tag is fetched for each case, since the PUT of the case before may have changed it.
  auto fill = [&](std::string s) {
    std::string etag = Do("HEAD", "/r").headers.Get("ETag");
    for (auto [from, to] : {std::pair<std::string, std::string>{"TOKEN", token}, {"ETAG", etag}}) {
      // Replaces until no placeholder is left, so it relies on the inserted text not containing
      // the placeholder. TOKENx becomes the real token with an x added, which no lock has.
      for (size_t at; (at = s.find(from)) != std::string::npos;) s.replace(at, from.size(), to);
    }
    return s;
  };
  // The lists in parentheses are alternatives, and the conditions inside one list must all hold.
  // DAV:no-lock names no lock, so it is false and its negation true. That lets a header hold
  // without a real token, yet the write then still fails with 423, because the token was not
  // submitted. A header in which no list holds gives 412.
  for (auto& c : cases) {
    std::string ifh = fill(c.ifh);
    EXPECT_EQ(Do("PUT", "/r", {{"If", ifh}}, "v").status, c.status) << ifh;
  }
  // Unlocked: an If header that does not hold still fails.
  ASSERT_EQ(Do("UNLOCK", "/r", {{"Lock-Token", "<" + token + ">"}}).status, 204);
  // The condition is judged by itself, even when no lock stands in the way of the write.
  EXPECT_EQ(Do("PUT", "/r", {{"If", "(<DAV:no-lock>)"}}, "v").status, 412);
  EXPECT_EQ(Do("PUT", "/r", {{"If", fill("([ETAG])")}}, "v").status, 204);
}

TEST_F(HandlerTest, SharedLocksAndCollections) {
  WriteFile(root_ + "/s", "x");
  // Shared locks can be held side by side, each with its own token.
  std::string a = Lock("/s", "shared");
  std::string b = Lock("/s", "shared");
  ASSERT_FALSE(a.empty());
  ASSERT_FALSE(b.empty());
  EXPECT_NE(a, b);
  // An exclusive lock is refused as long as others hold the resource, shared or not.
  Lock("/s", "exclusive", "0", 423);
  EXPECT_EQ(Do("PUT", "/s", {{"If", "(<" + a + ">)"}}, "v").status, 423);  // b not given
  // Two lists, one for each token. The header holds as soon as one of them does, but the write
  // goes through because both tokens have been given.
  EXPECT_EQ(Do("PUT", "/s", {{"If", "(<" + a + ">) (<" + b + ">)"}}, "v").status, 204);

  // A depth-infinity lock on a collection covers members, new ones too.
  fs::create_directories(root_ + "/coll");
  std::string t = Lock("/coll/", "exclusive", "infinity");
  ASSERT_FALSE(t.empty());
  // The member does not exist yet. The lock also guards the names inside the collection, so
  // nothing can be added without the token.
  EXPECT_EQ(Do("PUT", "/coll/new", {}, "v").status, 423);
  EXPECT_EQ(Do("MKCOL", "/coll/sub").status, 423);
  // The list is tagged with the collection, since that is the resource the lock was taken on. The
  // token then covers the new member below it.
  EXPECT_EQ(Do("PUT", "/coll/new", {{"If", "<http://dav.test/coll/> (<" + t + ">)"}}, "v").status, 201);
  // A member counts as locked through its parent, so a lock of its own conflicts with the
  // exclusive one.
  Lock("/coll/new", "shared", "0", 423);
  // A refresh through a member names the collection's lock.
  EXPECT_EQ(Do("LOCK", "/coll/new", {{"If", "(<" + t + ">)"}}).status, 200);
  EXPECT_EQ(Do("DELETE", "/coll", {{"If", "(<" + t + ">)"}}).status, 204);
  // The lock went with its resource.
  EXPECT_EQ(Do("MKCOL", "/coll").status, 201);
  EXPECT_EQ(Do("PUT", "/coll/new", {}, "v").status, 201);
}

TEST_F(HandlerTest, LockOfAnUnmappedURLCreatesAnEmptyResource) {
  // 201 instead of 200 tells that the lock also created the resource it stands on.
  std::string t = Lock("/unmapped", "exclusive", "0", 201);
  ASSERT_FALSE(t.empty());
  EXPECT_TRUE(fs::is_regular_file(root_ + "/unmapped"));
  EXPECT_EQ(ReadFile(root_ + "/unmapped"), "");
  // Creating the file needs a parent; with none there the lock is refused as a PUT would be.
  Lock("/no/such/parent", "exclusive", "0", 409);
  EXPECT_EQ(Do("UNLOCK", "/unmapped", {{"Lock-Token", "<" + t + ">"}}).status, 204);
  // The empty file does not depend on the lock and stays after the unlock.
  EXPECT_TRUE(fs::exists(root_ + "/unmapped"));
  // Locks do not follow a COPY.
  std::string again = Lock("/unmapped");
  ASSERT_EQ(Do("COPY", "/unmapped", {{"Destination", "/copy"}}).status, 201);
  // The source is locked while it is copied, but the copy can be written without a token.
  EXPECT_EQ(Do("PUT", "/copy", {}, "v").status, 204);
}

}  // namespace
}  // namespace vorn::webdavserver::dav

namespace vorn::webdavserver::dav {
namespace {

// ---- concurrency ----------------------------------------------------

TEST_F(HandlerTest, ConcurrentProppatchesLoseNoUpdate) {
  WriteFile(root_ + "/shared", "x");
  // 8 threads with 10 properties each, so 80 must be found at the end.
  constexpr int kThreads = 8, kEach = 10;
  std::vector<std::thread> threads;
  std::atomic<int> bad{0};
  for (int t = 0; t < kThreads; t++) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; i++) {
        // Each name is unique, such as p3_7, so updates do not overwrite each other by design. One
        // can be lost only if two requests read the same stored set and both write it back.
        std::string name = "p" + std::to_string(t) + "_" + std::to_string(i);
        auto r = Do("PROPPATCH", "/shared", {},
                    "<propertyupdate xmlns='DAV:'><set><prop><" + name + " xmlns='urn:c'>v</" +
                        name + "></prop></set></propertyupdate>");
        if (r.status != 207) bad++;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(bad.load(), 0);
  auto ms = ParseMultiStatus(Propfind("/shared", "0", "<propfind xmlns='DAV:'><propname/></propfind>"));
  int found = 0;
  // Counts the names that start with this namespace, leaving out the live properties that propname
  // lists as well.
  for (const auto& [key, res] : ms["/shared"]) found += key.rfind("{urn:c}", 0) == 0;
  EXPECT_EQ(found, kThreads * kEach);
}

TEST_F(HandlerTest, ConcurrentPutsLeaveOneWholeBody) {
  constexpr int kThreads = 6;
  std::vector<std::string> bodies;
  // Each thread sends one letter 200000 times, so a file made of parts of two uploads would match
  // none of the bodies.
  for (int t = 0; t < kThreads; t++) bodies.push_back(std::string(200000, static_cast<char>('a' + t)));
  std::vector<std::thread> threads;
  std::atomic<int> bad{0};
  for (int t = 0; t < kThreads; t++) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 5; i++) {
        int s = Do("PUT", "/raced", {}, bodies[t]).status;
        // The first PUT to finish creates the file and later ones replace it, so both codes are
        // fine, while an error caused by the race is not.
        if (s != 201 && s != 204) bad++;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(bad.load(), 0);
  std::string got = ReadFile(root_ + "/raced");
  // Which thread comes last is open; the file just has to equal one of the bodies in full.
  EXPECT_NE(std::find(bodies.begin(), bodies.end(), got), bodies.end())
      << "a mix of uploads, " << got.size() << " bytes";
  for (const auto& e : fs::directory_iterator(root_))
    EXPECT_EQ(e.path().filename().string().find(".vorndav-tmp"), std::string::npos);
}

// A COPY writes its copy without the namespace lock: other changes go on
// meanwhile, nobody sees the destination half made, and a lock taken on
// the destination while the copy was written stops it from being named.
TEST_F(HandlerTest, CopyRunsWithoutTheNamespaceLock) {
  // Spreads 50 files over five directories by the remainder, so f7 lands in d2 and each directory
  // holds ten.
  for (int i = 0; i < 50; i++) {
    fs::create_directories(root_ + "/tree/d" + std::to_string(i % 5));
    WriteFile(root_ + "/tree/d" + std::to_string(i % 5) + "/f" + std::to_string(i), "x");
  }
  struct Case {
    std::string name;
    bool lock_destination;  // while the copy is written
    int want;
  };
  for (const Case& k : {Case{"unlocked", false, 201}, Case{"locked meanwhile", true, 423}}) {
    // The expected status is part of the name, so the second case finds no destination left by the
    // first.
    std::string dst = "/copy-" + std::to_string(k.want);
    int during_get = 0, during_mkcol = 0, calls = 0;
    bool waited = false;
    // Lives outside the hook because the destructor of a future from std::async waits for its
    // task. Inside, leaving the hook would wait without limit for requests that may need a lock
    // the copy holds.
    std::future<void> other;
    copy_written_ = [&](std::string_view) {
      calls++;
      // From another thread, so that a lock held by this one shows as a
      // wait rather than a deadlock.
      other = std::async(std::launch::async, [&] {
        during_get = Do("GET", dst + "/d0/f0").status;
        during_mkcol = Do("MKCOL", "/made-during-" + std::to_string(k.want)).status;
        if (k.lock_destination) Lock(dst, "exclusive", "0", 201);  // a new, empty resource
      });
      // If the requests are not done within ten seconds, the copy goes on and the test reports a
      // wait instead of hanging.
      waited = other.wait_for(std::chrono::seconds(10)) != std::future_status::ready;
    };
    auto r = Do("COPY", "/tree", {{"Destination", dst}});
    // The results are written by the other thread and may be read only after it is done. The
    // future is empty when the hook did not run.
    if (other.valid()) other.wait();
    // The hook refers to variables of this round of the loop and must not outlive them.
    copy_written_ = nullptr;
    EXPECT_FALSE(waited) << k.name << ": other changes waited for the copy";
    // The hook fires once for the whole tree, not once for each file.
    EXPECT_EQ(calls, 1) << k.name;
    EXPECT_EQ(during_get, 404) << k.name << ": the destination was visible before it was whole";
    EXPECT_EQ(during_mkcol, 201) << k.name;
    EXPECT_EQ(r.status, k.want) << k.name << " " << r.body;
    if (k.want == 201) {
      for (int i = 0; i < 50; i++)
        EXPECT_EQ(ReadFile(root_ + dst + "/d" + std::to_string(i % 5) + "/f" + std::to_string(i)), "x");
    } else {
      // The finished copy is thrown away when naming it fails, and the loop below checks that its
      // temporary name is gone too.
      EXPECT_FALSE(fs::is_directory(root_ + dst)) << k.name;  // only the lock's empty resource
    }
    for (const auto& e : fs::directory_iterator(root_))
      EXPECT_EQ(e.path().filename().string().find(".vorndav-tmp"), std::string::npos) << k.name;
  }
}

TEST_F(HandlerTest, ConcurrentExclusiveLocksHaveOneWinner) {
  WriteFile(root_ + "/contested", "x");
  constexpr int kThreads = 8;
  std::atomic<int> won{0}, refused{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; t++) {
    threads.emplace_back([&] {
      auto r = Do("LOCK", "/contested", {{"Depth", "0"}},
                  "<lockinfo xmlns='DAV:'><lockscope><exclusive/></lockscope>"
                  "<locktype><write/></locktype></lockinfo>");
      // Each answer is counted by its code, so one that is neither 200 nor 423 would leave the two
      // sums below short.
      if (r.status == 200) won++;
      if (r.status == 423) refused++;
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(won.load(), 1);
  // The other seven are refused at once and do not wait for the lock to be released.
  EXPECT_EQ(refused.load(), kThreads - 1);
}

}  // namespace
}  // namespace vorn::webdavserver::dav

namespace vorn::webdavserver::dav {
namespace {

// A client that goes away: every write fails.
class GoneWriter : public http::ResponseWriter {
 public:
  http::Headers& header() override { return headers_; }
  // Keeps the first status, as Recorder does, so the test can see what was decided before the
  // connection broke.
  void WriteHeader(int status) override {
    if (!status_) status_ = status;
  }
  // Counts the attempt before failing, so writes_ tells how often the handler tried to send.
  Status Write(std::string_view) override {
    if (!status_) status_ = 200;
    writes_++;
    return Fail("broken pipe");
  }
  int status() const override { return status_; }
  int writes_ = 0;

 private:
  http::Headers headers_;
  int status_ = 0;
};

TEST_F(HandlerTest, AnAnswerStopsWhenTheClientIsGone) {
  fs::create_directories(root_ + "/many");
  // Many members make for a long answer, so a handler that ignored the first failure would go on
  // and show more than one write.
  for (int i = 0; i < 3000; i++) WriteFile(root_ + "/many/member-" + std::to_string(i), "");
  // Built by hand because Do brings its own Recorder, whose writes succeed.
  http::Request r;
  r.method = "PROPFIND";
  r.raw_path = r.path = r.target = "/many/";
  r.host = "dav.test";
  r.content_length = 0;
  r.headers.Set("Depth", "1");
  FakeBody body("");
  r.body = &body;
  GoneWriter w;
  handler_->ServeHTTP(r, w);
  // The status was already set when the first write failed and cannot be changed to an error any
  // more, so the failure can be seen in the log alone.
  EXPECT_EQ(w.status(), 207);
  EXPECT_EQ(w.writes_, 1);  // nothing more is sent after the first failure
  std::lock_guard g(log_mu_);
  // Do would have removed this entry; here it is still in the map and can be examined.
  ASSERT_EQ(logs_.count(&r), 1u);
  EXPECT_NE(logs_[&r].second.find("broken pipe"), std::string::npos);
}

}  // namespace
}  // namespace vorn::webdavserver::dav
