// What the last-heard and configuration upload cycles hand back: the outcome, the
// rows delivered, and on failure exactly the line they logged.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "collect/lastheard.hpp"
#include "collect/snapshot.hpp"
#include "common/log.hpp"
#include "support/files.hpp"
#include "support/http_server.hpp"

namespace quorvel {
namespace {

using quorvel::testing::TempDir;
using quorvel::testing::TestHttpServer;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Runs the real cycles against two local HTTP servers, one playing the bridge and one the service,
// with the credential, progress and INI paths in a temporary directory. Each test gets a new
// fixture, so its state, files and captured log start fresh. Within a test, `state` carries over
// from one cycle to the next, which makes the order of the calls part of what is tested.
class CycleResultTest : public ::testing::Test {
 protected:
  CycleResultTest() {
    cfg.WebhookBaseURL = service.baseURL();
    cfg.DeviceID = "dev-1";
    cfg.CredentialFile = dir.file("credential.json");
    cfg.BaseURL = bridge.baseURL();
    cfg.CallMode = "netwatchfile";
    cfg.ProgressFile = dir.file("progress.json");
    cfg.RNCPINI = dir.file("rncp.ini");
    cfg.SendConfig = true;
    cred.SharedSecret = "secret";
    // The handler reads `bridgeStatus` and `report` at each request, so a test changes the
    // bridge's next answer by assigning to them.
    bridge.on("GET", "/report", [this](const httplib::Request&, httplib::Response& res) {
      res.status = bridgeStatus;
      res.set_content(report, "text/plain");
    });
    // Both webhook paths share one status and the body "busy", which is why the expected failure
    // lines end in "503: busy".
    for (const char* path : {"/webhook/cbridge/lastheard/delta", "/webhook/cbridge/inventory"}) {
      service.on("POST", path, [this](const httplib::Request&, httplib::Response& res) {
        res.status = serviceStatus;
        res.set_content("busy", "text/plain");
      });
    }
  }

