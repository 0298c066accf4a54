/*
 * Checks one enrollment exchange step by step: settings and credential become a payload, the
 * payload becomes JSON, the JSON is posted, and the answer is decoded into a response or an error.
 * The first four tests call the building, encoding and decoding functions directly, mostly with
 * tables of inputs. The last two run postEnrollment against a local HTTP server, then compare the
 * returned result with the requests that the server recorded. Exact strings are compared where the
 * wire format or the error text matters, so a change in member order, escaping or wording shows up
 * here.
 */
#include "service/enrollment.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <optional>
#include <set>

#include "common/text.hpp"
#include "common/version.hpp"
#include "support/http_server.hpp"

namespace quorvel {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;
using testing::TestHttpServer;

// A failed decode is recorded without ending the test, and a default response goes back so that
// the caller's table can run on. The streamed text is evaluated only on failure, so r.error() is
// not reached for a good result.
EnrollmentResponse decoded(std::string_view body) {
  Result<EnrollmentResponse> r = decodeEnrollmentResponse(body);
  EXPECT_TRUE(r) << body << ": " << r.error().message();
  return r ? *r : EnrollmentResponse{};
}

// Compares member by member; a member added to EnrollmentResponse has to be added here too, or a
// difference in it goes unnoticed.
bool sameResponse(const EnrollmentResponse& a, const EnrollmentResponse& b) {
  return a.Success == b.Success && a.Status == b.Status && a.DeviceID == b.DeviceID &&
         a.Message == b.Message && a.SharedSecret == b.SharedSecret &&
         a.ApprovedAt == b.ApprovedAt && a.IssuedAt == b.IssuedAt &&
         a.ForceInventoryUpload == b.ForceInventoryUpload &&
         a.ForceInventoryRequestedAt == b.ForceInventoryRequestedAt;
}

TEST(EnrollmentPayloadJSON, MembersInOrderWithOmissions) {
  EnrollmentPayload full;
  full.DeviceID = "dev-1";
  full.EnrollmentToken = " tok ";
  full.BridgeLabel = "Bridge <1> & co";
  full.NetworkName = "net";
  full.AdminCallsign = "N0CALL";
  full.AdminEmail = "a@b.c";
  full.Hostname = "host";
  full.BaseURL = "http://127.0.0.1:8080";
  full.CallMode = "netwatchfile";
  full.PollSeconds = 10;
  full.ConfigUploadMinutes = 60;
  full.RNCPINIPath = "/etc/rncp.ini";
  full.CollectorVersion = "2026.03.31.3";
  EXPECT_EQ(enrollmentPayloadJSON(full),
            R"({"device_id":"dev-1","enrollment_token":" tok ",)"
            R"("bridge_label":"Bridge \u003c1\u003e \u0026 co","network_name":"net",)"
            R"("admin_callsign":"N0CALL","admin_email":"a@b.c","hostname":"host",)"
            R"("base_url":"http://127.0.0.1:8080","call_mode":"netwatchfile","poll_seconds":10,)"
            R"("config_upload_minutes":60,"rncp_ini_path":"/etc/rncp.ini",)"
            R"("collector_version":"2026.03.31.3"})");

  EnrollmentPayload bare;  // the token is written even when empty
  EXPECT_EQ(enrollmentPayloadJSON(bare), R"({"enrollment_token":""})");
}

// Each setting gets a value of its own, so that two members swapped in the payload would fail an
// expectation.
TEST(BuildEnrollmentPayload, TakesSettingsCredentialAndHostName) {
  Config cfg;
  cfg.DeviceID = "configured";
  cfg.BridgeLabel = "label";
  cfg.NetworkName = "net";
  cfg.AdminCallsign = "N0CALL";
  cfg.AdminEmail = "a@b.c";
  cfg.BaseURL = "http://127.0.0.1:8080";
  cfg.CallMode = "netwatchfile";
  cfg.PollSeconds = 7;
  cfg.ConfigUploadMinutes = 15;
  // Differs from PollSeconds, so a payload that took this interval would show 99 instead of 7.
  cfg.EnrollmentPollSeconds = 99;
  cfg.RNCPINI = "/etc/rncp.ini";
  cfg.WebhookBaseURL = "https://service.example";
  Credential cred;
  // Both strings carry outer spaces to tell the two treatments apart: the id is trimmed, the token
  // goes through untouched.
  cred.DeviceID = " issued ";
  cred.EnrollmentToken = "  tok  ";

  EnrollmentPayload p = buildEnrollmentPayload(cfg, cred);
  // Zero-filled and offered one byte short, so the name stays terminated even if gethostname cuts
  // it without writing a terminator.
  char host[256] = {};
  ASSERT_EQ(gethostname(host, sizeof host - 1), 0);
  EXPECT_EQ(p.DeviceID, "issued");  // the issued id wins, trimmed
  EXPECT_EQ(p.EnrollmentToken, "  tok  ");
  EXPECT_EQ(p.BridgeLabel, "label");
  EXPECT_EQ(p.NetworkName, "net");
  EXPECT_EQ(p.AdminCallsign, "N0CALL");
  EXPECT_EQ(p.AdminEmail, "a@b.c");
  EXPECT_EQ(p.Hostname, trimSpace(host));
  EXPECT_EQ(p.BaseURL, "http://127.0.0.1:8080");
  EXPECT_EQ(p.CallMode, "netwatchfile");
  EXPECT_EQ(p.PollSeconds, 7);
  EXPECT_EQ(p.ConfigUploadMinutes, 15);
  EXPECT_EQ(p.RNCPINIPath, "/etc/rncp.ini");
  EXPECT_EQ(p.CollectorVersion, collectorVersion);

  // The outer spaces show that the value is trimmed before it is compared with the placeholder.
  // The credential has no id either, so nothing is left to send.
  cfg.DeviceID = " bridge-test-1 ";  // the placeholder is no device id
  EXPECT_EQ(buildEnrollmentPayload(cfg, Credential{}).DeviceID, "");
}

TEST(DecodeEnrollmentResponse, FillsFieldsByNameInAnyCase) {
  EnrollmentResponse full;
  full.Success = true;
  full.Status = " Approved ";
  full.DeviceID = "d";
  full.Message = "m";
  full.SharedSecret = "s";
  full.ApprovedAt = "2026-03-31T10:00:00Z";
  full.IssuedAt = "later";
  full.ForceInventoryUpload = true;
  full.ForceInventoryRequestedAt = "now";
  EnrollmentResponse onlyStatus;
  onlyStatus.Status = "x";
  EnrollmentResponse onlyDevice;
  onlyDevice.DeviceID = "X";
  EnrollmentResponse replaced;
  // The invalid byte 0xFF in the body becomes U+FFFD. The literal is split because b is a hex
  // digit and would be read as part of the escape before it.
  replaced.Message =
      "a\xEF\xBF\xBD"
      "b";
  // Every row names a complete response, so members that the body omits or sets to null must come
  // back at their defaults. Unknown members such as "extra" are skipped, and a bare null decodes
  // like an empty object.
  struct Case {
    std::string body;
    EnrollmentResponse want;
  } cases[] = {
      {R"({"success":true,"status":" Approved ","device_id":"d","message":"m","shared_secret":"s",)"
       R"("approved_at":"2026-03-31T10:00:00Z","issued_at":"later","force_inventory_upload":true,)"
       R"("force_inventory_requested_at":"now","extra":{"nested":[1,2.5]}})",
       full},
      {R"({"SUCCESS":true,"Status":" Approved ","DEVICE_ID":"d","Message":"m","Shared_Secret":"s",)"
       R"("APPROVED_AT":"2026-03-31T10:00:00Z","issued_AT":"later","Force_Inventory_Upload":true,)"
       R"("FORCE_INVENTORY_REQUESTED_AT":"now"})",
       full},
      {"{\"\xC5\xBFtatus\":\"x\"}", onlyStatus},  // U+017F folds to s
      {"{\"dev\xC4\xB1"
       "ce_id\":\"X\"}",
       onlyDevice},                                    // U+0131 upper-cases to I
      {R"({"status":"a","Status":"x"})", onlyStatus},  // the last one wins
      {R"({"status":"x","success":null,"shared_secret":null,"force_inventory_upload":null})",
       onlyStatus},
      {"{\"message\":\"a\xFF"
       "b\"}",
       replaced},
      {" {} ", EnrollmentResponse{}},
      {"null", EnrollmentResponse{}},
  };
  for (const Case& c : cases) {
    EXPECT_TRUE(sameResponse(decoded(c.body), c.want)) << c.body;
  }
}

// For a wrongly typed member the message names it in its lower-case form, even when the body spelt
// it Force_Inventory_Upload. For a document that is not an object it names the kind of value
// found.
TEST(DecodeEnrollmentResponse, RefusesWrongTypesAndNonObjects) {
  struct Case {
    std::string body, detail;
  } cases[] = {
      {R"({"success":"true"})", "success"},
      {R"({"status":5})", "status"},
      {R"({"Force_Inventory_Upload":1})", "force_inventory_upload"},
      {R"({"device_id":{"id":1}})", "device_id"},
      {"[]", "array"},
      {"\"approved\"", "string"},
      {"", ""},
      {"{", ""},
      {"{} x", ""},
  };
  for (const Case& c : cases) {
    Result<EnrollmentResponse> r = decodeEnrollmentResponse(c.body);
    ASSERT_FALSE(r) << c.body;
    EXPECT_THAT(r.error().message(), StartsWith("decode enrollment response: ")) << c.body;
    EXPECT_THAT(r.error().message(), HasSubstr(c.detail)) << c.body;
    // The cause stays attached as an inner error besides being worded in the message.
    ASSERT_NE(r.error().inner(), nullptr);
  }
}

TEST(PostEnrollment, SendsPlainJSONWithTheDeviceHeaderOnlyWhenKnown) {
  TestHttpServer server;
  server.on("POST", "/webhook/cbridge/enroll", [](auto&, auto& res) {
    res.set_content(R"({"status":"pending","message":"wait"})", "application/json");
  });
  Config cfg;
  cfg.WebhookBaseURL = server.baseURL();
  EnrollmentPayload payload;
  // The spaces tell header and body apart: the header carries the trimmed "dev-1", while the JSON
  // keeps " dev-1 ".
  payload.DeviceID = " dev-1 ";
  payload.EnrollmentToken = "tok";
  payload.CollectorVersion = "2026.03.31.3";

  Result<EnrollmentResponse> answer = postEnrollment(cfg, payload);
  ASSERT_TRUE(answer) << answer.error().message();
  EXPECT_EQ(answer->Status, "pending");
  EXPECT_EQ(answer->Message, "wait");
  // Trims to nothing, so the second request must go out without the device header.
  payload.DeviceID = "  ";
  ASSERT_TRUE(postEnrollment(cfg, payload));

  std::vector<testing::RecordedRequest> got = server.requests();
  ASSERT_EQ(got.size(), 2u);
  for (const testing::RecordedRequest& r : got) {
    EXPECT_EQ(r.method, "POST");
    EXPECT_EQ(r.path, "/webhook/cbridge/enroll");
    EXPECT_EQ(r.header("Content-Type"), "application/json");
    EXPECT_EQ(r.header("User-Agent"), userAgent);
    EXPECT_FALSE(r.hasHeader("Content-Encoding"));
    // The token travels in the body alone, and an enrollment request is neither signed nor
    // compressed.
    EXPECT_FALSE(r.hasHeader("X-Quorvel-Enrollment-Token"));
    EXPECT_FALSE(r.hasHeader("X-Quorvel-Signature"));
    EXPECT_FALSE(r.hasHeader("Accept"));
  }
  EXPECT_EQ(got[0].header("X-Quorvel-Device"), "dev-1");
  EXPECT_EQ(
      got[0].body,
      R"({"device_id":" dev-1 ","enrollment_token":"tok","collector_version":"2026.03.31.3"})");
  EXPECT_FALSE(got[1].hasHeader("X-Quorvel-Device"));
}

TEST(PostEnrollment, StatusDecidesBetweenDecodingAndAnError) {
  TestHttpServer server;
  // The handler reads status and body by reference, so each case sets them before it posts.
  int status = 0;
  std::string body;
  server.on("POST", "/webhook/cbridge/enroll", [&](auto&, httplib::Response& res) {
    res.status = status;
    // Gives the client somewhere to go; following it would show as a second request.
    if (status == 302) res.set_header("Location", "/elsewhere");
    res.set_content(body, "text/html");
  });
  Config cfg;
  cfg.WebhookBaseURL = server.baseURL();
  // Valid JSON when whole, but the answer is cut before its end, so decoding has to fail.
  std::string longJSON = R"({"status":"approved","message":")" + std::string(70000, 'm') + "\"}";
  // In the 404 row, 65536 bytes are read and the leading newline is trimmed, leaving 65535. Of
  // these 4096 are quoted, "<html>" and 4090 letters, and 65535 - 4096 = 61439 are reported as
  // cut.
  struct Case {
    int status;
    std::string body;
    std::optional<std::string> status_;  // the decoded status on success
    std::string error;                   // prefix of the error otherwise
  } cases[] = {
      {201, R"({"status":"approved"})", "approved", ""},
      {200, "{}", "", ""},
      {200, "null", "", ""},
      {200, "", std::nullopt, "decode enrollment response: "},
      {200, longJSON, std::nullopt, "decode enrollment response: "},
      {500, "", std::nullopt, "enrollment returned 500: "},
      {302, "moved", std::nullopt, "enrollment returned 302: moved"},
      // Read up to 65536 bytes, quoted up to 4096 of them.
      {404, "\n<html>" + std::string(70000, 'h'), std::nullopt,
       "enrollment returned 404: <html>" + std::string(4096 - 6, 'h') +
           "... [61439 bytes and the rest cut]"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.status);
    status = c.status;
    body = c.body;
    server.clearRequests();
    Result<EnrollmentResponse> r = postEnrollment(cfg, EnrollmentPayload{});
    EXPECT_EQ(server.requestCount(), 1u);  // no redirect followed
    // An optional keeps "decoded, with an empty status" apart from "an error is expected".
    if (c.status_) {
      ASSERT_TRUE(r) << r.error().message();
      EXPECT_EQ(r->Status, *c.status_);
      continue;
    }
    ASSERT_FALSE(r);
    // Decoding errors go on with the parser's own words, so only their prefix is fixed; the status
    // errors are compared whole.
    if (c.error.starts_with("decode")) {
      EXPECT_THAT(r.error().message(), StartsWith(c.error));
    } else {
      EXPECT_EQ(r.error().message(), c.error);
    }
  }
}

}  // namespace
}  // namespace quorvel
