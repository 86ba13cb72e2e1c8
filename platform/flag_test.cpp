/*
 * Exercises FlagSet through a fixture that registers the service's port and binDir plus a bool -v
 * and writes all output to a string. Table-driven cases cover the accepted syntax and the
 * remaining arguments, each error message followed by the full usage, help handling, the defaults
 * listing and the exit codes of ParseOrExit.
 */
#include "platform/flag.h"

#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

using platform::flag::FlagSet;
using platform::flag::ParseResult;

// The options of the service plus a bool, in a set that writes to a string.
struct Fixture {
  // out is declared before flags, so it is built first and destroyed last, outliving the stream
  // pointer flags keeps.
  Fixture() : flags("core") {
    flags.SetOutput(&out);
    port = flags.Int("port", 8080, "server port");
    binDir = flags.String("binDir", "", "dir for image processing executables");
    verbose = flags.Bool("v", false, "verbose");
  }
  std::ostringstream out;
  FlagSet flags;
  int64_t* port;
  std::string* binDir;
  bool* verbose;
};

// The listing runs in name order, binDir then port then v; only port has a non-zero default, and "
// -v" is short enough to keep its help on the same line.
const char* const kUsage =
    "Usage of core:\n"
    "  -binDir string\n"
    "    \tdir for image processing executables\n"
    "  -port int\n"
    "    \tserver port (default 8080)\n"
    "  -v\tverbose\n";

