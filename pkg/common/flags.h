// Command-line flags shared by every program of the suite.
//
// Conventions: flags start with one dash (two are accepted too); a value
// follows as "-name value" or "-name=value"; a boolean flag given bare is
// true and takes a value only as "-name=false". Parsing stops at the first
// argument that is not a flag, or after "--". "-h" and "-help" print the
// usage summary and end the program with status 0; an unknown flag or a bad
// value prints the complaint and the usage summary to standard error and
// ends it with status 2.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace vorn {

class FlagSet {
 public:
  explicit FlagSet(std::string program) : program_(std::move(program)) {}
  FlagSet(const FlagSet&) = delete;
  FlagSet& operator=(const FlagSet&) = delete;

  // The returned pointers stay valid as long as the FlagSet.
  int64_t* Int(const std::string& name, int64_t def, const std::string& usage);
  bool* Bool(const std::string& name, bool def, const std::string& usage);
  std::string* String(const std::string& name, const std::string& def,
                      const std::string& usage);
  // A string flag that may be given several times: the values in the order
  // given, each followed by a newline (empty when not given).
  std::string* Strings(const std::string& name, const std::string& usage);

  enum class Outcome { kOk, kHelp, kError };
  // Parses args (without the program name). On kError the complaint is in
  // error(); nothing is printed.
  Outcome Parse(const std::vector<std::string>& args);
  // Parses argv[1..]; prints and exits on help (0) and on error (2).
  void ParseOrExit(int argc, char** argv);

  const std::string& error() const { return error_; }
  const std::vector<std::string>& args() const { return rest_; }
  // True when the flag was given on the command line.
  bool Given(const std::string& name) const;
  std::string Usage() const;
  // Text printed after the flags in Usage (lines ending in "\n").
  void SetEpilogue(std::string text) { epilogue_ = std::move(text); }

 private:
  enum class Kind { kInt, kBool, kString };
  struct Flag {
    Kind kind;
    std::string usage;
    std::string def_text;
    int64_t int_value = 0;
    bool bool_value = false;
    std::string string_value;
    bool given = false;
    bool repeatable = false;
  };
  Flag& Add(const std::string& name, Kind kind, const std::string& usage,
            std::string def_text);

  std::string program_;
  std::map<std::string, std::unique_ptr<Flag>> flags_;
  std::vector<std::string> rest_;
  std::string error_;
  std::string epilogue_;
};

}  // namespace vorn
