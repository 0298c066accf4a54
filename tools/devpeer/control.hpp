// The runtime control API: POST /devpeer/control with a JSON object of changes.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "behaviour.hpp"
#include "common/error.hpp"

namespace quorvel::devpeer {

struct ControlRequest {
  Knobs knobs;  // the current knobs with the requested changes applied
  bool knobsChanged = false;
  bool failureChanged = false;  // a fail_* key was given
  std::optional<double> approveAfter;
  std::optional<double> revokeAfter;  // negative: never
  std::optional<double> linesPerSecond;
  std::optional<int> repeatPercent;
  std::optional<int> crlfPercent;
  std::optional<bool> bridgeDown;
  int64_t bridgeAddLines = 0;
  bool approveNow = false;
  bool revokeNow = false;
  bool forceInventory = false;
  std::vector<std::string> applied;  // the keys given
};

// Validates the whole request before anything is applied: an unknown key or a value
// of the wrong type fails and changes nothing.
Result<ControlRequest> parseControlRequest(std::string_view body, const Knobs& current);

// The keys parseControlRequest accepts, for the help text and error messages.
const std::vector<std::string>& controlKeys();

}  // namespace quorvel::devpeer
