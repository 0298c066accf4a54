// The one-line status the daemon gives the service manager after each cycle, as
// `systemctl status` shows it:
//   enrolled device=dev-1; last delivery 2026-12-17 10:00:02 UTC rows=12; last poll: no new rows
//   pending approval device=unassigned; no delivery yet; last failure: bridge enrollment
//   failed (startup): enrollment returned 503: down for maintenance
//   enrolled device=dev-1; last delivery ... rows=3; rows dropped by failed deliveries: 75
// It holds the device id, times and counts, never a secret, a token or a row. A
// failure is the line that was logged for it, cut to kMaxFailureChars characters; it
// stays until a later run of the same cycle succeeds, and only the latest is shown.
// Rows dropped are those of failed deliveries that are not offered again, counted
// since the process started. A reload that failed is shown, cut alike, until the
// next reload.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "collect/lastheard.hpp"
#include "collect/snapshot.hpp"
#include "service/approval.hpp"

namespace quorvel {

inline constexpr size_t kMaxFailureChars = 200;

class StatusLine {
 public:
  // Records what a cycle did; `unixSeconds` is when the last-heard cycle ended.
  void record(const LastheardResult& result, int64_t unixSeconds);
  void record(const EnrollmentCycleResult& result);
  void record(const ConfigUploadResult& result);
  // A reload's outcome: the line logged for its failure, or empty after a success.
  void recordReload(std::string failure);

  // The line for the bridge as it is now: `enrolled` when a shared secret is in
  // effect; an empty `deviceID` is shown as "unassigned".
  std::string render(std::string_view deviceID, bool enrolled) const;

 private:
  struct Failure {
    std::string line;
    uint64_t order = 0;  // larger is later
  };
  void setFailure(std::optional<Failure>& slot, const std::string& line);

  std::optional<int64_t> deliveredAt_;
  size_t deliveredRows_ = 0;
  bool lastPollFoundNothing_ = false;
  std::optional<Failure> lastheardFailure_;
  std::optional<Failure> enrollmentFailure_;
  std::optional<Failure> uploadFailure_;
  uint64_t failures_ = 0;
  uint64_t droppedRows_ = 0;
  std::string reloadFailure_;
};

}  // namespace quorvel
