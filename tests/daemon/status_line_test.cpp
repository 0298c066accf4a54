// The status line given to the service manager after each cycle.
#include "status_line.hpp"

#include <gtest/gtest.h>

#include <string>

namespace quorvel {
namespace {

using Lastheard = LastheardResult::Outcome;
using Upload = ConfigUploadResult::Outcome;

constexpr int64_t k100002 = 1797501602;  // 2026-12-17 10:00:02 UTC

LastheardResult lastheard(Lastheard outcome, size_t rows = 0, std::string failure = "") {
  return {outcome, rows, std::move(failure)};
}

EnrollmentCycleResult enrollment(std::string failure) {
  return {EnrollmentOutcome{}, std::move(failure)};
}

TEST(StatusLine, NamesTheBridgeAndTheLastDelivery) {
  StatusLine status;
  EXPECT_EQ(status.render("", false), "pending approval device=unassigned; no delivery yet");
  status.record(lastheard(Lastheard::kSkipped), k100002);
  EXPECT_EQ(status.render("dev-2", false), "pending approval device=dev-2; no delivery yet");

  status.record(lastheard(Lastheard::kSent, 12), k100002);
  EXPECT_EQ(status.render("dev-1", true),
            "enrolled device=dev-1; last delivery 2026-12-17 10:00:02 UTC rows=12");
  status.record(lastheard(Lastheard::kNoNewRows), k100002 + 298);
  EXPECT_EQ(status.render("dev-1", true),
            "enrolled device=dev-1; last delivery 2026-12-17 10:00:02 UTC rows=12; "
            "last poll: no new rows");
  status.record(lastheard(Lastheard::kSent, 3), k100002 + 298);
  EXPECT_EQ(status.render("dev-1", true),
            "enrolled device=dev-1; last delivery 2026-12-17 10:05:00 UTC rows=3");
}

TEST(StatusLine, ShowsTheLatestFailureUntilItsCycleSucceeds) {
  StatusLine status;
  const std::string prefix = "enrolled device=dev-1; no delivery yet";
  status.record(enrollment("bridge enrollment failed (startup): enrollment returned 503: down"));
  EXPECT_EQ(status.render("dev-1", true),
            prefix +
                "; last failure: bridge enrollment failed (startup): enrollment returned "
                "503: down");
  status.record(lastheard(Lastheard::kFailed, 0, "lastheard poll failed: connection refused"),
                k100002);
  status.record(ConfigUploadResult{Upload::kFailed, "config upload failed (scheduled): gone"});
  EXPECT_EQ(status.render("dev-1", true),
            prefix + "; last failure: config upload failed (scheduled): gone");

  // A skipped run proves nothing; a successful one clears its own failure only.
  status.record(ConfigUploadResult{Upload::kSkipped, ""});
  EXPECT_EQ(status.render("dev-1", true),
            prefix + "; last failure: config upload failed (scheduled): gone");
  status.record(ConfigUploadResult{Upload::kSent, ""});
  EXPECT_EQ(status.render("dev-1", true),
            prefix + "; last failure: lastheard poll failed: connection refused");
  status.record(lastheard(Lastheard::kSkipped), k100002);
  EXPECT_EQ(status.render("dev-1", true),
            prefix + "; last failure: lastheard poll failed: connection refused");
  status.record(lastheard(Lastheard::kNoNewRows), k100002);
  EXPECT_EQ(status.render("dev-1", true),
            prefix +
                "; last poll: no new rows; last failure: bridge enrollment failed "
                "(startup): enrollment returned 503: down");
  status.record(enrollment(""));
  EXPECT_EQ(status.render("dev-1", true), prefix + "; last poll: no new rows");
}

TEST(StatusLine, CutsALongFailureAtACharacter) {
  std::string text = "lastheard poll failed: ";
  while (text.size() < 600) text += "\xc3\xa9";  // é
  StatusLine status;
  status.record(lastheard(Lastheard::kFailed, 0, text), k100002);
  const std::string line = status.render("d", true);
  const std::string shown = line.substr(line.find("last failure: ") + 14);
  // 23 ASCII characters and 177 of two bytes each.
  EXPECT_EQ(shown, text.substr(0, 23 + 177 * 2) + "...");

  // Exactly the limit is not cut; an invalid byte counts as one character.
  const std::string exact = std::string(199, 'x') + "\xff";
  status.record(lastheard(Lastheard::kFailed, 0, exact), k100002);
  EXPECT_EQ(status.render("d", true), "enrolled device=d; no delivery yet; last failure: " + exact);
}

TEST(StatusLine, CountsDroppedRowsAndShowsAFailedReloadUntilTheNext) {
  StatusLine status;
  const std::string sent = "enrolled device=d; last delivery 2026-12-17 10:00:02 UTC rows=2";
  status.record(lastheard(Lastheard::kSent, 2), k100002);
  const std::string refused = "lastheard webhook failed: webhook lastheard returned 503: busy";
  status.record({Lastheard::kFailed, 0, refused, 3}, k100002);
  status.record({Lastheard::kFailed, 0, "lastheard poll failed: refused", 0}, k100002);
  status.record({Lastheard::kFailed, 0, refused, 4}, k100002);
  const std::string dropped = sent + "; rows dropped by failed deliveries: 7";
  EXPECT_EQ(status.render("d", true), dropped + "; last failure: " + refused);
  // A later success clears the failure, never the count.
  status.record(lastheard(Lastheard::kNoNewRows), k100002);
  EXPECT_EQ(status.render("d", true),
            sent + "; last poll: no new rows" + "; rows dropped by failed deliveries: 7");

  status.recordReload("config error: unclosed section: [cbridge");
  EXPECT_EQ(status.render("d", true), sent +
                                          "; last poll: no new rows; rows dropped by failed "
                                          "deliveries: 7; reload failed: config error: unclosed "
                                          "section: [cbridge");
  status.recordReload("");
  EXPECT_EQ(status.render("d", true),
            sent + "; last poll: no new rows" + "; rows dropped by failed deliveries: 7");
}

}  // namespace
}  // namespace quorvel
