// The daemon's command line: -config in the forms -config PATH, -config=PATH and
// the same with two dashes, the switch -check (also -check=true or -check=false),
// and -help and -version, which end the reading. The last one given counts; reading
// stops at the first argument that is not an option, or after "--", and the
// arguments from there on are ignored (but kept, to be named).
#pragma once

#include <string>
#include <vector>

namespace quorvel {

inline constexpr const char* kDefaultConfigPath = "quorvel-cbridge.ini";

struct CommandLine {
  enum class Action { kRun, kHelp, kVersion, kBad };
  Action action = Action::kRun;
  std::string configPath = kDefaultConfigPath;
  bool check = false;  // test the setup and exit instead of running
  std::string error;   // for kBad: what was wrong, e.g. "flag needs an argument: -config"
  std::vector<std::string> ignored;  // for kRun: the arguments after the options
};

CommandLine parseCommandLine(const std::vector<std::string>& args);

// The usage summary: the options, their usage texts and defaults.
std::string usageText(const std::string& program);

// "quorvel-cbridge VERSION" and a line break, as -version prints it.
std::string versionText();

// What to say of arguments that the command line ignores: each one, quoted, and,
// when the first looks like a path, that -config names the configuration file.
std::string ignoredArgumentsText(const std::vector<std::string>& ignored);

}  // namespace quorvel
