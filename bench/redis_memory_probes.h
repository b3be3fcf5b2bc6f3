// Memory probes for a Redis-compatible server on 127.0.0.1:port whose
// process id is known: hostile or careless clients, and how much resident
// memory the server takes for them and keeps after they leave. Shared by
// bench/redis_probe (figures against redis-server) and the end-to-end test
// that holds the agent to bounds.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace vorn::redisprobe {

using Clock = std::chrono::steady_clock;

// VmRSS or VmSize of a process, in KiB.
inline long StatusKiB(int pid, const char* field) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(f, line))
    if (line.rfind(field, 0) == 0) return std::atol(line.c_str() + std::strlen(field) + 1);
  return -1;
}
inline long RssKiB(int pid) { return StatusKiB(pid, "VmRSS"); }
inline long VirtKiB(int pid) { return StatusKiB(pid, "VmSize"); }

// User plus system CPU seconds the process has used.
inline double CpuSeconds(int pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
  std::string s((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  size_t p = s.rfind(')');
  if (p == std::string::npos) return 0;
  std::istringstream in(s.substr(p + 2));
  std::string field;
  long utime = 0, stime = 0;
  for (int i = 3; in >> field; i++) {
    if (i == 14) utime = std::atol(field.c_str());
    if (i == 15) {
      stime = std::atol(field.c_str());
      break;
    }
  }
  return static_cast<double>(utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

inline int Dial(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<uint16_t>(port));
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return fd;
}

inline bool SendAll(int fd, const char* p, size_t n) {
  while (n > 0) {
    ssize_t w = ::send(fd, p, n, MSG_NOSIGNAL);
    if (w <= 0) return false;
    p += w;
    n -= static_cast<size_t>(w);
  }
  return true;
}
inline bool SendAll(int fd, const std::string& s) { return SendAll(fd, s.data(), s.size()); }

// Reads exactly n bytes (false on end of stream or error).
inline bool ReadExactly(int fd, std::string* out, size_t n) {
  out->resize(n);
  size_t got = 0;
  while (got < n) {
    ssize_t r = ::recv(fd, out->data() + got, n - got, 0);
    if (r <= 0) return false;
    got += static_cast<size_t>(r);
  }
  return true;
}

// Waits until the RSS stops moving (two readings 100 ms apart within
// 1 MiB) or max_wait passes; returns the last reading.
inline long SettledRss(int pid, std::chrono::milliseconds max_wait = std::chrono::seconds(3)) {
  auto end = Clock::now() + max_wait;
  long last = RssKiB(pid);
  while (Clock::now() < end) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    long now = RssKiB(pid);
    if (std::labs(now - last) < 1024) return now;
    last = now;
  }
  return last;
}

// What the RSS comes back to once clients have gone: given a second and a
// little for memory handed back on a timer, then settled.
inline long AfterRss(int pid) {
  std::this_thread::sleep_for(std::chrono::milliseconds(1200));
  return SettledRss(pid);
}

struct Figures {
  long base_kib = 0;   // before the probe
  long peak_kib = 0;   // while the clients are connected
  long after_kib = 0;  // once they have gone
  long virt_growth_kib = 0;
  double cpu_s = 0;    // server CPU used by the probe
  double p99_ms = 0;   // other clients' PING round trip, where measured
  bool replies_ok = true;
  std::string Text() const {
    char buf[256];
    std::snprintf(buf, sizeof buf, "RSS +%.1f MB while, +%.1f MB after", (peak_kib - base_kib) / 1024.0,
                  (after_kib - base_kib) / 1024.0);
    return buf;
  }
};

// clients x "SET k <declared bytes>" header and then sent bytes of it,
// never finished; then they close.
inline Figures BigBulk(int port, int pid, int clients, size_t declared, size_t sent) {
  Figures f;
  f.base_kib = SettledRss(pid);
  std::vector<int> fds;
  std::vector<std::thread> senders;
  std::string head = "*3\r\n$3\r\nSET\r\n$1\r\nk\r\n$" + std::to_string(declared) + "\r\n";
  std::string chunk(1 << 20, 'x');
  for (int i = 0; i < clients; i++) fds.push_back(Dial(port));
  for (int fd : fds)
    senders.emplace_back([&, fd] {
      SendAll(fd, head);
      for (size_t left = sent; left > 0;) {
        size_t n = std::min(left, chunk.size());
        if (!SendAll(fd, chunk.data(), n)) return;
        left -= n;
      }
    });
  for (auto& t : senders) t.join();
  f.peak_kib = SettledRss(pid);
  for (int fd : fds) ::close(fd);
  f.after_kib = AfterRss(pid);
  return f;
}

// clients each send a "*<count>" header and nothing more; then close.
inline Figures ArgHeaders(int port, int pid, int clients, long count) {
  Figures f;
  f.base_kib = SettledRss(pid);
  long v0 = VirtKiB(pid);
  std::vector<int> fds;
  std::string head = "*" + std::to_string(count) + "\r\n$4\r\nPING\r\n";
  for (int i = 0; i < clients; i++) {
    int fd = Dial(port);
    SendAll(fd, head);
    fds.push_back(fd);
  }
  f.peak_kib = SettledRss(pid);
  f.virt_growth_kib = VirtKiB(pid) - v0;
  for (int fd : fds) ::close(fd);
  f.after_kib = AfterRss(pid);
  return f;
}

// One request of args arguments (EXISTS and args - 1 one-byte keys) sent in
// pieces with a pause after each, while another client PINGs (every
// millisecond); reports the
// server's CPU and the PING p99.
inline Figures Trickle(int port, int pid, long args, int pieces,
                       std::chrono::microseconds pause = std::chrono::microseconds(1000)) {
  Figures f;
  f.base_kib = SettledRss(pid);
  std::string req = "*" + std::to_string(args) + "\r\n$6\r\nEXISTS\r\n";
  req.reserve(req.size() + static_cast<size_t>(args) * 7);
  for (long i = 1; i < args; i++) req += "$1\r\nx\r\n";
  int fd = Dial(port);
  int pinger = Dial(port);
  std::atomic<bool> done{false};
  std::vector<double> rtts;
  std::thread ping([&] {
    std::string reply;
    while (!done) {
      auto t0 = Clock::now();
      SendAll(pinger, "PING\r\n");
      if (!ReadExactly(pinger, &reply, 7)) break;
      rtts.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
      std::this_thread::sleep_for(std::chrono::milliseconds(1));  // a thousand a second at most
    }
  });
  double cpu0 = CpuSeconds(pid);
  size_t piece = (req.size() + static_cast<size_t>(pieces) - 1) / static_cast<size_t>(pieces);
  for (size_t at = 0; at < req.size(); at += piece) {
    SendAll(fd, req.data() + at, std::min(piece, req.size() - at));
    std::this_thread::sleep_for(pause);
    f.peak_kib = std::max(f.peak_kib, RssKiB(pid));
  }
  std::string reply;
  f.replies_ok = ReadExactly(fd, &reply, 4) && reply == ":0\r\n";
  f.cpu_s = CpuSeconds(pid) - cpu0;
  done = true;
  ping.join();
  std::sort(rtts.begin(), rtts.end());
  if (!rtts.empty()) f.p99_ms = rtts[rtts.size() * 99 / 100];
  ::close(fd);
  ::close(pinger);
  f.after_kib = AfterRss(pid);
  return f;
}

// n connections that have each run one PING and then sit idle.
inline Figures Idle(int port, int pid, int n) {
  Figures f;
  f.base_kib = SettledRss(pid);
  std::vector<int> fds;
  std::string reply;
  for (int i = 0; i < n; i++) {
    int fd = Dial(port);
    if (fd < 0) break;
    SendAll(fd, "PING\r\n");
    if (!ReadExactly(fd, &reply, 7)) f.replies_ok = false;
    fds.push_back(fd);
  }
  f.replies_ok &= static_cast<int>(fds.size()) == n;
  f.peak_kib = SettledRss(pid);
  for (int fd : fds) ::close(fd);
  f.after_kib = AfterRss(pid);
  return f;
}

// One packet of gets "GET k" requests for a value of value_bytes, replies
// left unread for a while, then all read and checked.
inline Figures ReplyFlood(int port, int pid, size_t value_bytes, long gets,
                          std::chrono::milliseconds unread = std::chrono::milliseconds(1500)) {
  Figures f;
  int fd = Dial(port);
  std::string value(value_bytes, 'v');
  std::string set = "*3\r\n$3\r\nSET\r\n$1\r\nk\r\n$" + std::to_string(value_bytes) + "\r\n" + value + "\r\n";
  std::string reply;
  SendAll(fd, set);
  ReadExactly(fd, &reply, 5);
  f.base_kib = SettledRss(pid);
  std::string packet;
  for (long i = 0; i < gets; i++) packet += "get k\r\n";
  // Sent from a thread of its own: a server that holds requests back while
  // replies wait may leave part of the packet unread until they are.
  std::thread sender([&] { SendAll(fd, packet); });
  std::this_thread::sleep_for(unread);
  f.peak_kib = SettledRss(pid);
  std::string one = "$" + std::to_string(value_bytes) + "\r\n" + value + "\r\n";
  for (long i = 0; i < gets; i++) {
    if (!ReadExactly(fd, &reply, one.size()) || reply != one) {
      f.replies_ok = false;
      break;
    }
    if (i % 10000 == 0) f.peak_kib = std::max(f.peak_kib, RssKiB(pid));
  }
  sender.join();
  ::close(fd);
  f.after_kib = AfterRss(pid);
  return f;
}

}  // namespace vorn::redisprobe
