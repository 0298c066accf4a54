// What the peer has seen and served: counters, the rows delivered so far, the lines
// the bridge has published, and the last body of each kind. Safe from any thread.
#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_set>
#include <vector>

namespace quorvel::devpeer {

struct Counters {
  int64_t enrollments = 0;
  int64_t approvals = 0;
  int64_t revocations = 0;
  int64_t inventorySigned = 0;
  int64_t inventoryPending = 0;
  int64_t lastheardPosts = 0;
  int64_t rowsReceived = 0;
  int64_t distinctRows = 0;
  int64_t duplicateRows = 0;
  int64_t badSignatures = 0;
  int64_t rejected401 = 0;
  int64_t badRequests = 0;
  int64_t injectedFailures = 0;
  int64_t stalledRequests = 0;
  int64_t bridgeReportsServed = 0;
  int64_t bridgeLinesServedDistinct = 0;
  bool lastConfigMasked = false;
  int64_t lastConfigSensitiveLines = 0;
};

// The three kinds of body kept for GET /devpeer/last/<kind>.
enum class BodyKind { Enroll, Inventory, Lastheard };

class Ledger {
 public:
  void count(int64_t Counters::*field, int64_t n = 1);

  // Records the rows of one accepted last-heard post; for each row, whether it was
  // delivered for the first time. A row delivered before, in an earlier post or
  // earlier in this one, is a duplicate.
  std::vector<bool> recordRows(const std::vector<std::string>& rows);

  // Records the trimmed, non-empty lines of one report the bridge served.
  void recordServedLines(const std::vector<std::string>& lines);

  void recordConfig(bool masked, int64_t sensitiveLines);

  void remember(BodyKind kind, std::string body);
  std::optional<std::string> last(BodyKind kind) const;

  std::vector<std::string> distinctRows() const;
  Counters counters() const;

 private:
  mutable std::mutex mu_;
  Counters counters_;
  std::unordered_set<std::string> delivered_;
  std::vector<std::string> deliveredInOrder_;
  std::unordered_set<std::string> servedDigests_;
  std::optional<std::string> last_[3];
};

// The stats JSON of GET /devpeer/stats and --stats-file.
std::string statsJSON(const Counters& c, int64_t bridgeLinesPublished, double uptimeSeconds);

}  // namespace quorvel::devpeer
