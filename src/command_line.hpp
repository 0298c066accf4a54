// The daemon's command line: one option, -config, in the forms -config PATH,
// -config=PATH and the same with two dashes. The last one given counts; reading
// stops at the first argument that is not an option, or after "--".
#pragma once

#include <string>
#include <vector>

namespace quorvel {

inline constexpr const char* kDefaultConfigPath = "quorvel-cbridge.ini";

struct CommandLine {
  enum class Action { kRun, kHelp, kBad };
  Action action = Action::kRun;
  std::string configPath = kDefaultConfigPath;
  std::string error;  // for kBad: what was wrong, e.g. "flag needs an argument: -config"
};

CommandLine parseCommandLine(const std::vector<std::string>& args);

// The usage summary: the option, its usage text and its default.
std::string usageText(const std::string& program);

}  // namespace quorvel
