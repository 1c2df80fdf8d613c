/*
 * Checks how command-line arguments become an outcome: run or exit, whether to seed, the exit
 * status and the text to show. Most of the rules are tables of arguments with the expected
 * outcome, fed to ParseFlags through a helper that fixes the program name. ParseCommandLine is
 * tested apart, since it takes argc and argv and also prints the text to standard error.
 */
#include "app/flags.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace murvale::app {
namespace {

using Action = FlagsOutcome::Action;

// Help prints this text alone, and each error puts its own line in front of it.
const std::string kUsage =
    "Usage of murvale:\n"
    "  -seed\n"
    "    \tSeed database for development\n";

FlagsOutcome parse(const std::vector<std::string_view>& args) {
  return ParseFlags("murvale", args);
}

// Takes the value already quoted and escaped, so the tests spell out the expected escapes
// themselves and do not compute them.
std::string badValue(const std::string& quoted) {
  return "invalid boolean value " + quoted + " for -seed: parse error\n" + kUsage;
}

// PrintToString adds quotes and escapes, so an empty argument still shows in the trace of a
// failing case.
std::string describe(const std::vector<std::string_view>& args) {
  std::string out;
  for (std::string_view a : args) out += testing::PrintToString(std::string(a)) + " ";
  return out;
}

struct Case {
  std::vector<std::string_view> args;
  Action action;
  bool seed;
  int exitStatus;
  std::string output;
};

TEST(ParseFlags, FollowsTheCommandLineRules) {
  const Action run = Action::kRun, exit = Action::kExit;
  // The seed column counts on exit too: flags before the stopping point keep their effect, so
  // "-seed", "-h", "-x" exits with seed true and never reaches -x. A syntax error repeats the
  // argument as typed, while an undefined flag is named with one dash and without its value: --x=1
  // is reported as -x.
  const Case cases[] = {
      {{}, run, false, 0, ""},
      {{"-seed"}, run, true, 0, ""},
      {{"--seed"}, run, true, 0, ""},
      {{"-seed=false"}, run, false, 0, ""},
      {{"-seed=0"}, run, false, 0, ""},
      {{"-seed=f"}, run, false, 0, ""},
      {{"--seed=FALSE"}, run, false, 0, ""},
      {{"-seed=T"}, run, true, 0, ""},
      {{"-seed=True"}, run, true, 0, ""},
      {{"--seed=1"}, run, true, 0, ""},
      // The last one wins.
      {{"-seed", "-seed=false"}, run, false, 0, ""},
      {{"-seed=false", "--seed"}, run, true, 0, ""},
      // The first non-flag ends the flags; what follows is ignored, flags or not.
      {{"run", "-seed"}, run, false, 0, ""},
      {{"-seed", "run", "-x"}, run, true, 0, ""},
      {{"--", "-seed"}, run, false, 0, ""},
      {{"-seed", "--", "-x"}, run, true, 0, ""},
      {{"-"}, run, false, 0, ""},
      {{"-", "-seed"}, run, false, 0, ""},
      {{"", "-seed"}, run, false, 0, ""},
      // Help, with or without a value.
      {{"-h"}, exit, false, 0, kUsage},
      {{"--help"}, exit, false, 0, kUsage},
      {{"-help=1"}, exit, false, 0, kUsage},
      {{"-h=no"}, exit, false, 0, kUsage},
      {{"-seed", "-h", "-x"}, exit, true, 0, kUsage},
      // Errors: the first one ends the parse.
      {{"-seed=x"}, exit, false, 2, badValue("\"x\"")},
      {{"-seed="}, exit, false, 2, badValue("\"\"")},
      {{"-seed=yes"}, exit, false, 2, badValue("\"yes\"")},
      {{"---x"}, exit, false, 2, "bad flag syntax: ---x\n" + kUsage},
      {{"-=x"}, exit, false, 2, "bad flag syntax: -=x\n" + kUsage},
      {{"--=x"}, exit, false, 2, "bad flag syntax: --=x\n" + kUsage},
      {{"-x"}, exit, false, 2, "flag provided but not defined: -x\n" + kUsage},
      {{"--x=1"}, exit, false, 2, "flag provided but not defined: -x\n" + kUsage},
      {{"-Seed"}, exit, false, 2, "flag provided but not defined: -Seed\n" + kUsage},
      {{"-seed", "-x", "-h"}, exit, true, 2, "flag provided but not defined: -x\n" + kUsage},
      {{"-x", "-h"}, exit, false, 2, "flag provided but not defined: -x\n" + kUsage},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(describe(c.args));
    FlagsOutcome got = parse(c.args);
    EXPECT_EQ(got.action, c.action);
    EXPECT_EQ(got.seed, c.seed);
    EXPECT_EQ(got.exitStatus, c.exitStatus);
    EXPECT_EQ(got.output, c.output);
  }
}

// The bad value is shown quoted so that every byte of it is visible.
TEST(ParseFlags, QuotesABadValue) {
  // Strings that own their bytes and length, because one value ends in a zero byte and needs its
  // length of 3 given explicitly.
  struct QuoteCase {
    std::string value, quoted;
  };
  const QuoteCase cases[] = {
      {"a\"b\\c", R"("a\"b\\c")"},
      {"\n\t\r", R"("\n\t\r")"},
      {"\a\b\f\v", R"("\a\b\f\v")"},
      {std::string("\x01\x7f\0", 3), R"("\x01\x7f\x00")"},
      {"h\xc3\xa9llo \xe2\x9c\x93 \xf0\x9f\x98\x80",
       "\"h\xc3\xa9llo \xe2\x9c\x93 \xf0\x9f\x98\x80\""},
      {"\xff\xc3", R"("\xff\xc3")"},                  // not UTF-8 / cut short
      {"\xc0\xaf", R"("\xc0\xaf")"},                  // overlong
      {"\xed\xa0\x80", R"("\xed\xa0\x80")"},          // surrogate
      {"\xf4\x90\x80\x80", R"("\xf4\x90\x80\x80")"},  // above U+10FFFF
      {"\xe2\x9c", R"("\xe2\x9c")"},
      {"\xc2\x85|\xc2\xa0|\xe2\x80\x8b", R"("\u0085|\u00a0|\u200b")"},
      {"\xf3\xb0\x80\x80", R"("\U000f0000")"},
  };
  for (const QuoteCase& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.value));
    // The parser gets a view into this string, so it has to outlive the call.
    std::string arg = "-seed=" + c.value;
    FlagsOutcome got = parse({arg});
    EXPECT_EQ(got.exitStatus, 2);
    EXPECT_EQ(got.output, badValue(c.quoted));
  }
}

