// The daemon's command line: -config in the forms -config PATH, -config=PATH and
// the same with two dashes, and the switch -check (also -check=true or
// -check=false). The last one given counts; reading stops at the first argument
// that is not an option, or after "--".
#pragma once

#include <string>
#include <vector>

namespace quorvel {

inline constexpr const char* kDefaultConfigPath = "quorvel-cbridge.ini";

struct CommandLine {
  enum class Action { kRun, kHelp, kBad };
  Action action = Action::kRun;
  std::string configPath = kDefaultConfigPath;
  bool check = false;  // test the setup and exit instead of running
  std::string error;   // for kBad: what was wrong, e.g. "flag needs an argument: -config"
};

CommandLine parseCommandLine(const std::vector<std::string>& args);

// The usage summary: the options, their usage texts and defaults.
std::string usageText(const std::string& program);

}  // namespace quorvel
