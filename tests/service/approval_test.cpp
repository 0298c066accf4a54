#include "service/approval.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <optional>

#include "common/log.hpp"
#include "support/files.hpp"
#include "support/http_server.hpp"

namespace quorvel {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::StartsWith;
using testing::TestHttpServer;

class ApprovalTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_.write("blocker", "a file where a directory should be");
    goodPath_ = dir_.file("state/credential.json");
    blockedPath_ = dir_.file("blocker/credential.json");
    Status probe = saveCredential(blockedPath_, Credential{});
    ASSERT_FALSE(probe);
    saveError_ = probe.error().message();
  }

  // The credential in the file, without its save stamp; nullopt when never written.
  std::optional<Credential> saved() const {
    if (!std::filesystem::exists(goodPath_)) return std::nullopt;
    Credential c = loadCredential(goodPath_).value();
    EXPECT_FALSE(c.UpdatedAt.empty());
    c.UpdatedAt.clear();
    return c;
  }

  // Replaces "{save error}" with the error that saving to blockedPath_ gives.
  std::string expand(std::string text) const {
    const std::string mark = "{save error}";
    if (size_t at = text.find(mark); at != std::string::npos)
      text.replace(at, mark.size(), saveError_);
    return text;
  }

  testing::TempDir dir_;
  std::string goodPath_, blockedPath_, saveError_;
};

Credential cred(std::string device, std::string secret = "", std::string approvedAt = "",
                std::string issuedAt = "") {
  return Credential{.DeviceID = std::move(device),
                    .EnrollmentToken = "tok",
                    .SharedSecret = std::move(secret),
                    .ApprovedAt = std::move(approvedAt),
                    .IssuedAt = std::move(issuedAt),
                    .UpdatedAt = ""};
}

EnrollmentResponse answer(std::string status, std::string device = "", std::string secret = "",
                          std::string approvedAt = "", std::string issuedAt = "",
                          std::string message = "", bool force = false) {
  EnrollmentResponse r;
  r.Status = std::move(status);
  r.DeviceID = std::move(device);
  r.SharedSecret = std::move(secret);
  r.ApprovedAt = std::move(approvedAt);
  r.IssuedAt = std::move(issuedAt);
  r.Message = std::move(message);
  r.ForceInventoryUpload = force;
  return r;
}