  TempDir dir;
  TestHttpServer bridge;
  TestHttpServer service;
  Config cfg;
  Credential cred;
  State state;
  LogCapture log;
  std::string report = "one\ntwo\n";
  int serviceStatus = 200;
  int bridgeStatus = 200;
};

// Walks one state through sent, no new rows, a refused delivery, a failed poll and a cycle without
// a secret, comparing each result and then the whole log.
TEST_F(CycleResultTest, LastheardOutcomes) {
  using Outcome = LastheardResult::Outcome;
  EXPECT_EQ(runLastheardCycle(cfg, cred, state), (LastheardResult{Outcome::kSent, 2, ""}));
  // The report is unchanged and both lines were taken by the run before, so nothing is left to
  // send.
  EXPECT_EQ(runLastheardCycle(cfg, cred, state), (LastheardResult{Outcome::kNoNewRows, 0, ""}));

  // Only this line is new, hence the 1 dropped row expected below rather than 3.
  report += "three\n";
  serviceStatus = 503;
  const std::string refused = "lastheard webhook failed: webhook lastheard returned 503: busy";
  // The row's digest stays: it is dropped, never offered again.
  EXPECT_EQ(runLastheardCycle(cfg, cred, state),
            (LastheardResult{Outcome::kFailed, 0, refused, 1}));

  cfg.CallMode = "mqtt";
  const std::string unsupported = "lastheard poll failed: unsupported call_mode: mqtt";
  // The poll itself fails, so no row was taken and the dropped count is left at its default.
  EXPECT_EQ(runLastheardCycle(cfg, cred, state),
            (LastheardResult{Outcome::kFailed, 0, unsupported}));
  // One line per cycle, in order; using the same strings as above proves that the result carries
  // exactly the logged text.
  EXPECT_THAT(log.lines(),
              ElementsAre("lastheard sent rows=2", "lastheard poll returned no new rows", refused,
                          unsupported));

  log.clear();
  Credential noSecret;
  // Without a shared secret or a token the cycle hands back a default result and logs nothing,
  // although `state` and `cfg` are those of the earlier runs.
  EXPECT_EQ(runLastheardCycle(cfg, noSecret, state), LastheardResult{});
  EXPECT_THAT(log.lines(), IsEmpty());
}

TEST_F(CycleResultTest, RowsOfAFailedDeliveryCountAsDroppedOnlyWhenNotRetried) {
  using Outcome = LastheardResult::Outcome;
  serviceStatus = 503;
  const std::string refused = "lastheard webhook failed: webhook lastheard returned 503: busy";
  cfg.RetryFailedRows = true;
  // No dropped count is expected here: with retry on, the two rows stay on offer.
  EXPECT_EQ(runLastheardCycle(cfg, cred, state), (LastheardResult{Outcome::kFailed, 0, refused}));
  cfg.RetryFailedRows = false;
  // The same two rows are sent again and refused again, but now they count as dropped. Had the run
  // before kept their digests, this one would find no new rows.
  EXPECT_EQ(runLastheardCycle(cfg, cred, state),
            (LastheardResult{Outcome::kFailed, 0, refused, 2}));
  // Dropped, so the next failure has none left to drop.
  EXPECT_EQ(runLastheardCycle(cfg, cred, state), (LastheardResult{Outcome::kNoNewRows, 0, ""}));
}

TEST_F(CycleResultTest, WithoutIdlePollLinesOnlyAPollThatChangedNothingIsQuiet) {
  using Outcome = LastheardResult::Outcome;
  cfg.LogIdlePolls = false;
  report = "";
  // The first poll makes the absent list present: a change, and its line.
  EXPECT_EQ(runLastheardCycle(cfg, cred, state), (LastheardResult{Outcome::kNoNewRows, 0, ""}));
  EXPECT_THAT(log.lines(), ElementsAre("lastheard poll returned no new rows"));
  // Compares the exact text, so a change to the layout of the progress file fails here as well.
  EXPECT_EQ(testing::readFileOrEmpty(cfg.ProgressFile), "{\n  \"hashes\": []\n}");

  log.clear();
  EXPECT_EQ(runLastheardCycle(cfg, cred, state), (LastheardResult{Outcome::kNoNewRows, 0, ""}));
  EXPECT_THAT(log.lines(), IsEmpty());

  report = "one\n";
  EXPECT_EQ(runLastheardCycle(cfg, cred, state), (LastheardResult{Outcome::kSent, 1, ""}));
  // An idle poll after a delivery: its line must be absent from the list checked at the end.
  EXPECT_EQ(runLastheardCycle(cfg, cred, state), (LastheardResult{Outcome::kNoNewRows, 0, ""}));
  serviceStatus = 503;
  report = "one\ntwo\n";
  EXPECT_EQ(runLastheardCycle(cfg, cred, state).outcome, Outcome::kFailed);
  // The bridge's own error fails the poll before any delivery, so this line names netwatchfile and
  // not the webhook, though the service still answers 503.
  report = "down";
  bridgeStatus = 500;
  EXPECT_EQ(runLastheardCycle(cfg, cred, state).outcome, Outcome::kFailed);
  // Four cycles have run since the log was last found empty, but only three lines are expected:
  // turning idle lines off silences neither deliveries nor failures.
  EXPECT_THAT(log.lines(),
              ElementsAre("lastheard sent rows=1",
                          "lastheard webhook failed: webhook lastheard returned 503: busy",
                          "lastheard poll failed: netwatchfile returned 500: down"));
}

TEST_F(CycleResultTest, ConfigUploadOutcomes) {
  using Outcome = ConfigUploadResult::Outcome;
  // The INI file is not written until the next step, so the first upload fails on the file before
  // the service matters. The word in parentheses is the reason passed to the cycle.
  const std::string missing =
      "config upload failed (startup): stat " + cfg.RNCPINI + ": no such file or directory";
  EXPECT_EQ(runConfigUploadCycle(cfg, cred, "startup"),
            (ConfigUploadResult{Outcome::kFailed, missing}));

  dir.write("rncp.ini", "[General]\nname=x\n");
  EXPECT_EQ(runConfigUploadCycle(cfg, cred, "scheduled"), (ConfigUploadResult{Outcome::kSent, ""}));

  serviceStatus = 503;
  const std::string refused =
      "config webhook failed (scheduled): webhook inventory returned 503: busy";
  EXPECT_EQ(runConfigUploadCycle(cfg, cred, "scheduled"),
            (ConfigUploadResult{Outcome::kFailed, refused}));

  // With a token but no shared secret the upload goes out as a pending one, and its failure has
  // its own wording.
  Credential pending;
  pending.EnrollmentToken = "tok";
  const std::string pendingRefused =
      "pending config webhook failed (requested): pending inventory webhook returned 503: busy";
  EXPECT_EQ(runConfigUploadCycle(cfg, pending, "requested"),
            (ConfigUploadResult{Outcome::kFailed, pendingRefused}));
  ASSERT_EQ(log.lines().size(), 4u);
  EXPECT_EQ(log.lines()[0], missing);
  EXPECT_EQ(log.lines()[2], refused);
  EXPECT_EQ(log.lines()[3], pendingRefused);

  // Nothing to send with: uploads off, or neither a secret nor a token.
  log.clear();
  Credential nothing;
  EXPECT_EQ(runConfigUploadCycle(cfg, nothing, "scheduled"), ConfigUploadResult{});
  // `cred` still holds its secret, so the switch alone must be what stops this upload.
  cfg.SendConfig = false;
  EXPECT_EQ(runConfigUploadCycle(cfg, cred, "scheduled"), ConfigUploadResult{});
  EXPECT_THAT(log.lines(), IsEmpty());
}

}  // namespace
}  // namespace quorvel
