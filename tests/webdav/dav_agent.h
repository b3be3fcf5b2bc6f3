// Starts the real agent with only its WebDAV server on a free port, its
// TMPDIR (and so the served directory $TMPDIR/vornagent) private to the
// test.
#pragma once

#include <map>
#include <memory>
#include <string>

#include "pkg/testing/process.h"

namespace vorn::testing {

struct DavAgent {
  std::string tmp;     // the agent's TMPDIR and working directory
  std::string served;  // tmp + "/vornagent"
  int port = 0;
  bool https = false;
  std::unique_ptr<Process> proc;

  // "http://127.0.0.1:P/" or "https://localhost:P/" (the name the
  // generated certificate carries).
  std::string URL() const {
    return (https ? "https://localhost:" : "http://127.0.0.1:") + std::to_string(port) + "/";
  }
};

// env is added to the agent's environment (WEBDAV_HTTPS, WEBDAV_AUTH, ...).
// A given tmp starts the agent again over an earlier agent's directory.
inline DavAgent StartDavAgent(const std::string& tag,
                              std::map<std::string, std::string> env = {},
                              const std::string& tmp = "") {
  DavAgent a;
  a.tmp = tmp.empty() ? TempDir(tag) : tmp;
  a.served = a.tmp + "/vornagent";
  a.port = FreePort();
  a.https = env.count("WEBDAV_HTTPS") && env["WEBDAV_HTTPS"] == "true";
  env["TMPDIR"] = a.tmp;
  a.proc = std::make_unique<Process>(
      std::vector<std::string>{BinaryPath("vornagent"), "-redis=false", "-ui=false",
                               "-jobs=false", "-webdavport", std::to_string(a.port)},
      env, a.tmp);
  WaitForPort(a.port, std::chrono::seconds(20));
  return a;
}

// Single-quotes a word for /bin/sh.
inline std::string ShellQuote(const std::string& s) {
  std::string out = "'";
  for (char c : s) {
    if (c == '\'') {
      out += "'\\''";
    } else {
      out += c;
    }
  }
  return out + "'";
}

}  // namespace vorn::testing
