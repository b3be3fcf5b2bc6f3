#include "pkg/servers/vornagent/job_handler.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <fmt/core.h>

#include "pkg/common/unique_fd.h"
#include "pkg/http/client.h"

extern char** environ;

namespace vorn::vornagent {

using Clock = std::chrono::steady_clock;

Result<std::vector<std::string>> SplitCommand(std::string_view text) {
  std::vector<std::string> words;
  std::string cur;
  bool in_word = false;
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == ' ' || c == '\t' || c == '\n') {
      if (in_word) words.push_back(std::move(cur));
      cur.clear();
      in_word = false;
      continue;
    }
    in_word = true;
    if (c == '\'') {
      const size_t close = text.find('\'', i + 1);
      if (close == std::string_view::npos) return Failf("unclosed ' in command: {}", text);
      cur.append(text.substr(i + 1, close - i - 1));
      i = close;
    } else if (c == '"') {
      size_t j = i + 1;
      for (; j < text.size() && text[j] != '"'; ++j) {
        if (text[j] == '\\' && j + 1 < text.size() && (text[j + 1] == '"' || text[j + 1] == '\\'))
          ++j;
        cur += text[j];
      }
      if (j >= text.size()) return Failf("unclosed \" in command: {}", text);
      i = j;
    } else if (c == '\\' && i + 1 < text.size()) {
      cur += text[++i];
    } else {
      cur += c;
    }
  }
  if (in_word) words.push_back(std::move(cur));
  if (words.empty()) return Fail("empty command");
  return words;
}

Result<std::map<std::string, JobHandler>> ParseHandlers(std::string_view text) {
  std::map<std::string, JobHandler> out;
  // One entry per line when there are lines, else entries between ';'.
  const char* seps = text.find('\n') != std::string_view::npos ? "\n" : ";";
  size_t start = 0;
  while (start <= text.size()) {
    size_t end = text.find_first_of(seps, start);
    if (end == std::string_view::npos) end = text.size();
    std::string_view entry = text.substr(start, end - start);
    start = end + 1;
    while (!entry.empty() && (entry.front() == ' ' || entry.front() == '\t')) entry.remove_prefix(1);
    while (!entry.empty() && (entry.back() == ' ' || entry.back() == '\t')) entry.remove_suffix(1);
    if (entry.empty()) continue;
    const size_t eq = entry.find('=');
    if (eq == std::string_view::npos || eq == 0)
      return Failf("invalid job handler {:?}: want TOPIC=COMMAND or TOPIC=URL", std::string(entry));
    auto trim = [](std::string_view v) {
      while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
      while (!v.empty() && (v.back() == ' ' || v.back() == '\t')) v.remove_suffix(1);
      return std::string(v);
    };
    JobHandler h;
    h.topic = trim(entry.substr(0, eq));
    h.text = trim(entry.substr(eq + 1));
    if (h.topic.empty())
      return Failf("invalid job handler {:?}: want TOPIC=COMMAND or TOPIC=URL", std::string(entry));
    if (h.text.starts_with("http://") || h.text.starts_with("https://")) {
      h.url = h.text;
    } else {
      auto argv = SplitCommand(h.text);
      if (!argv) return Wrap(fmt::format("invalid job handler for topic {}", h.topic), argv.error());
      h.argv = std::move(*argv);
    }
    out[h.topic] = std::move(h);
  }
  return out;
}