TEST(FlagParse, AcceptedForms) {
  struct Case {
    const char* name;
    std::vector<std::string> args;
    int64_t port;
    std::string binDir;
    bool verbose;
    std::vector<std::string> rest;
  };
  // In "bool never eats the next argument" the bool takes no separate value, so "false" stays in
  // rest and verbose is true; in "lone dash is an argument" parsing stops at "-", leaving "-v"
  // unparsed.
  const Case cases[] = {
      {"defaults", {}, 8080, "", false, {}},
      {"separate value", {"-port", "9000"}, 9000, "", false, {}},
      {"joined value", {"-port=9000", "-binDir=/x=y"}, 9000, "/x=y", false, {}},
      {"double dash", {"--port", "1", "--binDir", "b"}, 1, "b", false, {}},
      {"hex, octal and sign", {"-port", "0x1F"}, 31, "", false, {}},
      {"leading zero is octal", {"-port=010"}, 8, "", false, {}},
      {"negative", {"-port=-5"}, -5, "", false, {}},
      {"bool alone", {"-v", "-port", "2"}, 2, "", true, {}},
      {"bool never eats the next argument", {"-v", "false"}, 8080, "", true, {"false"}},
      {"bool with value", {"-v=false"}, 8080, "", false, {}},
      {"empty string value", {"-binDir", ""}, 8080, "", false, {}},
      {"stops at first non-option", {"-port", "3", "run", "-v"}, 3, "", false, {"run", "-v"}},
      {"lone dash is an argument", {"-", "-v"}, 8080, "", false, {"-", "-v"}},
      {"double dash ends options", {"--", "-port", "4"}, 8080, "", false, {"-port", "4"}},
      {"last one wins", {"-port", "1", "-port", "2"}, 2, "", false, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    // ASSERT ends this case on failure and shows what was written, i.e. the error message and
    // usage.
    ASSERT_EQ(f.flags.Parse(c.args), ParseResult::kOk) << f.out.str();
    EXPECT_EQ(*f.port, c.port);
    EXPECT_EQ(*f.binDir, c.binDir);
    EXPECT_EQ(*f.verbose, c.verbose);
    EXPECT_EQ(f.flags.Args(), c.rest);
    EXPECT_EQ(f.out.str(), "");
  }
}

TEST(FlagParse, ErrorsPrintMessageThenUsage) {
  struct Case {
    std::vector<std::string> args;
    const char* message;
  };
  // "-port=" gives an empty value that parseInt rejects, "0x" has a prefix with no digits, and
  // twenty nines exceed int64 and report range rather than syntax.
  const Case cases[] = {
      {{"-bogus"}, "flag provided but not defined: -bogus"},
      {{"--bogus=1"}, "flag provided but not defined: -bogus"},
      {{"-port", "abc"}, "invalid value \"abc\" for flag -port: parse error"},
      {{"-port="}, "invalid value \"\" for flag -port: parse error"},
      {{"-port", "0x"}, "invalid value \"0x\" for flag -port: parse error"},
      {{"-port", "99999999999999999999"},
       "invalid value \"99999999999999999999\" for flag -port: value out of range"},
      {{"-port"}, "flag needs an argument: -port"},
      {{"-v=maybe"}, "invalid boolean value \"maybe\" for -v: parse error"},
      {{"---port"}, "bad flag syntax: ---port"},
      {{"-=1"}, "bad flag syntax: -=1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    Fixture f;
    EXPECT_EQ(f.flags.Parse(c.args), ParseResult::kError);
    // The output must be exactly the message line followed by the listing, with nothing before or
    // after.
    EXPECT_EQ(f.out.str(), std::string(c.message) + "\n" + kUsage);
  }
}

TEST(FlagParse, HelpPrintsUsageOnly) {
  for (const char* arg : {"-h", "-help", "--help"}) {
    SCOPED_TRACE(arg);
    Fixture f;
    // The option before help takes effect, but "-bogus" after it is never read because help stops
    // parsing at once; only the listing is printed, with no message.
    EXPECT_EQ(f.flags.Parse({"-port", "1", arg, "-bogus"}), ParseResult::kHelp);
    EXPECT_EQ(f.out.str(), kUsage);
  }
}

TEST(FlagParse, DefinedHelpOptionIsAnOrdinaryOption) {
  FlagSet flags("x");
  std::ostringstream out;
  flags.SetOutput(&out);
  // Defining "h" turns off the built-in help: -h just sets the bool and nothing is printed.
  bool* h = flags.Bool("h", false, "");
  EXPECT_EQ(flags.Parse({"-h"}), ParseResult::kOk);
  EXPECT_TRUE(*h);
  EXPECT_EQ(out.str(), "");
}

TEST(FlagUsage, DefaultsShownOnlyWhenNotZero) {
  FlagSet flags("tool");
  std::ostringstream out;
  flags.SetOutput(&out);
  // Covers a two-line help text, a string default containing quotes, a zero int default that is
  // omitted and a true bool default that is shown.
  flags.String("name", "a \"b\"", "who\nsecond line");
  flags.Int("n", 0, "count");
  flags.Bool("on", true, "switch");
  flags.PrintDefaults();
  // "n" sorts before "name", and "  -on" is five characters long, so even this bool gets its help
  // on a new line.
  EXPECT_EQ(out.str(),
            "  -n int\n"
            "    \tcount\n"
            "  -name string\n"
            "    \twho\n"
            "    \tsecond line (default \"a \\\"b\\\"\")\n"
            "  -on\n"
            "    \tswitch (default true)\n");
}

TEST(FlagParseOrExit, ExitCodes) {
  // EXPECT_EXIT runs the lambda in a child process; exit 42 marks that ParseOrExit returned
  // instead of ending the process.
  auto run = [](std::vector<std::string> args) {
    Fixture f;
    std::vector<char*> argv;
    // program and the by-value args own the strings, so the char* entries stay valid and writable
    // during the call.
    std::string program = "core";
    argv.push_back(program.data());
    for (auto& a : args) argv.push_back(a.data());
    platform::flag::ParseOrExit(f.flags, static_cast<int>(argv.size()), argv.data());
    std::exit(42);  // parsed fine: the caller goes on
  };
  EXPECT_EXIT(run({"-h"}), ::testing::ExitedWithCode(0), "");
  EXPECT_EXIT(run({"-bogus"}), ::testing::ExitedWithCode(2), "");
  EXPECT_EXIT(run({"-port", "7"}), ::testing::ExitedWithCode(42), "");
}

}  // namespace
