// Job handlers: what a job of a topic does.
//
// A handler is set per topic, "TOPIC=COMMAND" or "TOPIC=http(s)://URL"
// (-jobs-handler, repeatable; JOBS_HANDLERS="t1=cmd;t2=url"):
//  - A command runs without a shell. Its text is split into words at blanks;
//    '...' keeps everything up to the next ' as it is, "..." does the same
//    except that \" and \\ stand for " and \, and outside quotes \ keeps the
//    next character (so "a b" or a\ b is one word, '' an empty one). The
//    first word is the program, found through PATH when it has no '/'. It
//    runs in a process group of its own, with the job's params on standard
//    input (a JSON string as its text, any other value as JSON) and
//    VORN_JOB_ID, VORN_JOB_TOPIC and VORN_JOB_ATTEMPT in its environment.
//    Exit status 0: the job is done, its result the first 64 KiB of the
//    standard output. Another status, a signal, or the time limit (the group
//    is then killed with SIGKILL): an error, with the reason and the last
//    lines of standard error. What the group leaves running after its first
//    process ends is killed too.
//  - A URL gets the job's JSON record by POST (Content-Type
//    application/json); a 2xx answer is done with its body (64 KiB at most)
//    as the result, anything else an error naming the status and the start
//    of the body.
// A topic without a handler simulates its work for one second, as the job
// manager always did.
#pragma once

#include <chrono>
#include <map>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/common/error.h"
#include "pkg/vornjobs/vornjobs.h"

namespace vorn::vornagent {

inline constexpr size_t kHandlerResultMax = 64 * 1024;

struct JobHandler {
  std::string topic;
  std::string text;               // as configured, after the '='
  std::vector<std::string> argv;  // a command's words; empty for a URL
  std::string url;                // a URL handler's address
};

// Splits a command's text into words as described above. Errors: an
// unclosed quote, no words.
Result<std::vector<std::string>> SplitCommand(std::string_view text);

// Reads handler entries ("TOPIC=COMMAND"), one per line when the text has
// newlines (repeated -jobs-handler flags), else separated by ';'
// (JOBS_HANDLERS); blank entries are ignored, and a later entry for a topic
// replaces an earlier one.
Result<std::map<std::string, JobHandler>> ParseHandlers(std::string_view text);

struct HandlerOutcome {
  bool done = false;        // success: result holds the output
  bool interrupted = false; // the agent is stopping: neither done nor failed
  std::string result;       // done: the output
  std::string error;        // otherwise: why, with the last lines of stderr
};

// Runs one attempt (1, 2, ...) of the job; stop ends it early (the group
// is killed and the outcome is interrupted).
HandlerOutcome RunHandler(const JobHandler& handler, const vornjobs::Job& job, int attempt,
                          std::chrono::nanoseconds timeout, std::stop_token stop);

}  // namespace vorn::vornagent