namespace {

// The last lines of a process's standard error, at most 20 and 2 KiB.
std::string LastLines(std::string_view s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.remove_suffix(1);
  size_t from = 0;
  size_t pos = s.size();
  for (int lines = 0; lines < 20; ++lines) {
    const size_t nl = pos == 0 ? std::string_view::npos : s.rfind('\n', pos - 1);
    if (nl == std::string_view::npos) {
      from = 0;
      break;
    }
    from = nl + 1;
    pos = nl;
  }
  if (s.size() - from > 2048) from = s.size() - 2048;
  return std::string(s.substr(from));
}

std::string StdinOf(const vornjobs::Job& job) { return job.Params; }

HandlerOutcome RunCommand(const JobHandler& h, const vornjobs::Job& job, int attempt,
                          std::chrono::nanoseconds timeout, std::stop_token stop) {
  HandlerOutcome out;
  int in[2], o[2], e[2];
  if (::pipe2(in, O_CLOEXEC) != 0) {
    out.error = fmt::format("cannot start {}: pipe: {}", h.argv[0], std::strerror(errno));
    return out;
  }
  UniqueFd in_r(in[0]), in_w(in[1]);
  if (::pipe2(o, O_CLOEXEC) != 0) {
    out.error = fmt::format("cannot start {}: pipe: {}", h.argv[0], std::strerror(errno));
    return out;
  }
  UniqueFd o_r(o[0]), o_w(o[1]);
  if (::pipe2(e, O_CLOEXEC) != 0) {
    out.error = fmt::format("cannot start {}: pipe: {}", h.argv[0], std::strerror(errno));
    return out;
  }
  UniqueFd e_r(e[0]), e_w(e[1]);

  // Everything the child needs is made before fork: after it, only
  // async-signal-safe calls.
  std::vector<std::string> env_text;
  for (char** p = environ; p && *p; ++p) {
    std::string_view v(*p);
    if (v.starts_with("VORN_JOB_ID=") || v.starts_with("VORN_JOB_TOPIC=") ||
        v.starts_with("VORN_JOB_ATTEMPT="))
      continue;
    env_text.emplace_back(v);
  }
  env_text.push_back(fmt::format("VORN_JOB_ID={}", job.JobID));
  env_text.push_back("VORN_JOB_TOPIC=" + job.Topic);
  env_text.push_back(fmt::format("VORN_JOB_ATTEMPT={}", attempt));
  std::vector<char*> envp, argv;
  for (auto& s : env_text) envp.push_back(s.data());
  envp.push_back(nullptr);
  std::vector<std::string> args = h.argv;
  for (auto& s : args) argv.push_back(s.data());
  argv.push_back(nullptr);
  int report[2];  // the child's exec failure, as errno
  if (::pipe2(report, O_CLOEXEC) != 0) {
    out.error = fmt::format("cannot start {}: pipe: {}", h.argv[0], std::strerror(errno));
    return out;
  }
  UniqueFd rep_r(report[0]), rep_w(report[1]);

  const pid_t pid = ::fork();
  if (pid < 0) {
    out.error = fmt::format("cannot start {}: fork: {}", h.argv[0], std::strerror(errno));
    return out;
  }
  if (pid == 0) {
    ::setpgid(0, 0);
    ::signal(SIGPIPE, SIG_DFL);
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    ::dup2(in[0], 0);
    ::dup2(o[1], 1);
    ::dup2(e[1], 2);
    ::execvpe(argv[0], argv.data(), envp.data());
    int err = errno;
    (void)!::write(report[1], &err, sizeof err);
    ::_exit(127);
  }
  ::setpgid(pid, pid);  // also here, so that the group exists before any kill
  in_r.reset();
  o_w.reset();
  e_w.reset();
  rep_w.reset();
  int exec_err = 0;
  if (::read(rep_r.get(), &exec_err, sizeof exec_err) == static_cast<ssize_t>(sizeof exec_err)) {
    ::waitpid(pid, nullptr, 0);
    out.error = fmt::format("cannot run {}: {}", h.argv[0], std::strerror(exec_err));
    return out;
  }

  // A program that exits without reading its input must not end this
  // process with SIGPIPE: the signal is held back for this thread while it
  // writes, and one it raised is taken off again.
  sigset_t pipe_set, old_set;
  sigemptyset(&pipe_set);
  sigaddset(&pipe_set, SIGPIPE);
  ::pthread_sigmask(SIG_BLOCK, &pipe_set, &old_set);
  struct Restore {
    sigset_t pipe_set, old_set;
    ~Restore() {
      timespec zero{0, 0};
      while (::sigtimedwait(&pipe_set, nullptr, &zero) > 0) {
      }
      ::pthread_sigmask(SIG_SETMASK, &old_set, nullptr);
    }
  } restore{pipe_set, old_set};
  const std::string input = StdinOf(job);
  size_t written = 0;
  std::string stdout_text, stderr_text;
  bool stdout_open = true, stderr_open = true, exited = false, timed_out = false;
  bool stopped = false;
  int status = 0;
  const auto deadline = Clock::now() + timeout;
  std::optional<Clock::time_point> drain_until;
  ::fcntl(in_w.get(), F_SETFL, O_NONBLOCK);
  if (input.empty()) in_w.reset();
  char buf[65536];
  while (stdout_open || stderr_open || !exited) {
    if (!exited) {
      pid_t r = ::waitpid(pid, &status, WNOHANG);
      if (r == pid) {
        exited = true;
        // Whatever the group left behind goes with it; the pipes then
        // close once the last writer is gone.
        ::kill(-pid, SIGKILL);
        drain_until = Clock::now() + std::chrono::seconds(1);
      }
    }
    if (exited && drain_until && Clock::now() > *drain_until) break;
    if (!exited && (Clock::now() >= deadline || stop.stop_requested())) {
      timed_out = !stop.stop_requested();
      stopped = stop.stop_requested();
      ::kill(-pid, SIGKILL);
      ::waitpid(pid, &status, 0);
      exited = true;
      drain_until = Clock::now() + std::chrono::milliseconds(200);
      continue;
    }
    pollfd fds[3];
    int n = 0;
    int io = -1, oo = -1, eo = -1;
    if (in_w.valid()) {
      fds[n] = {in_w.get(), POLLOUT, 0};
      io = n++;
    }
    if (stdout_open) {
      fds[n] = {o_r.get(), POLLIN, 0};
      oo = n++;
    }
    if (stderr_open) {
      fds[n] = {e_r.get(), POLLIN, 0};
      eo = n++;
    }
    if (n == 0) {
      ::usleep(500);  // only the reaping is left
      continue;
    }
    ::poll(fds, static_cast<nfds_t>(n), 20);
    if (io >= 0 && (fds[io].revents & (POLLOUT | POLLERR | POLLHUP))) {
      ssize_t w = ::write(in_w.get(), input.data() + written, input.size() - written);
      if (w > 0) written += static_cast<size_t>(w);
      if (w < 0 && errno != EAGAIN && errno != EINTR) in_w.reset();  // it does not read
      if (written == input.size()) in_w.reset();
    }
    if (oo >= 0 && (fds[oo].revents & (POLLIN | POLLHUP | POLLERR))) {
      ssize_t r = ::read(o_r.get(), buf, sizeof buf);
      if (r > 0) {
        size_t keep = std::min(static_cast<size_t>(r), kHandlerResultMax - std::min(kHandlerResultMax, stdout_text.size()));
        stdout_text.append(buf, keep);
      } else if (r == 0 || (errno != EINTR && errno != EAGAIN)) {
        stdout_open = false;
      }
    }
    if (eo >= 0 && (fds[eo].revents & (POLLIN | POLLHUP | POLLERR))) {
      ssize_t r = ::read(e_r.get(), buf, sizeof buf);
      if (r > 0) {
        stderr_text.append(buf, static_cast<size_t>(r));
        if (stderr_text.size() > 16384) stderr_text.erase(0, stderr_text.size() - 8192);
      } else if (r == 0 || (errno != EINTR && errno != EAGAIN)) {
        stderr_open = false;
      }
    }
  }
  if (!exited) {
    ::kill(-pid, SIGKILL);
    ::waitpid(pid, &status, 0);
  }
  const std::string tail = LastLines(stderr_text);
  auto with_stderr = [&](std::string why) {
    if (!tail.empty()) why += "; standard error ends: " + tail;
    return why;
  };
  if (stopped) {
    out.interrupted = true;
    out.error = "the agent stopped during the job";
    return out;
  }
  if (timed_out) {
    out.error = with_stderr(fmt::format(
        "{} ran longer than the time limit of {} s and was killed", h.argv[0],
        std::chrono::duration_cast<std::chrono::milliseconds>(timeout).count() / 1000.0));
    return out;
  }
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0) {
    out.done = true;
    out.result = std::move(stdout_text);
    return out;
  }
  if (WIFSIGNALED(status))
    out.error = with_stderr(fmt::format("{} was killed by signal {} ({})", h.argv[0],
                                        WTERMSIG(status), ::strsignal(WTERMSIG(status))));
  else
    out.error = with_stderr(fmt::format("{} exited with status {}", h.argv[0], WEXITSTATUS(status)));
  return out;
}