TEST_F(ApprovalTest, EachAnswerMovesTheCredential) {
  const Credential enrolled = cred("dev", "s1", "t1", "t2");
  struct Case {
    std::string name;
    std::string configSecret;
    Credential before;
    EnrollmentResponse answer;
    bool saveFails;
    Credential after;                // in memory
    std::optional<Credential> file;  // nullopt: not saved
    std::vector<std::string> logs;
    EnrollmentOutcome outcome;
    std::string error;  // "" for none
  } cases[] = {
      {"first approval",
       "",
       cred(""),
       answer(" Approved ", " dev-1 ", " s1 ", " t1 ", "t2"),
       false,
       cred("dev-1", "s1", "t1", "t2"),
       cred("dev-1", "s1", "t1", "t2"),
       {"bridge approved (startup): device=dev-1"},
       {true, false},
       ""},
      {"the same approval again",
       "",
       enrolled,
       answer("APPROVED", "dev", "s1", "t1", "t2"),
       false,
       enrolled,
       std::nullopt,
       {},
       {false, false},
       ""},
      {"a new secret while enrolled",
       "",
       enrolled,
       answer("approved", "", "s2", "t1", "t2"),
       false,
       cred("dev", "s2", "t1", "t2"),
       cred("dev", "s2", "t1", "t2"),
       {},
       {false, false},
       ""},
      {"approved without approved_at",
       "",
       enrolled,
       answer("approved", "dev", "s1", "", "t2"),
       false,
       cred("dev", "s1", "", "t2"),
       cred("dev", "s1", "", "t2"),
       {},
       {false, false},
       ""},
      {"approved without a secret changes nothing",
       "",
       cred("dev"),
       answer("approved", "other", " \t", "t1", "t2", "", true),
       false,
       cred("dev"),
       std::nullopt,
       {},
       {false, true},
       "bridge enrollment response approved without secret (startup)"},
      {"approval whose save fails",
       "",
       cred(""),
       answer("approved", "dev-1", "s1", "t1", "t2"),
       true,
       cred("dev-1", "s1", "t1", "t2"),
       std::nullopt,
       {},
       {false, false},
       "failed to save issued bridge secret: {save error}"},
      {"approval already held in memory after a failed save",
       "",
       cred("dev-1", "s1", "t1", "t2"),
       answer("approved", "dev-1", "s1", "t1", "t2"),
       false,
       cred("dev-1", "s1", "t1", "t2"),
       std::nullopt,
       {},
       {false, false},
       ""},
      {"approval while a secret is configured",
       "cfg-secret",
       cred("dev"),
       answer("approved", "dev", "s1", "t1", "t2"),
       false,
       cred("dev", "s1", "t1", "t2"),
       cred("dev", "s1", "t1", "t2"),
       {},
       {false, false},
       ""},
      {"revoked with nothing cached",
       "",
       cred("dev"),
       answer(" revoked ", "dev"),
       false,
       cred("dev"),
       std::nullopt,
       {"bridge enrollment revoked (startup): device=dev"},
       {false, false},
       ""},
      {"revoked while enrolled",
       "",
       enrolled,
       answer("Revoked"),
       false,
       cred("dev"),
       cred("dev"),
       {"cleared cached approval state (revoked enrollment response): device=dev",
        "bridge enrollment revoked (startup): device=dev"},
       {false, false},
       ""},
      {"revoked with a new device id",
       "",
       enrolled,
       answer("revoked", "dev-2"),
       false,
       cred("dev-2"),
       cred("dev-2"),
       {"cleared cached approval state (revoked enrollment response): device=dev-2",
        "bridge enrollment revoked (startup): device=dev-2"},
       {false, false},
       ""},
      {"revoked while saves fail",
       "",
       enrolled,
       answer("revoked", "dev-2", "", "", "", "", true),
       true,
       cred("dev-2"),
       std::nullopt,
       {"failed to save issued device id: {save error}",
        "failed to clear cached approval state (revoked enrollment response): {save error}",
        "bridge enrollment revoked (startup): device=dev-2"},
       {false, true},
       ""},
      {"revoked while a secret is configured",
       "cfg-secret",
       cred("dev", "s1"),
       answer("revoked"),
       false,
       cred("dev"),
       cred("dev"),
       {"cleared cached approval state (revoked enrollment response): device=dev",
        "bridge enrollment revoked (startup): device=dev"},
       {false, false},
       ""},
      {"pending with an empty message",
       "",
       cred("dev"),
       answer("", "  ", "", "", "", "  "),
       false,
       cred("dev"),
       std::nullopt,
       {"bridge enrollment pending (startup): awaiting approval"},
       {false, false},
       ""},
      {"pending with a new device id",
       "",
       cred(""),
       answer("pending", " dev-9 ", "", "", "", " ask the admin ", true),
       false,
       cred("dev-9"),
       cred("dev-9"),
       {"server assigned device id (startup): dev-9",
        "bridge enrollment pending (startup): ask the admin"},
       {false, true},
       ""},
      {"pending whose save fails",
       "",
       cred(""),
       answer("pending", "dev-9"),
       true,
       cred("dev-9"),
       std::nullopt,
       {},
       {false, false},
       "failed to save issued device id: {save error}"},
      {"a near miss of approved is pending and clears nothing",
       "",
       enrolled,
       answer("approve", "dev", "s9"),
       false,
       enrolled,
       std::nullopt,
       {"bridge enrollment pending (startup): awaiting approval"},
       {false, false},
       ""},
      {"a near miss of revoked is pending",
       "",
       enrolled,
       answer("revoke"),
       false,
       enrolled,
       std::nullopt,
       {"bridge enrollment pending (startup): awaiting approval"},
       {false, false},
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(dir_.file("state"));
    Config cfg;
    cfg.SharedSecret = c.configSecret;
    cfg.CredentialFile = c.saveFails ? blockedPath_ : goodPath_;
    Credential credential = c.before;
    LogCapture log;

    auto [outcome, status] = applyEnrollmentResponse(cfg, credential, c.answer, "startup");

    EXPECT_EQ(status ? "" : status.error().message(), expand(c.error));
    EXPECT_EQ(outcome, c.outcome);
    EXPECT_EQ(credential, c.after);
    EXPECT_EQ(saved(), c.file);
    std::vector<std::string> logs;
    for (const std::string& line : c.logs) logs.push_back(expand(line));
    EXPECT_THAT(log.lines(), ElementsAreArray(logs));
  }
}

TEST_F(ApprovalTest, ClearIssuedApprovalActsOnlyWhenSomethingIsCached) {
  Config cfg;
  cfg.CredentialFile = goodPath_;
  cfg.DeviceID = "configured";
  LogCapture log;

  Credential blank = cred("", " ", "\t", "");
  clearIssuedApproval(cfg, blank, "lastheard webhook unauthorized");
  EXPECT_EQ(blank, cred("", " ", "\t", ""));
  EXPECT_EQ(saved(), std::nullopt);
  EXPECT_TRUE(log.lines().empty());

  Credential issuedOnly = cred("", "", "", "t2");
  clearIssuedApproval(cfg, issuedOnly, "inventory webhook unauthorized");
  EXPECT_EQ(issuedOnly, cred(""));
  EXPECT_EQ(saved(), cred(""));
  EXPECT_THAT(log.lines(), ElementsAre("cleared cached approval state (inventory webhook "
                                       "unauthorized): device=configured"));
}

TEST_F(ApprovalTest, EnrollmentCycleReportsThroughLogsAndOutcome) {
  TestHttpServer server;
  int status = 200;
  std::string body;
  server.on("POST", "/webhook/cbridge/enroll", [&](auto&, httplib::Response& res) {
    res.status = status;
    res.set_content(body, "application/json");
  });
  struct Case {
    int status;
    std::string body;
    EnrollmentOutcome outcome;
    std::vector<std::string> logs;
  } cases[] = {
      {200,
       R"({"status":"approved","device_id":"d","shared_secret":"s",)"
       R"("force_inventory_upload":true,"force_inventory_requested_at":" 2026-03-31T00:00:00Z "})",
       {true, true},
       {"bridge approved (startup): device=d",
        "server requested fresh inventory upload (startup): requested_at=2026-03-31T00:00:00Z"}},
      {200,
       R"({"status":"pending","force_inventory_upload":true})",
       {false, true},
       {"bridge enrollment pending (startup): awaiting approval",
        "server requested fresh inventory upload (startup)"}},
      {200,
       R"({"status":"approved","force_inventory_upload":true})",
       {false, false},
       {"bridge enrollment failed (startup): bridge enrollment response approved without secret "
        "(startup)"}},
      {500, "", {false, false}, {"bridge enrollment failed (startup): enrollment returned 500: "}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    status = c.status;
    body = c.body;
    Config cfg;
    cfg.WebhookBaseURL = server.baseURL();
    cfg.CredentialFile = goodPath_;
    Credential credential = cred("");
    LogCapture log;
    const EnrollmentCycleResult result = runEnrollmentCycle(cfg, credential, "startup");
    EXPECT_EQ(result.outcome, c.outcome);
    EXPECT_THAT(log.lines(), ElementsAreArray(c.logs));
    // A failed cycle hands back the line it logged.
    const bool failed = c.logs[0].starts_with("bridge enrollment failed");
    EXPECT_EQ(result.failure, failed ? c.logs[0] : "");
  }

  // The request carries the credential's token; a transport failure is logged.
  ASSERT_GE(server.requestCount(), 1u);
  EXPECT_THAT(server.requests()[0].body, StartsWith(R"({"enrollment_token":"tok",)"));
  int closedPort;
  {
    TestHttpServer gone;
    closedPort = gone.port();
  }
  Config cfg;
  cfg.WebhookBaseURL = "http://127.0.0.1:" + std::to_string(closedPort);
  cfg.CredentialFile = goodPath_;
  Credential credential = cred("");
  LogCapture log;
  const EnrollmentCycleResult result = runEnrollmentCycle(cfg, credential, "scheduled");
  EXPECT_EQ(result.outcome, EnrollmentOutcome{});
  ASSERT_EQ(log.lines().size(), 1u);
  EXPECT_THAT(log.lines()[0], StartsWith("bridge enrollment failed (scheduled): "));
  EXPECT_EQ(result.failure, log.lines()[0]);
}

}  // namespace
}  // namespace quorvel
