// Test-only: what the console's end-to-end tests (ui_e2e*_test.cpp) share:
// plain HTTP requests to the agent's console, requests as a page of a
// session sends them, a copy of the views to edit, the jobs table's rows.
#pragma once

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "pkg/http/client.h"
#include "pkg/testing/console_session.h"
#include "pkg/testing/process.h"
#include "pkg/testing/regex.h"

namespace vorn::testing::console_e2e {

struct Resp {
  int status = 0;
  http::Headers headers;
  std::string body;
};

inline Resp Request(int port, const std::string& method, const std::string& path, std::string body = "",
             std::vector<std::pair<std::string, std::string>> headers = {}) {
  auto req = http::NewRequest(method, "http://127.0.0.1:" + std::to_string(port) + path, std::move(body));
  EXPECT_TRUE(req) << path;
  if (!req) return {};
  for (auto& [k, v] : headers) req->headers.Add(k, v);
  auto r = http::Do(*req, std::chrono::seconds(10));
  EXPECT_TRUE(r) << method << " " << path << ": " << (r ? "" : r.error().text());
  if (!r) return {};
  return {r->status_code, r->headers, r->body};
}
inline Resp Get(int port, const std::string& path, std::vector<std::pair<std::string, std::string>> headers = {}) {
  return Request(port, "GET", path, "", std::move(headers));
}
inline Resp PostForm(int port, const std::string& path, const std::string& form,
              std::vector<std::pair<std::string, std::string>> headers = {}) {
  headers.push_back({"Content-Type", "application/x-www-form-urlencoded"});
  return Request(port, "POST", path, form, std::move(headers));
}

inline bool Has(const std::string& hay, const std::string& needle) { return hay.find(needle) != std::string::npos; }

inline Resp FromClient(const http::ClientResponse& r) { return {r.status_code, r.headers, r.body}; }

// A request as a page of the console sends it: with the cookies, origin and
// CSRF token of a session that has opened page first.
inline Resp PageRequest(ConsoleSession& s, const std::string& method, const std::string& path,
                 const std::string& form = "", const std::string& page = "/") {
  if (s.token().empty()) s.Get(page);
  return FromClient(s.Send(method, path, form, form.empty() ? "" : "application/x-www-form-urlencoded"));
}

// A working directory with a copy of the views (and a link to the static
// files), so that a test can break or edit templates.
inline std::string CopyOfViews(const std::string& tag) {
  std::string dir = TempDir(tag);
  std::filesystem::create_directories(dir + "/pkg/servers/ui");
  std::filesystem::copy(SourceDir() + "/pkg/servers/ui/views", dir + "/pkg/servers/ui/views", std::filesystem::copy_options::recursive);
  std::filesystem::create_directory_symlink(SourceDir() + "/pkg/servers/ui/static", dir + "/pkg/servers/ui/static");
  return dir;
}

inline void WriteFile(const std::string& path, const std::string& text) {
  std::ofstream(path, std::ios::trunc) << text;
}

// The rows of the jobs table, as "#id".
inline std::vector<std::string> JobRows(const std::string& page) {
  std::vector<std::string> ids;
  size_t start = page.find("<tbody>"), end = page.find("</tbody>");
  std::string body = page.substr(start, end - start);
  for (const auto& m : RegexAll(body, R"re(<a class="mono" href="/jobs/(\d+)">)re")) ids.push_back(m[1]);
  return ids;
}

}  // namespace vorn::testing::console_e2e