HandlerOutcome PostJob(const JobHandler& h, const vornjobs::Job& job, int attempt,
                       std::chrono::nanoseconds timeout) {
  HandlerOutcome out;
  auto req = http::NewRequest("POST", h.url, vornjobs::MarshalJob(job));
  if (!req) {
    out.error = req.error().text();
    return out;
  }
  req->headers.Set("Content-Type", "application/json");
  req->headers.Set("X-Vorn-Job-Id", std::to_string(job.JobID));
  req->headers.Set("X-Vorn-Job-Topic", job.Topic);
  req->headers.Set("X-Vorn-Job-Attempt", std::to_string(attempt));
  auto resp = http::Do(*req, timeout, 16 << 20);
  if (!resp) {
    out.error = resp.error().text();
    return out;
  }
  std::string body = std::move(resp->body);
  if (resp->status_code >= 200 && resp->status_code < 300) {
    if (body.size() > kHandlerResultMax) body.resize(kHandlerResultMax);
    out.done = true;
    out.result = std::move(body);
    return out;
  }
  if (body.size() > 2048) body.resize(2048);
  out.error = fmt::format("POST {} answered {}{}{}", h.url, resp->status, body.empty() ? "" : ": ",
                          body);
  return out;
}

}  // namespace

HandlerOutcome RunHandler(const JobHandler& handler, const vornjobs::Job& job, int attempt,
                          std::chrono::nanoseconds timeout, std::stop_token stop) {
  if (!handler.url.empty()) return PostJob(handler, job, attempt, timeout);
  return RunCommand(handler, job, attempt, timeout, stop);
}

}  // namespace vorn::vornagent