TEST(ParseFlags, NamesTheProgramAsInvoked) {
  std::vector<std::string_view> args{"-h"};
  // The name is used verbatim, with its path and its space.
  EXPECT_EQ(ParseFlags("./bin/x y", args).output,
            "Usage of ./bin/x y:\n  -seed\n    \tSeed database for development\n");
  // An empty name leaves nothing between "of " and the colon; those first 10 characters are all
  // that is compared.
  EXPECT_EQ(ParseFlags("", args).output.substr(0, 10), "Usage of :");
}

TEST(ParseCommandLine, SkipsTheProgramNameAndWritesToStandardError) {
  // If the program name were parsed as an argument, it would be the first non-flag and end the
  // parse, giving a run without seeding instead of the error for -nope.
  const char* argv[] = {"murvale", "-seed", "-nope"};
  // The capture has to start before the call. Reading it back ends it, so the second call below
  // needs a capture of its own; googletest allows only one at a time.
  testing::internal::CaptureStderr();
  FlagsOutcome got = ParseCommandLine(3, argv);
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(got.action, Action::kExit);
  EXPECT_EQ(got.exitStatus, 2);
  EXPECT_EQ(err, "flag provided but not defined: -nope\n" + kUsage);
  EXPECT_EQ(err, got.output);

  const char* seed[] = {"murvale", "--seed"};
  testing::internal::CaptureStderr();
  got = ParseCommandLine(2, seed);
  // A successful parse must leave standard error empty.
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  EXPECT_EQ(got.action, Action::kRun);
  EXPECT_TRUE(got.seed);
}

}  // namespace
}  // namespace murvale::app
