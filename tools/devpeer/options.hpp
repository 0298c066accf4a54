// Command-line options of the development peer.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "common/error.hpp"

namespace quorvel::devpeer {

struct Options {
  // Listening (always on 127.0.0.1; 0 picks a free port).
  int bridgePort = 0;
  int servicePort = 0;
  std::string portFile;   // "bridge=PORT\nservice=PORT\n" once both listen
  std::string statsFile;  // stats JSON, every second and at exit
  double exitAfter = -1;  // seconds; negative: run until SIGINT/SIGTERM
  bool quiet = false;     // no per-row, per-content-line or per-poll lines

  // Bridge side.
  std::string rncpIni;  // sample RNCP INI written here at start
  double linesPerSecond = 1;
  int reportLines = 200;
  int initialLines = 5;
  int repeatPercent = 0;
  int crlfPercent = 20;
  uint64_t seed = 1;

  // Service side.
  double approveAfter = 5;  // 0: at first enrollment; negative: never
  double revokeAfter = -1;  // seconds after approval; negative: never
  bool forceInventory = false;
  std::string deviceId;
  std::string secret;
  bool preapprove = false;  // --device-id/--secret approved from the start
  int64_t maxSkewSeconds = 300;

  // Error injection.
  int failStatus = 0;
  std::string failPath = "/webhook/";
  int64_t failCount = -1;  // negative: unlimited
  int64_t failEvery = 0;
  std::string failBody;  // empty: a default body for the status
  int64_t delayMs = 0;
  bool stall = false;
};

// Parses argv. Sets `help` and returns default options for -h/--help.
Result<Options> parseOptions(const std::vector<std::string>& args, bool& help);

std::string usageText();

}  // namespace quorvel::devpeer
