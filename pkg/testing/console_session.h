// Test support: what a browser keeps between requests to the console, so
// that a test's POST passes the console's CSRF check: the cookies the
// console set, and the token of its page's <meta name="csrf-token">.
#pragma once

#include <chrono>
#include <string>
#include <utility>
#include <vector>

#include "pkg/http/client.h"

namespace vorn::testing {

class ConsoleSession {
 public:
  explicit ConsoleSession(int port) : port_(port) {}

  std::string Origin() const { return "http://127.0.0.1:" + std::to_string(port_); }

  // GETs path with the session's cookies, keeps the cookies it sets and the
  // page's CSRF token. Returns the answer (status 0 when the request failed).
  http::ClientResponse Get(const std::string& path) {
    auto req = http::NewRequest("GET", Origin() + path, "");
    if (!req) return {};
    if (!cookies_.empty()) req->headers.Set("Cookie", CookieHeader());
    auto r = http::Do(*req, std::chrono::seconds(10));
    if (!r) return {};
    Keep(*r);
    static constexpr std::string_view kMeta = "<meta name=\"csrf-token\" content=\"";
    size_t at = r->body.find(kMeta);
    if (at != std::string::npos) {
      size_t start = at + kMeta.size();
      token_ = r->body.substr(start, r->body.find('"', start) - start);
    }
    return *r;
  }

  // The header fields a page of the console sends with a POST: the
  // cookies, its own origin and the token.
  std::vector<std::pair<std::string, std::string>> PostHeaders() const {
    std::vector<std::pair<std::string, std::string>> h{{"Origin", Origin()},
                                                       {"X-CSRF-Token", token_}};
    if (!cookies_.empty()) h.push_back({"Cookie", CookieHeader()});
    return h;
  }

  // Sends a request with PostHeaders (and content_type when not empty),
  // keeping the cookies it sets.
  http::ClientResponse Send(const std::string& method, const std::string& path, std::string body = "",
                            const std::string& content_type = "") {
    auto req = http::NewRequest(method, Origin() + path, std::move(body));
    if (!req) return {};
    for (auto& [k, v] : PostHeaders()) req->headers.Set(k, v);
    if (!content_type.empty()) req->headers.Set("Content-Type", content_type);
    auto r = http::Do(*req, std::chrono::seconds(20));
    if (!r) return {};
    Keep(*r);
    return *r;
  }

  const std::string& token() const { return token_; }
  std::string CookieHeader() const {
    std::string h;
    for (const auto& [k, v] : cookies_) h += (h.empty() ? "" : "; ") + k + "=" + v;
    return h;
  }

 private:
  void Keep(const http::ClientResponse& r) {
    for (const std::string& set : r.headers.Values("Set-Cookie")) {
      std::string pair = set.substr(0, set.find(';'));
      size_t eq = pair.find('=');
      if (eq == std::string::npos) continue;
      std::string name = pair.substr(0, eq), value = pair.substr(eq + 1);
      bool gone = set.find("Max-Age=0") != std::string::npos;
      std::erase_if(cookies_, [&](const auto& kv) { return kv.first == name; });
      if (!gone) cookies_.push_back({name, value});
    }
  }

  int port_;
  std::vector<std::pair<std::string, std::string>> cookies_;
  std::string token_;
};

}  // namespace vorn::testing
