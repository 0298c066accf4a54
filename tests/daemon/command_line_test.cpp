/*
 * Feeds argument lists to parseCommandLine and compares the action, configuration path, check
 * switch, ignored arguments and error text it returns. Most tests are tables of cases with one
 * loop that prints enough of the failing case to find it. The expected strings are exact, so
 * rewording a message in the parser means changing it here too. The ignored arguments from one
 * parse are also passed to ignoredArgumentsText, and the usage text is searched for fragments.
 */
#include "command_line.hpp"

#include <gtest/gtest.h>

namespace quorvel {
namespace {

using Action = CommandLine::Action;

TEST(CommandLine, ReadsTheConfigOptionInEveryForm) {
  struct Case {
    std::vector<std::string> args;
    Action action;
    std::string path;
  } cases[] = {
      {{}, Action::kRun, "quorvel-cbridge.ini"},
      {{"-config", "a.ini"}, Action::kRun, "a.ini"},
      {{"--config", "a.ini"}, Action::kRun, "a.ini"},
      {{"-config=a.ini"}, Action::kRun, "a.ini"},
      {{"--config=a=b.ini"}, Action::kRun, "a=b.ini"},
      {{"-config=", "x"}, Action::kRun, ""},
      {{"-config", "-odd-name.ini"}, Action::kRun, "-odd-name.ini"},
      {{"-config", "a.ini", "--config", "b.ini"}, Action::kRun, "b.ini"},
      {{"-config", "a.ini", "rest", "-config", "b.ini"}, Action::kRun, "a.ini"},
      {{"--", "-config", "b.ini"}, Action::kRun, "quorvel-cbridge.ini"},
      {{"-", "-config", "b.ini"}, Action::kRun, "quorvel-cbridge.ini"},
      {{"-h"}, Action::kHelp, "quorvel-cbridge.ini"},
      {{"--help"}, Action::kHelp, "quorvel-cbridge.ini"},
      {{"-config", "a.ini", "-help"}, Action::kHelp, "a.ini"},
      {{"stop", "-bogus"}, Action::kRun, "quorvel-cbridge.ini"},
      {{"-version"}, Action::kVersion, "quorvel-cbridge.ini"},
      {{"--version", "-bogus"}, Action::kVersion, "quorvel-cbridge.ini"},
  };
  for (const auto& c : cases) {
    CommandLine got = parseCommandLine(c.args);
    // Brackets keep argument boundaries visible: {"-config=", "x"} prints as [-config=][x].
    std::string joined;
    for (const auto& a : c.args) joined += "[" + a + "]";
    EXPECT_EQ(got.action, c.action) << joined;
    if (c.action != Action::kBad) {
      EXPECT_EQ(got.configPath, c.path) << joined;
    }
  }
}

// The last setting wins, so "-check=false" after "-check" turns the switch off again.
TEST(CommandLine, CheckIsASwitchInTheSameSyntax) {
  struct Case {
    std::vector<std::string> args;
    bool check;
    std::string path;
  } cases[] = {
      {{}, false, "quorvel-cbridge.ini"},
      {{"-check"}, true, "quorvel-cbridge.ini"},
      {{"--check", "-config", "a.ini"}, true, "a.ini"},
      {{"-config=a.ini", "-check"}, true, "a.ini"},
      {{"-check=true"}, true, "quorvel-cbridge.ini"},
      {{"--check=0"}, false, "quorvel-cbridge.ini"},
      {{"-check", "-check=false"}, false, "quorvel-cbridge.ini"},
      // A switch takes no separate value: "false" ends the options.
      {{"-check", "false", "-config", "a.ini"}, true, "quorvel-cbridge.ini"},
      {{"rest", "-check"}, false, "quorvel-cbridge.ini"},
  };
  for (const auto& c : cases) {
    CommandLine got = parseCommandLine(c.args);
    std::string joined;
    for (const auto& a : c.args) joined += "[" + a + "]";
    EXPECT_EQ(got.action, Action::kRun) << joined;
    EXPECT_EQ(got.check, c.check) << joined;
    EXPECT_EQ(got.configPath, c.path) << joined;
  }
  // Help takes over the action even when the check switch came first.
  EXPECT_EQ(parseCommandLine({"-check", "-h"}).action, Action::kHelp);
}

// The "--" that ends the options is dropped from the ignored arguments, but a lone "-" is kept. In
// these cases the -config hint appears when the first ignored argument has no leading dash. A
// newline inside an argument is shown as \n, which keeps the message on one line.
TEST(CommandLine, KeepsTheIgnoredArgumentsToNameThem) {
  struct Case {
    std::vector<std::string> args;
    std::vector<std::string> ignored;
    std::string said;
  } cases[] = {
      {{"-config", "a.ini"}, {}, ""},
      {{"-check", "/etc/q.ini"},
       {"/etc/q.ini"},
       "arguments after the options are ignored: \"/etc/q.ini\" (did you mean -config "
       "/etc/q.ini?)"},
      {{"-config", "a.ini", "b", "-config", "c"},
       {"b", "-config", "c"},
       "arguments after the options are ignored: \"b\" \"-config\" \"c\" (did you mean "
       "-config b?)"},
      {{"--", "-config", "b.ini"},
       {"-config", "b.ini"},
       "arguments after the options are ignored: \"-config\" \"b.ini\""},
      {{"-", "x\ny"}, {"-", "x\ny"}, "arguments after the options are ignored: \"-\" \"x\\ny\""},
  };
  for (const Case& c : cases) {
    const CommandLine got = parseCommandLine(c.args);
    EXPECT_EQ(got.action, Action::kRun);
    EXPECT_EQ(got.ignored, c.ignored);
    if (!c.ignored.empty()) {
      EXPECT_EQ(ignoredArgumentsText(got.ignored), c.said);
    }
  }
}

// Errors about a known option name it with one dash however it was typed, so "--config" is
// reported as -config; bad syntax is quoted as given. Names must match in full: "-checks" is
// unknown, not -check with a suffix. An empty value is an error for the switch, although -config
// accepts one.
TEST(CommandLine, RejectsUnknownOptionsAndMissingValues) {
  struct Case {
    std::vector<std::string> args;
    std::string error;
  } cases[] = {
      {{"-bogus"}, "flag provided but not defined: -bogus"},
      {{"-config"}, "flag needs an argument: -config"},
      {{"-config=a", "--config"}, "flag needs an argument: -config"},
      {{"---config", "a"}, "bad flag syntax: ---config"},
      {{"-=x"}, "bad flag syntax: -=x"},
      {{"-check=yes"}, "invalid boolean value \"yes\" for -check"},
      {{"--check="}, "invalid boolean value \"\" for -check"},
      {{"-checks"}, "flag provided but not defined: -checks"},
  };
  for (const auto& c : cases) {
    CommandLine got = parseCommandLine(c.args);
    EXPECT_EQ(got.action, Action::kBad) << c.error;
    EXPECT_EQ(got.error, c.error);
  }
}

TEST(CommandLine, UsageNamesTheOptionsTheirTextsAndDefault) {
  std::string usage = usageText("quorvel-cbridge");
  // The option and its text stand on two lines, the second indented by four spaces and a tab.
  EXPECT_NE(usage.find("  -check\n    \ttest the setup"), std::string::npos) << usage;
  EXPECT_NE(usage.find("-config"), std::string::npos);
  EXPECT_NE(usage.find("path to quorvel-cbridge.ini"), std::string::npos);
  EXPECT_NE(usage.find("(default \"quorvel-cbridge.ini\")"), std::string::npos);
  EXPECT_NE(usage.find("  -version\n    \tprint the version and exit"), std::string::npos);
}

}  // namespace
}  // namespace quorvel
