/*
 * Collects totals and past data under one mutex, and hands readers copies, so they can use the
 * result without the lock. Delivered rows are held twice: in a set that reveals duplicates and in
 * a vector that keeps the order of first delivery. Served lines are held as digests, and the size
 * of that set is their distinct count.
 */
#include "ledger.hpp"

#include <nlohmann/json.hpp>

#include "common/crypto.hpp"

namespace quorvel::devpeer {

// The pointer to member selects the counter: count(&Counters::stalledRequests) adds 1 to that
// field.
void Ledger::count(int64_t Counters::*field, int64_t n) {
  std::lock_guard<std::mutex> lock(mu_);
  counters_.*field += n;
}

std::vector<bool> Ledger::recordRows(const std::vector<std::string>& rows) {
  std::lock_guard<std::mutex> lock(mu_);
  std::vector<bool> fresh;
  fresh.reserve(rows.size());
  for (const std::string& row : rows) {
    // insert() tells whether the row was absent. On an empty ledger the rows a, b, a give true,
    // true, false: three received, two distinct, one duplicate.
    bool isNew = delivered_.insert(row).second;
    if (isNew) deliveredInOrder_.push_back(row);
    fresh.push_back(isNew);
    ++counters_.rowsReceived;
    if (!isNew) ++counters_.duplicateRows;
  }
  counters_.distinctRows = static_cast<int64_t>(delivered_.size());
  return fresh;
}

void Ledger::recordServedLines(const std::vector<std::string>& lines) {
  std::vector<std::string> digests;
  digests.reserve(lines.size());
  // Hashing is done before the lock is taken, so a long report does not hold up other threads.
  for (const std::string& line : lines) {
    Digest d = sha256(line);
    digests.emplace_back(reinterpret_cast<const char*>(d.data()), d.size());
  }
  std::lock_guard<std::mutex> lock(mu_);
  for (std::string& d : digests) servedDigests_.insert(std::move(d));
  ++counters_.bridgeReportsServed;
  counters_.bridgeLinesServedDistinct = static_cast<int64_t>(servedDigests_.size());
}

void Ledger::recordConfig(bool masked, int64_t sensitiveLines) {
  std::lock_guard<std::mutex> lock(mu_);
  counters_.lastConfigMasked = masked;
  counters_.lastConfigSensitiveLines = sensitiveLines;
}

void Ledger::remember(BodyKind kind, std::string body) {
  std::lock_guard<std::mutex> lock(mu_);
  // The kind is used as the index, so adding a BodyKind means enlarging last_ too.
  last_[static_cast<int>(kind)] = std::move(body);
}

std::optional<std::string> Ledger::last(BodyKind kind) const {
  std::lock_guard<std::mutex> lock(mu_);
  return last_[static_cast<int>(kind)];
}

std::vector<std::string> Ledger::distinctRows() const {
  std::lock_guard<std::mutex> lock(mu_);
  return deliveredInOrder_;
}

Counters Ledger::counters() const {
  std::lock_guard<std::mutex> lock(mu_);
  return counters_;
}

std::string statsJSON(const Counters& c, int64_t bridgeLinesPublished, double uptimeSeconds) {
  // Keeps the keys in the order assigned below, where the plain json type would sort them.
  nlohmann::ordered_json j;
  j["enrollments"] = c.enrollments;
  j["approvals"] = c.approvals;
  j["revocations"] = c.revocations;
  j["inventory_signed"] = c.inventorySigned;
  j["inventory_pending"] = c.inventoryPending;
  j["lastheard_posts"] = c.lastheardPosts;
  j["rows_received"] = c.rowsReceived;
  j["distinct_rows"] = c.distinctRows;
  j["duplicate_rows"] = c.duplicateRows;
  j["bad_signatures"] = c.badSignatures;
  j["rejected_401"] = c.rejected401;
  j["bad_requests"] = c.badRequests;
  j["injected_failures"] = c.injectedFailures;
  j["stalled_requests"] = c.stalledRequests;
  j["bridge_reports_served"] = c.bridgeReportsServed;
  j["bridge_lines_published"] = bridgeLinesPublished;
  j["bridge_lines_served_distinct"] = c.bridgeLinesServedDistinct;
  j["last_config_masked"] = c.lastConfigMasked;
  j["last_config_sensitive_lines"] = c.lastConfigSensitiveLines;
  // Drops the fraction: 59.9 is written as 59.
  j["uptime_seconds"] = static_cast<int64_t>(uptimeSeconds);
  return j.dump(2) + "\n";
}

}  // namespace quorvel::devpeer
