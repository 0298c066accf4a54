/*
 * Keeps the latest outcome of the daemon's cycles and reloads and renders it as one line on
 * demand. Each record overload changes only what belongs to its own cycle, and one counter shared
 * by the three cycles stamps each failure, so that render can tell which came last. Rendering
 * changes no state, so it can be repeated between records.
 */
#include "status_line.hpp"

#include <ctime>

#include "common/text.hpp"

namespace quorvel {
namespace {

// "2026-12-17 10:00:02 UTC"
std::string formatUTC(int64_t unixSeconds) {
  const auto t = static_cast<time_t>(unixSeconds);
  struct tm utc {};
  gmtime_r(&t, &utc);
  char buf[40];
  size_t n = strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S UTC", &utc);
  return std::string(buf, n);
}

// The first `limit` characters of `text` (an invalid byte counts as one), with
// "..." when something was cut.
std::string cutToChars(std::string_view text, size_t limit) {
  // `at` counts bytes and `chars` counts characters, so the cut falls between characters: "aéb" (4
  // bytes) with limit 2 stops at byte 3 and gives "aé...". The dots come on top of the limit.
  size_t at = 0;
  for (size_t chars = 0; at < text.size() && chars < limit; ++chars) {
    char32_t c;
    size_t n = decodeUTF8(text.substr(at), c);
    at += n == 0 ? 1 : n;
  }
  if (at >= text.size()) return std::string(text);
  return std::string(text.substr(0, at)) + "...";
}

}  // namespace

void StatusLine::setFailure(std::optional<Failure>& slot, const std::string& line) {
  // A failure that repeats gets a new number too, and so becomes the latest again.
  slot = Failure{line, ++failures_};
}

void StatusLine::record(const LastheardResult& result, int64_t unixSeconds) {
  using Outcome = LastheardResult::Outcome;
  // Returning before any member changes keeps the previous poll's remark and failure on the line.
  if (result.outcome == Outcome::kSkipped) return;
  lastPollFoundNothing_ = result.outcome == Outcome::kNoNewRows;
  if (result.outcome == Outcome::kFailed) {
    setFailure(lastheardFailure_, result.failure);
    droppedRows_ += result.dropped;
    return;
  }
  // A poll without new rows also ends here, so it clears an earlier delivery failure; deliveredAt_
  // still moves only when rows were sent.
  lastheardFailure_.reset();
  if (result.outcome == Outcome::kSent) {
    deliveredAt_ = unixSeconds;
    deliveredRows_ = result.rows;
  }
}

void StatusLine::record(const EnrollmentCycleResult& result) {
  if (result.failure.empty()) {
    enrollmentFailure_.reset();
  } else {
    setFailure(enrollmentFailure_, result.failure);
  }
}

void StatusLine::record(const ConfigUploadResult& result) {
  if (result.outcome == ConfigUploadResult::Outcome::kFailed) {
    setFailure(uploadFailure_, result.failure);
  } else if (result.outcome == ConfigUploadResult::Outcome::kSent) {
    // Other outcomes leave the slot alone: a cycle that uploaded nothing does not prove that an
    // earlier failure is over.
    uploadFailure_.reset();
  }
}

void StatusLine::recordReload(std::string failure) {
  reloadFailure_ = std::move(failure);
}

std::string StatusLine::render(std::string_view deviceID, bool enrolled) const {
  std::string line = enrolled ? "enrolled" : "pending approval";
  line += " device=";
  line += deviceID.empty() ? std::string_view("unassigned") : deviceID;
  if (deliveredAt_) {
    line +=
        "; last delivery " + formatUTC(*deliveredAt_) + " rows=" + std::to_string(deliveredRows_);
  } else {
    line += "; no delivery yet";
  }
  if (lastPollFoundNothing_) line += "; last poll: no new rows";
  if (droppedRows_ > 0) {
    line += "; rows dropped by failed deliveries: " + std::to_string(droppedRows_);
  }

  const Failure* latest = nullptr;
  for (const auto* slot : {&lastheardFailure_, &enrollmentFailure_, &uploadFailure_}) {
    // With last-heard failure 3 and upload failure 5, the upload's is shown; once an upload
    // succeeds, failure 3 shows again if its slot is still set.
    if (*slot && (latest == nullptr || (*slot)->order > latest->order)) latest = &**slot;
  }
  if (latest != nullptr) line += "; last failure: " + cutToChars(latest->line, kMaxFailureChars);
  if (!reloadFailure_.empty()) {
    line += "; reload failed: " + cutToChars(reloadFailure_, kMaxFailureChars);
  }
  return line;
}

}  // namespace quorvel
