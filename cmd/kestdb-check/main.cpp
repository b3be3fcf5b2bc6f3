// kestdb-check DIR: verifies and lists the records of a kestdb store.
#include <unistd.h>

#include <string>
#include <vector>

#include "cmd/kestdb-check/check.h"
#include "pkg/common/flags.h"
#include "pkg/common/log.h"
#include "pkg/version/version.h"

namespace {

// Turns a command line into one call of vorn::kestdbcheck::Check and passes its findings on. The
// flags are parsed first, then -version is handled, then the single DIR is required, and only
// after that does Check run. Check fills two strings, one for each output stream, and returns the
// number that becomes the exit status. The text below heads the usage message, ahead of the flag
// descriptions.
constexpr const char* kAbout = R"(kestdb-check [-json] DIR

Walks every data file of the kestdb store in DIR (0.db, 1.db, ... in number
order), checks each record's header and CRC-32, follows the links from each
version to the one before it, and prints what it found. The job manager's
store is ./data/kestdb (-kestdb-dir); its records are JSON job records, one
chain of versions per job (topic and identifier).

Plain output, one line per record:
  0.db@16 len=103 crc=1c291ca3 ok prev=0.db@1 v2 {"jobid":42,...}
  FILE@OFFSET, data length, stored CRC-32, ok or BAD, the previous version's
  location (- for none), the version number along its chain (v? when a link
  is broken), then the data as text, or as hex:... when not printable.
Then one line per chain of versions, newest first:
  chain 0.db@16: 2 versions: 0.db@16 <- 0.db@1
Then one DAMAGE line per problem (file cut short, CRC-32 mismatch, a damaged
span with valid records after it, which the store keeps as it is, zero bytes
among them, a link to no record, and a torn tail: the end of a file after
which no valid record follows, which the store cuts, keeping a copy in
FILE.torn-OFFSET, before it next appends there), and a summary naming the first damaged
offset, if any.

With -json every line is a JSON object instead (JSON Lines), with "type"
"record", "chain", "damage" or "summary"; a record whose data is a JSON
document carries it parsed under "data", other data as "text" or "hex".

Exit status: 0 clean, 1 damage found, 2 bad usage or DIR unreadable.

)";

// Goes to standard error for a help request as well, so standard output carries only results or
// the version line. An empty complaint adds no blank line before the text.
void Usage(vorn::FlagSet& flags, const std::string& complaint) {
  std::string text = complaint.empty() ? "" : complaint + "\n";
  vorn::WriteAll(STDERR_FILENO, text + kAbout + flags.Usage());
}

}  // namespace

int main(int argc, char** argv) {
  vorn::FlagSet flags("kestdb-check");
  bool* json = flags.Bool("json", false, "print JSON Lines instead of plain lines");
  bool* version = flags.Bool("version", false, "print the version and exit");
  // argv + 1 leaves out the program name. The pointers above are read only after this call, when
  // they hold the parsed values.
  switch (flags.Parse(std::vector<std::string>(argv + 1, argv + argc))) {
    case vorn::FlagSet::Outcome::kOk:
      break;
    case vorn::FlagSet::Outcome::kHelp:
      Usage(flags, "");
      return 0;
    case vorn::FlagSet::Outcome::kError:
      Usage(flags, flags.error());
      return 2;
  }
  // Tested before the argument count, so -version works without a DIR.
  if (*version) {
    vorn::WriteAll(STDOUT_FILENO, vorn::version::Line("kestdb-check") + "\n");
    return 0;
  }
  // Exactly one DIR is accepted: none or two both end with status 2 before Check is called, each
  // with its own complaint.
  if (flags.args().size() != 1) {
    Usage(flags, flags.args().empty() ? "missing DIR" : "only one DIR, please");
    return 2;
  }

  // Both streams are collected in full and written after Check returns, so report lines and error
  // text do not interleave.
  std::string out, err;
  int status = vorn::kestdbcheck::Check(
      flags.args()[0],
      *json ? vorn::kestdbcheck::Format::kJSONLines : vorn::kestdbcheck::Format::kText, &out,
      &err);
  vorn::WriteAll(STDOUT_FILENO, out);
  vorn::WriteAll(STDERR_FILENO, err);
  return status;
}
