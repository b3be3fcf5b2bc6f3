/*
 * Registers typed command-line flags and fills them from the argument list. Int, Bool, String and
 * Strings each store a Flag through Add and hand the caller a pointer into it, already holding the
 * default; Parse later writes the given values through the same storage. So flags are defined
 * first, then Parse or ParseOrExit runs, and only then do the pointers hold the command line's
 * values. Parse reports through its Outcome and error_, while ParseOrExit turns those into output
 * and an exit status.
 */
#include "pkg/common/flags.h"

#include <unistd.h>

#include <cstdlib>
#include <optional>

#include <fmt/core.h>

#include "pkg/common/log.h"
#include "pkg/common/strconv.h"

namespace vorn {

// The Flag lives on the heap, so its address survives later additions to the map. Adding a name
// again destroys the earlier Flag and with it the target of the pointer returned for it, so each
// name is defined once.
FlagSet::Flag& FlagSet::Add(const std::string& name, Kind kind,
                            const std::string& usage, std::string def_text) {
  auto f = std::make_unique<Flag>();
  f->kind = kind;
  f->usage = usage;
  f->def_text = std::move(def_text);
  Flag& ref = *f;
  flags_[name] = std::move(f);
  return ref;
}

int64_t* FlagSet::Int(const std::string& name, int64_t def,
                      const std::string& usage) {
  Flag& f = Add(name, Kind::kInt, usage, std::to_string(def));
  f.int_value = def;
  return &f.int_value;
}

bool* FlagSet::Bool(const std::string& name, bool def,
                    const std::string& usage) {
  Flag& f = Add(name, Kind::kBool, usage, def ? "true" : "false");
  f.bool_value = def;
  return &f.bool_value;
}

std::string* FlagSet::String(const std::string& name, const std::string& def,
                             const std::string& usage) {
  // The quotes are part of def_text: an empty default becomes a pair of quotes, which Usage
  // compares against to leave the default out.
  Flag& f = Add(name, Kind::kString, usage, fmt::format("\"{}\"", def));
  f.string_value = def;
  return &f.string_value;
}

std::string* FlagSet::Strings(const std::string& name, const std::string& usage) {
  Flag& f = Add(name, Kind::kString, usage, "\"\"");
  f.repeatable = true;
  return &f.string_value;
}

bool FlagSet::Given(const std::string& name) const {
  auto it = flags_.find(name);
  return it != flags_.end() && it->second->given;
}

namespace {
std::optional<bool> ParseBool(const std::string& s) {
  if (s == "1" || s == "t" || s == "T" || s == "true" || s == "TRUE" ||
      s == "True")
    return true;
  if (s == "0" || s == "f" || s == "F" || s == "false" || s == "FALSE" ||
      s == "False")
    return false;
  return std::nullopt;
}
}  // namespace

// Stops at the first problem, with flags before it already set and rest_ empty. A further call
// clears only rest_; values, given marks and error_ stay from the one before.
FlagSet::Outcome FlagSet::Parse(const std::vector<std::string>& args) {
  rest_.clear();
  size_t i = 0;
  for (; i < args.size(); i++) {
    const std::string& a = args[i];
    // A lone "-" is too short to be a flag, so it ends the flags and stays in rest_.
    if (a.size() < 2 || a[0] != '-') break;
    size_t dashes = (a[1] == '-') ? 2 : 1;
    if (dashes == 2 && a.size() == 2) {  // "--" ends the flags
      i++;
      break;
    }
    std::string name = a.substr(dashes);
    if (name.empty() || name[0] == '-' || name[0] == '=') {
      error_ = fmt::format("bad flag syntax: {}", a);
      return Outcome::kError;
    }
    std::optional<std::string> value;
    // Splits at the first "=" only: "-a=b=c" gives name "a" and value "b=c".
    if (auto eq = name.find('='); eq != std::string::npos) {
      value = name.substr(eq + 1);
      name.resize(eq);
    }
    auto it = flags_.find(name);
    if (it == flags_.end()) {
      // Reached only when no flag of that name is defined, so a program may define its own "h" or
      // "help".
      if (name == "h" || name == "help") return Outcome::kHelp;
      error_ = fmt::format("flag provided but not defined: -{}", name);
      return Outcome::kError;
    }
    Flag& f = *it->second;
    if (f.kind == Kind::kBool) {
      bool v = true;
      if (value) {
        auto b = ParseBool(*value);
        if (!b) {
          error_ = fmt::format("invalid boolean value \"{}\" for -{}: parse error",
                               *value, name);
          return Outcome::kError;
        }
        v = *b;
      }
      f.bool_value = v;
      f.given = true;
      // The next argument is never taken as a boolean's value: in "-v false", "false" ends the
      // flags and lands in rest_.
      continue;
    }
    if (!value) {
      if (i + 1 >= args.size()) {
        error_ = fmt::format("flag needs an argument: -{}", name);
        return Outcome::kError;
      }
      // Taken whatever it looks like, so "-n -5" gives n the text "-5".
      value = args[++i];
    }
    if (f.kind == Kind::kInt) {
      auto n = ParseInt64(*value);
      if (!n) {
        error_ = fmt::format("invalid value \"{}\" for flag -{}: parse error",
                             *value, name);
        return Outcome::kError;
      }
      f.int_value = *n;
    } else if (f.repeatable) {
      // The first occurrence drops what was there, later ones append: "-x a -x b" gives "a\nb\n".
      if (!f.given) f.string_value.clear();
      f.string_value += *value + "\n";
    } else {
      f.string_value = *value;
    }
    f.given = true;
  }
  rest_.assign(args.begin() + static_cast<std::ptrdiff_t>(i), args.end());
  return Outcome::kOk;
}

std::string FlagSet::Usage() const {
  std::string out = fmt::format("Usage of {}:\n", program_);
  for (const auto& [name, f] : flags_) {
    const char* kind = f->kind == Kind::kInt      ? " int"
                       : f->kind == Kind::kString ? " string"
                                                  : "";
    out += fmt::format("  -{}{}\n    \t{}", name, kind, f->usage);
    bool zero = (f->kind == Kind::kBool && f->def_text == "false") ||
                (f->kind == Kind::kInt && f->def_text == "0") ||
                (f->kind == Kind::kString && f->def_text == "\"\"");
    if (!zero) out += fmt::format(" (default {})", f->def_text);
    out += "\n";
  }
  return out + epilogue_;
}

void FlagSet::ParseOrExit(int argc, char** argv) {
  // Skips the program name, so argc must be at least 1.
  std::vector<std::string> args(argv + 1, argv + argc);
  switch (Parse(args)) {
    case Outcome::kOk:
      return;
    case Outcome::kHelp:
      WriteAll(STDERR_FILENO, Usage());
      std::exit(0);
    case Outcome::kError:
      WriteAll(STDERR_FILENO, error_ + "\n" + Usage());
      std::exit(2);
  }
}

}  // namespace vorn
