// The console's pages rendered in memory: the application NewApp builds
// (sample data, template reloading on, as shipped) serving GET requests
// without sockets, so that what a page costs is mostly its template render.
// Run from the repository root (the views are found there):
//   build/bench/template_bench                 # 2000 requests per page, 5 rounds
//   build/bench/template_bench 500 /jobs /     # other counts, only these pages
//   DUMP=dir build/bench/template_bench 1      # also writes every body to dir
// Prints, per page, the median over the rounds of the thread's CPU time per
// request (steadier than wall time on a shared machine) and of the wall time.
// For instruction counts run it under valgrind --tool=callgrind with a small
// count.
#include <time.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "pkg/servers/ui/app.h"
#include "pkg/web/web_testing.h"

namespace {

double Now(clockid_t clock) {
  timespec t{};
  clock_gettime(clock, &t);
  return static_cast<double>(t.tv_sec) * 1e9 + static_cast<double>(t.tv_nsec);
}

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  int n = argc > 1 ? std::atoi(argv[1]) : 2000;
  if (n <= 0) n = 1;
  std::vector<std::string> pages;
  for (int i = 2; i < argc; i++) pages.emplace_back(argv[i]);
  if (pages.empty()) pages = {"/", "/jobs", "/jobs/3", "/processes", "/rpcui", "/login"};
  const char* rounds_env = std::getenv("ROUNDS");
  const int rounds = rounds_env ? std::max(1, std::atoi(rounds_env)) : 5;
  const char* dump = std::getenv("DUMP");

  vorn::ui::AppConfig config;
  config.Data = "sample";
  auto app = vorn::ui::NewApp(config);
  if (!app) {
    std::fprintf(stderr, "NewApp: %s\n", app.error().text().c_str());
    return 1;
  }
  std::printf("%-12s %8s %14s %14s %10s\n", "page", "requests", "cpu ns/req", "wall ns/req", "bytes");
  for (const std::string& page : pages) {
    vorn::web::Response first = vorn::web::Serve(**app, "GET", page);
    if (first.status != 200) {
      std::fprintf(stderr, "%s: status %d\n%s\n", page.c_str(), first.status, first.body.c_str());
      return 1;
    }
    if (dump) {
      std::string name = page == "/" ? "root" : page.substr(1);
      std::replace(name.begin(), name.end(), '/', '_');
      std::ofstream(std::string(dump) + "/" + name + ".html", std::ios::binary) << first.body;
    }
    std::vector<double> cpu, wall;
    size_t bytes = 0;
    for (int r = 0; r < rounds; r++) {
      double c0 = Now(CLOCK_THREAD_CPUTIME_ID), w0 = Now(CLOCK_MONOTONIC);
      for (int i = 0; i < n; i++) bytes = vorn::web::Serve(**app, "GET", page).body.size();
      cpu.push_back((Now(CLOCK_THREAD_CPUTIME_ID) - c0) / n);
      wall.push_back((Now(CLOCK_MONOTONIC) - w0) / n);
    }
    std::printf("%-12s %8d %14.0f %14.0f %10zu\n", page.c_str(), n, Median(cpu), Median(wall), bytes);
  }
  return 0;
}
