/*
 * Turns the argument list into a CommandLine and builds the texts that go with it.
 * parseCommandLine reads from left to right: -config and -check store their value and go on, while
 * help, version and any error set the action and return at once. It prints nothing and does not
 * exit; the outcome is left in the result for the caller.
 */
#include "command_line.hpp"

#include <cstddef>
#include <optional>
#include <string_view>

#include "common/text.hpp"
#include "common/version.hpp"

namespace quorvel {
namespace {

// The words a switch takes after "=", as command-line flags spell them; the
// configuration file's booleans (parseBoolWord) take more.
std::optional<bool> parseSwitchValue(std::string_view value) {
  // Matched exactly, letter case included: "True" is accepted, "tRUE" and "yes" are not.
  for (std::string_view word : {"1", "t", "T", "TRUE", "true", "True"}) {
    if (value == word) return true;
  }
  for (std::string_view word : {"0", "f", "F", "FALSE", "false", "False"}) {
    if (value == word) return false;
  }
  return std::nullopt;
}

}  // namespace

CommandLine parseCommandLine(const std::vector<std::string>& args) {
  CommandLine result;
  for (size_t i = 0; i < args.size(); ++i) {
    std::string_view arg = args[i];
    // The size test comes first so that arg[0] and arg[1] exist when they are read. "--" itself is
    // dropped from the ignored arguments, while any other stopping argument is kept as their
    // first.
    if (arg.size() < 2 || arg[0] != '-' || arg == "--") {
      // The first non-option (or a lone "-"), or the end of the options.
      result.ignored.assign(args.begin() + static_cast<ptrdiff_t>(i + (arg == "--" ? 1 : 0)),
                            args.end());
      break;
    }

    std::string_view name = arg.substr(arg[1] == '-' ? 2 : 1);
    // Refuses what is left of "---x" or "-=x", where no option name follows the dashes.
    if (name.empty() || name[0] == '-' || name[0] == '=') {
      result.action = CommandLine::Action::kBad;
      result.error = "bad flag syntax: " + std::string(arg);
      return result;
    }
    std::string_view value;
    bool hasValue = false;
    // Only the first "=" separates, so "-config=a=b" gives the path "a=b".
    if (size_t eq = name.find('='); eq != std::string_view::npos) {
      value = name.substr(eq + 1);
      name = name.substr(0, eq);
      hasValue = true;
    }

    // What follows is not looked at, so a later mistake in the arguments does not hide the help.
    // An error before this point has already returned.
    if (name == "h" || name == "help") {
      result.action = CommandLine::Action::kHelp;
      return result;
    }
    if (name == "version") {
      result.action = CommandLine::Action::kVersion;
      return result;
    }
    if (name == "check") {
      // A switch never takes the next argument as its value.
      std::optional<bool> on = hasValue ? parseSwitchValue(value) : true;
      // A bare -check counts as true, so only a word given after "=" can be invalid.
      if (!on) {
        result.action = CommandLine::Action::kBad;
        result.error = "invalid boolean value \"" + std::string(value) + "\" for -check";
        return result;
      }
      result.check = *on;
      continue;
    }
    if (name != "config") {
      result.action = CommandLine::Action::kBad;
      result.error = "flag provided but not defined: -" + std::string(name);
      return result;
    }
    if (!hasValue) {
      // The next argument is taken whatever it looks like: "-config -check" sets the path to
      // "-check" and leaves the check off.
      if (i + 1 >= args.size()) {
        result.action = CommandLine::Action::kBad;
        result.error = "flag needs an argument: -config";
        return result;
      }
      // Moving i on keeps the loop from reading the path again as an argument of its own.
      value = args[++i];
    }
    result.configPath = std::string(value);
  }
  return result;
}

std::string usageText(const std::string& program) {
  return "Usage of " + program +
         ":\n"
         "  -check\n"
         "    \ttest the setup (settings, bridge report, RNCP INI file, service connection) "
         "without sending anything, then exit\n"
         "  -config string\n"
         "    \tpath to quorvel-cbridge.ini (default \"" +
         std::string(kDefaultConfigPath) +
         "\")\n"
         "  -version\n"
         "    \tprint the version and exit\n";
}

std::string ignoredArgumentsText(const std::vector<std::string>& ignored) {
  // Appended piece by piece: `" " + quoted(arg)` trips a false -Wrestrict of g++ 12
  // at -O3.
  std::string text = "arguments after the options are ignored:";
  for (const std::string& arg : ignored) text.append(" ").append(quoted(arg));
  // The hint is left out when the first ignored argument starts with a dash, as after "-- -x",
  // since that looks like an option and not a path.
  if (!ignored.empty() && !ignored[0].starts_with("-")) {
    text.append(" (did you mean -config ").append(ignored[0]).append("?)");
  }
  return text;
}

std::string versionText() {
  return "quorvel-cbridge " + std::string(collectorVersion) + "\n";
}

}  // namespace quorvel
