/*
 * Parses small argument lists with FlagSet and checks the values stored, the leftover arguments,
 * the error texts and the usage layout. Flags are registered before Parse, which writes its
 * results through the pointers registration returned.
 */
#include "pkg/common/flags.h"

#include <gtest/gtest.h>

namespace vorn {
namespace {

TEST(FlagSet, ParsesForms) {
  FlagSet fs("prog");
  int64_t* port = fs.Int("port", 6378, "Port");
  bool* on = fs.Bool("on", true, "Enable");
  std::string* name = fs.String("name", "x", "Name");
  // Parsing stops at "rest", so the later "-port=1" lands in args() untouched and port stays 7000.
  ASSERT_EQ(fs.Parse({"-port", "7000", "-on=false", "--name=y", "rest", "-port=1"}),
            FlagSet::Outcome::kOk);
  EXPECT_EQ(*port, 7000);
  EXPECT_FALSE(*on);
  EXPECT_EQ(*name, "y");
  EXPECT_EQ(fs.args(), (std::vector<std::string>{"rest", "-port=1"}));
  EXPECT_TRUE(fs.Given("port"));

  // The default here is false, so only the bare "-on" can make the value true.
  FlagSet b("prog");
  bool* flag = b.Bool("on", false, "Enable");
  ASSERT_EQ(b.Parse({"-on"}), FlagSet::Outcome::kOk);
  EXPECT_TRUE(*flag);
}

TEST(FlagSet, Errors) {
  struct Case { std::vector<std::string> args; FlagSet::Outcome want; const char* err; };
  const Case cases[] = {
      {{"-nope"}, FlagSet::Outcome::kError, "flag provided but not defined: -nope"},
      {{"-port", "abc"}, FlagSet::Outcome::kError, "invalid value \"abc\" for flag -port: parse error"},
      {{"-port"}, FlagSet::Outcome::kError, "flag needs an argument: -port"},
      {{"-on=maybe"}, FlagSet::Outcome::kError, "invalid boolean value \"maybe\" for -on: parse error"},
      {{"-h"}, FlagSet::Outcome::kHelp, ""},
      {{"-help"}, FlagSet::Outcome::kHelp, ""},
  };
  // Each case gets a fresh FlagSet, so no error or value carries over.
  for (const auto& c : cases) {
    FlagSet fs("prog");
    fs.Int("port", 1, "Port");
    fs.Bool("on", false, "Enable");
    EXPECT_EQ(fs.Parse(c.args), c.want) << c.args[0];
    EXPECT_EQ(fs.error(), c.err);
  }
  // Usage lists "on" before "port" although port was registered first, because the flags live in a
  // std::map sorted by name.
  FlagSet fs("prog");
  fs.Int("port", 6378, "Port to run");
  fs.Bool("on", true, "Enable it");
  EXPECT_EQ(fs.Usage(),
            "Usage of prog:\n  -on\n    \tEnable it (default true)\n"
            "  -port int\n    \tPort to run (default 6378)\n");
}

}  // namespace
}  // namespace vorn
