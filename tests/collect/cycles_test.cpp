// The last-heard and configuration upload cycles against an in-process bridge and
// service.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <functional>

#include "collect/lastheard.hpp"
#include "collect/snapshot.hpp"
#include "common/crypto.hpp"
#include "common/log.hpp"
#include "common/version.hpp"
#include "service/http.hpp"
#include "support/files.hpp"
#include "support/gzip.hpp"
#include "support/http_server.hpp"
#include "support/scoped_env.hpp"
#include "support/signature.hpp"
#include "support/wire_capture_server.hpp"

namespace quorvel {
namespace {

using quorvel::testing::expectedSignature;
using quorvel::testing::gunzip;
using quorvel::testing::RecordedRequest;
using quorvel::testing::ScopedEnv;
using quorvel::testing::TempDir;
using quorvel::testing::TestHttpServer;
using quorvel::testing::WireCaptureServer;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::StartsWith;
using json = nlohmann::json;

// Paths on the service, used to pick one cycle's deliveries out of what the capture server
// recorded.
constexpr const char* kLastheardPath = "/webhook/cbridge/lastheard/delta";
constexpr const char* kInventoryPath = "/webhook/cbridge/inventory";

// The payload of a signed request, after checking its signature under `secret`.
json signedPayload(const RecordedRequest& req, const std::string& secret) {
  // The signature is recomputed from the recorded request, so the helper works on the request as
  // captured, with its body still compressed. The checks are EXPECTs and do not stop the test; a
  // body that is not valid JSON makes json::parse throw, which fails it.
  const std::string ts = req.header("X-Quorvel-Timestamp");
  EXPECT_FALSE(ts.empty());
  EXPECT_EQ(req.header("X-Quorvel-Signature"), expectedSignature(secret, req));
  EXPECT_EQ(req.header("Content-Encoding"), "gzip");
  return json::parse(gunzip(req.body));
}

// Fixture for both cycles: `bridge` plays the polled device and `service` the webhook receiver. A
// test sets `report`, `cfg` and `cred`, runs a cycle, then reads the outcome from the captured
// log, the recorded requests, `state` and the files under `dir`. The constructor leaves everything
// in working order, so each test changes just what it is about.
class CycleTest : public ::testing::Test {
 protected:
  CycleTest() {
    cfg.WebhookBaseURL = service.baseURL();
    cfg.DeviceID = "dev-1";
    cfg.CredentialFile = dir.file("state/credential.json");
    // The base URL carries a path of its own; the poll appends to it, giving
    // /cbridge/report?netwatchfile.
    cfg.BaseURL = bridge.baseURL() + "/cbridge";
    cfg.CallMode = "netwatchfile";
    cfg.ProgressFile = dir.file("state/progress.json");
    cfg.RNCPINI = dir.file("rncp.ini");
    cfg.RawConfigPayloadFile = dir.file("state/raw.json");
    cfg.SendConfig = true;
    cfg.SanitizeConfig = true;
    // A shared secret is what makes the lastheard cycle run and the upload cycle sign its request;
    // tests clear or replace it to reach the other branches.
    cred.SharedSecret = "secret";
    cred.ApprovedAt = "2026-03-31T12:00:00Z";

    // The handler reads `reportStatus` and `report` at the time of each request, so a test can
    // change them between two cycles without registering it again.
    bridge.on("GET", "/cbridge/report", [this](const httplib::Request&, httplib::Response& res) {
      res.status = reportStatus;
      res.set_content(report, "text/plain");
    });
  }

  // Copies of the requests to one path, in the order recorded. Refused ones count too, because the
  // service records a request whatever it answers.
  std::vector<RecordedRequest> serviceRequests(const std::string& path) const {
    std::vector<RecordedRequest> out;
    for (auto& r : service.requests()) {
      if (r.path == path) out.push_back(r);
    }
    return out;
  }

  TempDir dir;
  TestHttpServer bridge;
  WireCaptureServer service;
  Config cfg;
  Credential cred;
  // Carried from one cycle to the next as a running process would; the file at cfg.ProgressFile is
  // compared with it separately.
  State state;
  // Holds the lines logged since the start or the last clear(). Most checks match the whole list,
  // so an unexpected extra line fails them as well.
  LogCapture log;

  int reportStatus = 200;
  std::string report;
};

using LastheardCycleTest = CycleTest;

// Covers how a report is split: the carriage return and the outer spaces go, the empty line is
// skipped, and "  a " becomes a second "a" that is dropped as a duplicate. Five lines before the
// final newline thus give three rows.
TEST_F(LastheardCycleTest, SendsNewLinesSignedAndRemembersThem) {
  report = "a\r\nb\n  a \n\n\xFF x\n";
  runLastheardCycle(cfg, cred, state);

  EXPECT_THAT(log.lines(), ElementsAre("lastheard sent rows=3"));
  auto bridgeRequests = bridge.requests();
  ASSERT_EQ(bridgeRequests.size(), 1u);
  EXPECT_EQ(bridgeRequests[0].target, "/cbridge/report?netwatchfile");
  EXPECT_THAT(bridgeRequests[0].header("User-Agent"), ::testing::Not(HasSubstr("quorvel")));

  auto sent = serviceRequests(kLastheardPath);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].header("X-Quorvel-Device"), "dev-1");
  // The invalid byte 0xFF travels as U+FFFD, since JSON text has to be valid Unicode. Comparing
  // parsed values leaves key order out of it.
  json body = signedPayload(sent[0], "secret");
  EXPECT_EQ(body, json::parse(R"({"source":"netwatchfile",
      "rows":[{"raw":"a"},{"raw":"b"},{"raw":"\ufffd x"}],
      "metadata":{"collector_version":"2026.03.31.3","device_id":"dev-1"}})"));
  EXPECT_FALSE(body.contains("progress"));

  // Digests are of the bytes as received, invalid UTF-8 included.
  const std::vector<std::string> taken = {sha256Hex("a"), sha256Hex("b"), sha256Hex("\xFF x")};
  EXPECT_EQ(state.Hashes, taken);
  // A delivery that succeeds also saves the list, so memory and file agree afterwards.
  EXPECT_EQ(loadState(cfg.ProgressFile).Hashes, taken);

  // The same report again: nothing sent, the state file rewritten.
  log.clear();
  // With the file removed, finding it again after the poll proves that it was written even though
  // no row was new.
  ASSERT_EQ(unlink(cfg.ProgressFile.c_str()), 0);
  report = "b\r\na\n";
  runLastheardCycle(cfg, cred, state);
  EXPECT_THAT(log.lines(), ElementsAre("lastheard poll returned no new rows"));
  EXPECT_EQ(serviceRequests(kLastheardPath).size(), 1u);
  // The second report names b before a, yet the list keeps its earlier order: lines already known
  // are not moved.
  EXPECT_EQ(loadState(cfg.ProgressFile).Hashes, taken);
}

// A line longer than the body's pieces goes on in slices cut between characters: the
// body is byte for byte the one written whole, wherever the cuts fall among
// characters of one to four bytes, escapes and invalid bytes.
TEST_F(LastheardCycleTest, ALineLongerThanAPieceIsSentAsIfWrittenWhole) {
  // 24 bytes, so that the cuts of 64 KiB slices land at ever other places in it.
  const std::string unit =
      "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80\xE2\x80\xA8\x01\"\\<\xFF\x80\x80\x80\x80\x80 x";
  // Grows to the first multiple of 24 bytes at or above 1 MiB: 43691 copies, 1048584 bytes. The
  // line neither starts nor ends with whitespace, so trimming takes nothing off it.
  std::string longLine;
  while (longLine.size() < (1u << 20)) longLine += unit;
  report = "before\n" + longLine + "\nafter\n";
  runLastheardCycle(cfg, cred, state);
  EXPECT_THAT(log.lines(), ElementsAre("lastheard sent rows=3"));

  auto sent = serviceRequests(kLastheardPath);
  ASSERT_EQ(sent.size(), 1u);
  // The reference is the same payload built in memory and serialised in one go. The comparison is
  // on the unzipped bytes, not on parsed JSON, so a different escape or key order would fail it
  // too.
  LastheardPayload whole;
  whole.Source = "netwatchfile";
  whole.Rows = {rawLastheardRow("before"), rawLastheardRow(longLine), rawLastheardRow("after")};
  whole.Metadata = {{"collector_version", std::string(collectorVersion)}, {"device_id", "dev-1"}};
  EXPECT_EQ(gunzip(sent[0].body), whole.toJSON().value());
}

// A 401 whose text says the bridge is not approved withdraws the approval, and the odd capitals
// here show that the match ignores case. The secret is cleared in memory and in the credential
// file. With retry off, the two lines stay in the in-memory list although they were not delivered
// and the progress file was not written.
TEST_F(LastheardCycleTest, RefusedBridgeLosesApprovalAndLinesStayTaken) {
  report = "one\ntwo\n";
  service.answer(401, "Bridge is NOT approved");
  runLastheardCycle(cfg, cred, state);

  EXPECT_EQ(log.lines().back(),
            "lastheard webhook failed: webhook lastheard returned 401: Bridge is NOT approved");
  EXPECT_EQ(cred.SharedSecret, "");
  EXPECT_EQ(cred.ApprovedAt, "");
  EXPECT_EQ(loadCredential(cfg.CredentialFile).value().SharedSecret, "");
  EXPECT_FALSE(quorvel::testing::fileExists(cfg.ProgressFile));
  EXPECT_EQ(state.Hashes.size(), 2u);

  // Without a secret nothing is polled and nothing is logged.
  log.clear();
  runLastheardCycle(cfg, cred, state);
  EXPECT_THAT(log.lines(), IsEmpty());
  // Still the one poll from the first cycle: the missing secret ends the second before the bridge
  // is asked.
  EXPECT_EQ(bridge.requestCount(), 1u);

  // Approved again: the lines of the refused delivery are not offered again.
  cred.SharedSecret = "secret-2";
  service.answer(200, "{}");
  runLastheardCycle(cfg, cred, state);
  EXPECT_THAT(log.lines(), ElementsAre("lastheard poll returned no new rows"));
  EXPECT_EQ(serviceRequests(kLastheardPath).size(), 1u);
}

// The status alone does not withdraw approval: this 401 has another text, so the secret stays.
// Matching the full log also shows that no line about a cleared approval was written.
TEST_F(LastheardCycleTest, OtherDeliveryFailuresKeepTheApproval) {
  report = "one\n";
  service.answer(401, "signature mismatch");
  runLastheardCycle(cfg, cred, state);
  EXPECT_THAT(log.lines(), ElementsAre("lastheard webhook failed: webhook lastheard returned "
                                       "401: signature mismatch"));
  EXPECT_EQ(cred.SharedSecret, "secret");
  EXPECT_FALSE(quorvel::testing::fileExists(cfg.ProgressFile));
}

// Rows of every lastheard request from `first` on, one list per request.
std::vector<std::vector<std::string>> sentRows(const std::vector<RecordedRequest>& requests,
                                               size_t first) {
  // Expects requests already filtered to the lastheard path. Each one is checked under "secret",
  // so a test that uses this helper has to sign with that value.
  std::vector<std::vector<std::string>> out;
  for (size_t i = first; i < requests.size(); ++i) {
    std::vector<std::string> rows;
    const json body = signedPayload(requests[i], "secret");
    for (const auto& row : body["rows"]) rows.push_back(row["raw"]);
    out.push_back(rows);
  }
  return out;
}

// `count` digests of lines named prefix0, prefix1, ...
std::vector<std::string> digestsOf(const std::string& prefix, size_t count) {
  // Counterpart of linesOf: digestsOf("o", n) is the list that taking the report linesOf("o", n)
  // into an empty state would leave, which lets a test start from a long history without polling
  // for it.
  std::vector<std::string> out;
  for (size_t i = 0; i < count; ++i) out.push_back(sha256Hex(prefix + std::to_string(i)));
  return out;
}

std::string linesOf(const std::string& prefix, size_t count) {
  std::string out;
  for (size_t i = 0; i < count; ++i) out += prefix + std::to_string(i) + "\n";
  return out;
}

// pollNetwatchFile changes the state at once and notes in `undo` what it did; undoPoll has to
// bring back exactly the starting state. The cases differ in what the poll does to the list: it
// appends, drops old entries from the front or elsewhere, trims, or replaces. For example, 4998
// old digests and 5 new ones make 5003, past the 5000 that the table treats as full, so old ones
// have to go.
TEST_F(LastheardCycleTest, UndoPutsBackTheStateOfEveryShape) {
  struct Case {
    std::string name;
    State start;
    std::string report;
  } cases[] = {
      {"absent list, new lines", State{}, linesOf("n", 3)},
      {"room for all", State{digestsOf("o", 10), true}, linesOf("n", 3) + linesOf("o", 10)},
      {"new lines push old ones out", State{digestsOf("o", 4998), true}, linesOf("n", 5)},
      {"full list, one new line", State{digestsOf("o", 5000), true}, linesOf("n", 1)},
      {"loaded list over the cap, nothing new", State{digestsOf("o", 6000), true}, linesOf("o", 2)},
      {"more new lines than the cap", State{digestsOf("o", 5000), true}, linesOf("n", 6000)},
      {"full list, entries go from the middle", State{digestsOf("o", 5000), true},
       "o0\no3\n" + linesOf("n", 3)},
      {"entries that are not digests", State{{"x", "", "x"}, true}, linesOf("n", 2)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    state = c.start;
    report = c.report;
    // One undo record belongs to one poll: it starts empty for each case and is moved into
    // undoPoll, so it is not used again.
    StateUndo undo;
    Result<LastheardPayload> polled = pollNetwatchFile(cfg, state, &undo);
    ASSERT_TRUE(polled) << polled.error().message();
    // The list may pass the cap only as far as the report itself does: 6000 new lines allow 6000
    // entries. In the case that starts with 6000 digests and reports two known lines, the bound is
    // the cap, so the poll has to trim even when nothing is new.
    EXPECT_LE(state.Hashes.size(), std::max(kMaxStateHashes, splitNonEmptyLines(c.report).size()));
    undoPoll(state, std::move(undo));
    EXPECT_TRUE(state == c.start);  // EXPECT_EQ would print 5000 digests
  }
}

// Each case fails one delivery, then repeats the poll with one more line in the report. Without
// retry, a and b were already taken and only c goes out; with retry, the failed poll was undone
// and all three are offered. The failure may be an error status, a redirect or a refused
// connection.
TEST_F(LastheardCycleTest, FailedDeliveryIsOfferedAgainOnlyWithRetry) {
  const std::string serviceURL = cfg.WebhookBaseURL;
  struct Case {
    std::string name;
    bool retry;
    // Runs after the loop has reset the URL and the answer, since it overrides one of the two.
    std::function<void()> breakService;
    std::vector<std::string> afterRecovery;
  } cases[] = {
      {"default, status 503", false, [&] { service.answer(503, "down"); }, {"c"}},
      {"retry, status 503", true, [&] { service.answer(503, "down"); }, {"a", "b", "c"}},
      {"retry, status 302", true, [&] { service.answer(302, "elsewhere"); }, {"a", "b", "c"}},
      {"retry, nothing listens",
       true,
       [&] { cfg.WebhookBaseURL = "http://127.0.0.1:9"; },
       {"a", "b", "c"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The service and the files outlive a case, so all that an earlier case changed is set anew
    // here.
    cfg.RetryFailedRows = c.retry;
    cfg.WebhookBaseURL = serviceURL;
    service.answer(200, "{}");
    state = State{{sha256Hex("old")}, true};
    // Gives the file known contents, so that the check after the failed delivery can compare it
    // byte for byte.
    saveState(cfg.ProgressFile, state);
    const State before = state;
    const std::string fileBefore = quorvel::testing::readFileOrEmpty(cfg.ProgressFile);

    c.breakService();
    report = "old\na\nb\n";
    log.clear();
    runLastheardCycle(cfg, cred, state);
    ASSERT_THAT(log.lines(), ElementsAre(StartsWith("lastheard webhook failed: ")));
    if (c.retry) {
      EXPECT_EQ(state, before);
    } else {
      // old, a and b: the failed rows remain in the list.
      EXPECT_EQ(state.Hashes.size(), 3u);
    }
    // Holds in both modes: a failed delivery does not touch the file, even where the in-memory
    // list has moved on.
    EXPECT_EQ(quorvel::testing::readFileOrEmpty(cfg.ProgressFile), fileBefore);

    // The service is back and the report has gained a line.
    cfg.WebhookBaseURL = serviceURL;
    service.answer(200, "{}");
    report = "old\na\nb\nc\n";
    // The service still holds the requests of earlier cases and of the failed delivery, so the
    // rows are read from this index on.
    const size_t seen = serviceRequests(kLastheardPath).size();
    log.clear();
    runLastheardCycle(cfg, cred, state);
    EXPECT_THAT(log.lines(),
                ElementsAre("lastheard sent rows=" + std::to_string(c.afterRecovery.size())));
    EXPECT_THAT(sentRows(serviceRequests(kLastheardPath), seen), ElementsAre(c.afterRecovery));
    EXPECT_EQ(loadState(cfg.ProgressFile), state);
    // old, a, b and c: both modes end with the same list and differ only in which lines the
    // service received.
    EXPECT_EQ(state.Hashes.size(), 4u);
  }
}

TEST_F(LastheardCycleTest, AReportKeptFromThePollBeforeStandsOnlyForItsOwnBytesAndState) {
  // The daemon's cycles keep the report between polls; a report that is byte for
  // byte the last one, with the list as that poll left it, has nothing new.
  ProgressSaver saver(cfg.ProgressFile, 0);
  // Must be the same object for all the cycles of the test: it carries what one poll leaves for
  // the next.
  LastPoll last;
  auto cycle = [&](const std::string& text) {
    report = text;
    log.clear();
    runLastheardCycle(cfg, cred, state, saver, last);
    return log.lines();
  };
  // Retry is what makes the failed delivery below put the list back; without it, d would count as
  // taken and the repeated report would have nothing new.
  cfg.RetryFailedRows = true;
  EXPECT_THAT(cycle("a\nb\n"), ElementsAre("lastheard sent rows=2"));
  EXPECT_THAT(cycle("a\nb\n"), ElementsAre("lastheard poll returned no new rows"));
  EXPECT_THAT(cycle("a\nb\nc\n"), ElementsAre("lastheard sent rows=1"));

  // A failed delivery puts the list back: the same report offers its line again.
  service.answer(503, "down");
  // The report is now the last one polled but the list is back to a, b and c. Going by the bytes
  // alone, the next cycle would wrongly find nothing new and d would be lost.
  EXPECT_THAT(cycle("a\nb\nc\nd\n"), ElementsAre(StartsWith("lastheard webhook failed: ")));
  service.answer(200, "{}");
  EXPECT_THAT(cycle("a\nb\nc\nd\n"), ElementsAre("lastheard sent rows=1"));

  // A list changed by anything else is not the one that poll left.
  state.Hashes.clear();
  EXPECT_THAT(cycle("a\nb\nc\nd\n"), ElementsAre("lastheard sent rows=4"));
  using Rows = std::vector<std::string>;
  // Six cycles made five requests: the unchanged report sent none, and d appears twice because the
  // delivery answered with 503 was recorded as well.
  EXPECT_THAT(
      sentRows(serviceRequests(kLastheardPath), 0),
      ElementsAre(Rows{"a", "b"}, Rows{"c"}, Rows{"d"}, Rows{"d"}, Rows{"a", "b", "c", "d"}));
  EXPECT_EQ(loadState(cfg.ProgressFile), state);
}

// The client port tells connections apart: two polls from the same port came over one kept-alive
// connection. The first two cycles share `last`; the third uses the overload without it and so
// connects anew.
TEST_F(LastheardCycleTest, TheDaemonsPollsTakeUpTheBridgesConnection) {
  ProgressSaver saver(cfg.ProgressFile, 0);
  LastPoll last;
  report = "a\n";
  runLastheardCycle(cfg, cred, state, saver, last);
  runLastheardCycle(cfg, cred, state, saver, last);
  // A cycle that keeps nothing for the next has a connection of its own.
  runLastheardCycle(cfg, cred, state);
  EXPECT_THAT(log.lines(),
              ElementsAre("lastheard sent rows=1", "lastheard poll returned no new rows",
                          "lastheard poll returned no new rows"));
  const auto polls = bridge.requests();
  ASSERT_EQ(polls.size(), 3u);
  EXPECT_EQ(polls[0].clientPort, polls[1].clientPort);
  EXPECT_NE(polls[1].clientPort, polls[2].clientPort);
}

// A report with one distinct line more than the ceiling is refused as a whole: no row is sent, the
// list stays as it was and the file is not written. The first small report is there to give the
// list and the file contents that could be damaged.
TEST_F(LastheardCycleTest, AReportBeyondTheCeilingIsRefusedOncePerChangeAndNeverResent) {
  ProgressSaver saver(cfg.ProgressFile, 0);
  LastPoll last;
  report = "a\n";
  runLastheardCycle(cfg, cred, state, saver, last);
  struct stat saved {};
  ASSERT_EQ(::stat(cfg.ProgressFile.c_str(), &saved), 0);
  const State before = state;
  auto cycle = [&](const std::string& text) {
    report = text;
    log.clear();
    return runLastheardCycle(cfg, cred, state, saver, last);
  };

  const std::string refusal =
      "lastheard poll failed: netwatchfile report holds more than 200000 distinct lines";
  const std::string beyond = linesOf("l", kStateHashesCeiling + 1);
  for (int poll = 0; poll < 2; ++poll) {
    SCOPED_TRACE(poll);
    // The result reports the failure on both polls; only the log line is held back the second
    // time.
    EXPECT_EQ(cycle(beyond), (LastheardResult{LastheardResult::Outcome::kFailed, 0, refusal}));
    // One line for the report, not one per poll.
    EXPECT_EQ(log.lines(),
              poll == 0 ? std::vector<std::string>{refusal} : std::vector<std::string>{});
  }
  EXPECT_EQ(serviceRequests(kLastheardPath).size(), 1u);
  EXPECT_TRUE(state == before);
  struct stat now {};
  ASSERT_EQ(::stat(cfg.ProgressFile.c_str(), &now), 0);
  // A save that put a new file in place by renaming would change the inode number, so an equal one
  // shows that no such save took place, which equal contents could not.
  EXPECT_EQ(now.st_ino, saved.st_ino);

  // Another report is taken as ever; the refused one coming back is a change again.
  EXPECT_EQ(cycle("a\nb\n").rows, 1u);
  cycle(beyond);
  EXPECT_THAT(log.lines(), ElementsAre(refusal));
  EXPECT_EQ(serviceRequests(kLastheardPath).size(), 2u);
}

// The approval is withdrawn as without retry, but the poll is undone too, so the state is back to
// an absent list. Once a secret is there again, both lines count as new.
TEST_F(LastheardCycleTest, WithRetryARefusedBridgeGetsItsLinesSentAfterReapproval) {
  cfg.RetryFailedRows = true;
  report = "one\ntwo\n";
  service.answer(401, "bridge is not approved");
  runLastheardCycle(cfg, cred, state);
  EXPECT_THAT(log.lines(), ElementsAre(StartsWith("cleared cached approval state"),
                                       "lastheard webhook failed: webhook lastheard returned "
                                       "401: bridge is not approved"));
  EXPECT_EQ(cred.SharedSecret, "");
  EXPECT_EQ(state, State{});
  EXPECT_FALSE(quorvel::testing::fileExists(cfg.ProgressFile));

  log.clear();
  // The same value as before, because sentRows checks signatures under "secret".
  cred.SharedSecret = "secret";
  service.answer(200, "{}");
  runLastheardCycle(cfg, cred, state);
  EXPECT_THAT(log.lines(), ElementsAre("lastheard sent rows=2"));
  // Index 0 is the refused request; the delivery after reapproval is index 1.
  EXPECT_THAT(sentRows(serviceRequests(kLastheardPath), 1),
              ElementsAre(std::vector<std::string>{"one", "two"}));
}

// Four ways for a poll to fail: an error status, an unsupported mode, an unknown path and a
// malformed URL. The state, the file and the service are checked once at the end and so cover all
// four.
TEST_F(LastheardCycleTest, PollFailuresLeaveTheStateAlone) {
  state.Hashes = {sha256Hex("old")};
  state.HashesPresent = true;
  const State before = state;

  reportStatus = 500;
  // The body is cut to 4096 bytes first and trimmed afterwards: the two leading spaces use up two
  // of them, which leaves the 4094 characters expected in the log.
  report = "  " + std::string(5000, 'x');
  runLastheardCycle(cfg, cred, state);
  EXPECT_THAT(log.lines(), ElementsAre("lastheard poll failed: netwatchfile returned 500: " +
                                       std::string(4094, 'x') + "... [the rest cut]"));

  log.clear();
  cfg.CallMode = "mqtt";
  runLastheardCycle(cfg, cred, state);
  EXPECT_THAT(log.lines(), ElementsAre("lastheard poll failed: unsupported call_mode: mqtt"));
  EXPECT_EQ(bridge.requestCount(), 1u);  // only the first poll reached the bridge

  log.clear();
  cfg.CallMode = "netwatchfile";
  cfg.BaseURL = bridge.baseURL() + "/nothing-here";
  // With the bridge's own status back to 200, the 404 can come only from the unknown path.
  reportStatus = 200;
  runLastheardCycle(cfg, cred, state);
  EXPECT_THAT(log.lines(), ElementsAre(StartsWith("lastheard poll failed: netwatchfile returned "
                                                  "404: not found")));

  log.clear();
  cfg.BaseURL = "http://[::1";
  runLastheardCycle(cfg, cred, state);
  EXPECT_THAT(log.lines(), ElementsAre(StartsWith("lastheard poll failed: ")));

  EXPECT_EQ(state, before);
  EXPECT_FALSE(quorvel::testing::fileExists(cfg.ProgressFile));
  EXPECT_THAT(serviceRequests(kLastheardPath), IsEmpty());
}

// Each of the two conditions alone keeps the cycle quiet: first an empty secret with a valid
// device id, then a good secret with the placeholder id. Neither run reaches the bridge.
TEST_F(LastheardCycleTest, NothingHappensWithoutSecretOrDeviceID) {
  report = "one\n";
  Credential noSecret;
  runLastheardCycle(cfg, noSecret, state);
  cfg.DeviceID = "bridge-test-1";  // the placeholder counts as no device id
  runLastheardCycle(cfg, cred, state);
  EXPECT_THAT(log.lines(), IsEmpty());
  EXPECT_EQ(bridge.requestCount(), 0u);
  EXPECT_TRUE(state.Hashes.empty());
}

TEST_F(LastheardCycleTest, EnvironmentProxyServesAllButLoopbackBridges) {
  // For a loopback bridge the proxy, where nothing listens, would fail the poll.
  ScopedEnv lower("http_proxy", "http://127.0.0.1:9");
  ScopedEnv upper("HTTP_PROXY", "http://127.0.0.1:9");
  report = "via loopback\n";
  runLastheardCycle(cfg, cred, state);
  EXPECT_THAT(log.lines(), ElementsAre("lastheard sent rows=1"));

  // Any other host goes through the proxy: here the test bridge plays the proxy.
  log.clear();
  // Overrides only the lower-case variable; HTTP_PROXY still names the dead port. That the request
  // arrives shows that http_proxy takes precedence.
  ScopedEnv proxy("http_proxy", bridge.baseURL().c_str());
  // Names under .invalid do not resolve, so this poll can reach the test bridge only by way of the
  // proxy.
  cfg.BaseURL = "http://bridge.invalid:8080/cbridge";
  runLastheardCycle(cfg, cred, state);
  auto seen = bridge.requests();
  ASSERT_EQ(seen.size(), 2u);
  // A proxy is sent the absolute URL as the request target. The bridge has no handler for that
  // target, hence the 404 in the log.
  EXPECT_EQ(seen[1].target, "http://bridge.invalid:8080/cbridge/report?netwatchfile");
  EXPECT_THAT(log.lines(),
              ElementsAre(StartsWith("lastheard poll failed: netwatchfile returned 404")));
}

TEST_F(LastheardCycleTest, ProxyIsChosenAgainForEveryRedirect) {
  // Clears what the surrounding environment may hold: a lower-case http_proxy would win over the
  // HTTP_PROXY set below, and a no_proxy entry could exempt a host.
  ScopedEnv lower("http_proxy", std::nullopt);
  ScopedEnv noProxyLower("no_proxy", std::nullopt);
  ScopedEnv noProxyUpper("NO_PROXY", std::nullopt);
  TestHttpServer proxy;  // answers for far.example itself, recording what it was asked
  TestHttpServer far;    // where a direct connection to far.example lands
  ScopedEnv upper("HTTP_PROXY", proxy.baseURL());
  // Makes far.example resolvable to this machine, so a hop that wrongly bypassed the proxy would
  // land on `far` and be counted there.
  ScopedHostRedirect direct("far.example", "127.0.0.1");
  const std::string farBase = far.baseURLWithHost("far.example");

  // A loopback bridge sends the poll to another host: that hop takes the proxy.
  bridge.on("GET", "/cbridge/report",
            [&](auto&, auto& res) { res.set_redirect(farBase + "/report?netwatchfile", 302); });
  // Registered under the full URL, because that is the target a proxied request carries.
  proxy.on("GET", farBase + "/report",
           [](auto&, auto& res) { res.set_content("from far\n", "text/plain"); });
  runLastheardCycle(cfg, cred, state);
  EXPECT_THAT(log.lines(), ElementsAre("lastheard sent rows=1"));
  ASSERT_EQ(proxy.requestCount(), 1u);
  EXPECT_EQ(proxy.requests()[0].target, farBase + "/report?netwatchfile");
  EXPECT_EQ(far.requestCount(), 0u);

  // A bridge behind the proxy sends the poll to a loopback address: that hop is direct.
  log.clear();
  // Empties both records, so that the counts below cover the second poll only.
  proxy.clearRequests();
  bridge.clearRequests();
  cfg.BaseURL = farBase + "/cbridge";
  proxy.on("GET", farBase + "/cbridge/report", [&](auto&, auto& res) {
    res.set_redirect(bridge.baseURL() + "/near/report?netwatchfile", 302);
  });
  bridge.on("GET", "/near/report",
            [](auto&, auto& res) { res.set_content("from near\n", "text/plain"); });
  runLastheardCycle(cfg, cred, state);
  EXPECT_THAT(log.lines(), ElementsAre("lastheard sent rows=1"));
  ASSERT_EQ(proxy.requestCount(), 1u);
  EXPECT_EQ(proxy.requests()[0].target, farBase + "/cbridge/report?netwatchfile");
  ASSERT_EQ(bridge.requestCount(), 1u);
  EXPECT_EQ(bridge.requests()[0].target, "/near/report?netwatchfile");
  EXPECT_EQ(far.requestCount(), 0u);
}

// The redirect answer takes the error path and its body is quoted. It has no leading spaces, so
// all 4096 bytes kept by the cut show up in the log.
TEST_F(LastheardCycleTest, RedirectThatEndsThePollIsQuotedLikeAnyError) {
  // An empty Location is not followed: the answer is an error, cut at 4096 bytes.
  bridge.on("GET", "/cbridge/report", [](auto&, httplib::Response& res) {
    res.status = 302;
    res.set_header("Location", "");
    res.set_content(std::string(100000, 'x'), "text/plain");
  });
  runLastheardCycle(cfg, cred, state);
  EXPECT_THAT(log.lines(), ElementsAre("lastheard poll failed: netwatchfile returned 302: " +
                                       std::string(4096, 'x') + "... [the rest cut]"));
  EXPECT_TRUE(state.Hashes.empty());
}

// Serves `total` bytes of identical 1 KiB lines, chunked (no length) or with a length.
void serveLines(httplib::Response& res, size_t total, bool chunked) {
  // Built once and shared by all calls: 64 lines of 1024 bytes, newline included, make a block of
  // 65536 bytes.
  static const std::string block = [] {
    std::string line(1023, 'x');
    line += '\n';
    std::string b;
    for (int i = 0; i < 64; ++i) b += line;
    return b;
  }();
  // Writes the start of the block at whatever offset it is asked for. Lines stay whole as long as
  // offsets and `total` are multiples of 1024, which holds for both callers.
  auto produce = [total](size_t offset, httplib::DataSink& sink) {
    const size_t n = std::min(block.size(), total - offset);
    return sink.write(block.data(), n);
  };
  if (chunked) {
    // The count of bytes sent has to survive from call to call after serveLines has returned, and
    // copies of the lambda have to share it; hence the shared pointer.
    auto sent = std::make_shared<size_t>(0);
    res.set_chunked_content_provider("text/plain",
                                     [total, sent, produce](size_t, httplib::DataSink& sink) {
                                       // Without a length, the end of the body has to be
                                       // signalled: done() closes the chunked response, and
                                       // without it the provider would go on being called.
                                       if (*sent >= total) {
                                         sink.done();
                                         return true;
                                       }
                                       const size_t n = std::min(block.size(), total - *sent);
                                       bool ok = produce(*sent, sink);
                                       *sent += n;
                                       return ok;
                                     });
  } else {
    // Here the total is announced up front, so the server itself knows when the body is complete.
    res.set_content_provider(total, "text/plain",
                             [produce](size_t offset, size_t, httplib::DataSink& sink) {
                               return produce(offset, sink);
                             });
  }
}

// The limit is inclusive. One line more than 16 MiB, sent chunked without an announced length, can
// be noticed only while reading, and is refused. Exactly 16 MiB is accepted: 16384 identical lines
// that come down to one row.
TEST_F(LastheardCycleTest, ReportsOverSixteenMebibytesAreRefused) {
  bridge.on("GET", "/cbridge/report", [](const httplib::Request&, httplib::Response& res) {
    serveLines(res, kMaxNetwatchReportBytes + 1024, /*chunked=*/true);
  });
  runLastheardCycle(cfg, cred, state);
  EXPECT_THAT(log.lines(),
              ElementsAre("lastheard poll failed: netwatchfile report exceeds 16777216 bytes"));
  EXPECT_TRUE(state.Hashes.empty());
  EXPECT_THAT(serviceRequests(kLastheardPath), IsEmpty());

  log.clear();
  bridge.on("GET", "/cbridge/report", [](const httplib::Request&, httplib::Response& res) {
    serveLines(res, kMaxNetwatchReportBytes, /*chunked=*/false);
  });
  runLastheardCycle(cfg, cred, state);
  EXPECT_THAT(log.lines(), ElementsAre("lastheard sent rows=1"));
}

using ConfigUploadCycleTest = CycleTest;

// Raw file and its sanitised form. The mask replaces everything after the equals sign, the space
// included, with eight x characters, although the value has seven, so its length does not show.
// The masked copy also ends in one more newline: 36 bytes become 37.
constexpr const char* kRNCP = "[General]\npassword = hunter2\nname=x\n";
constexpr const char* kMasked = "[General]\npassword =xxxxxxxx\nname=x\n\n";

// One run makes two payloads from the same file: the masked one goes to the service, the unmasked
// one to a local file. The size and digest in the log and in the sent body are those of the masked
// text, so they do not match the file on disk.
TEST_F(ConfigUploadCycleTest, SignedUploadSendsMaskedCopyAndKeepsRawOne) {
  dir.write("rncp.ini", kRNCP);
  runConfigUploadCycle(cfg, cred, "startup");

  EXPECT_THAT(log.lines(), ElementsAre("config sent (startup): path=" + cfg.RNCPINI +
                                       " size=" + std::to_string(std::string(kMasked).size()) +
                                       " sha256=" + sha256Hex(kMasked)));
  auto sent = serviceRequests(kInventoryPath);
  ASSERT_EQ(sent.size(), 1u);
  // A request signed with the shared secret carries no enrollment token; the token belongs to the
  // pending delivery.
  EXPECT_FALSE(sent[0].hasHeader("X-Quorvel-Enrollment-Token"));
  json body = signedPayload(sent[0], "secret");
  EXPECT_EQ(body["source"], "rncp_ini");
  ASSERT_EQ(body["files"].size(), 1u);
  EXPECT_EQ(body["files"][0]["content"], kMasked);
  EXPECT_EQ(body["files"][0]["size_bytes"], std::string(kMasked).size());
  EXPECT_EQ(body["files"][0]["sha256"], sha256Hex(kMasked));
  EXPECT_EQ(body["files"][0]["name"], "rncp.ini");
  EXPECT_EQ(body["metadata"],
            json::parse(R"({"collector_version":"2026.03.31.3","device_id":"dev-1"})"));

  json raw = json::parse(quorvel::testing::readFileOrEmpty(cfg.RawConfigPayloadFile));
  EXPECT_EQ(raw["files"][0]["content"], kRNCP);
  EXPECT_EQ(raw["files"][0]["sha256"], sha256Hex(kRNCP));
  // Both payloads give the time of the source file, not the time at which each was made.
  EXPECT_EQ(raw["files"][0]["modified_at"], body["files"][0]["modified_at"]);
  EXPECT_EQ(raw["metadata"], body["metadata"]);
  struct stat st {};
  ASSERT_EQ(::stat(cfg.RawConfigPayloadFile.c_str(), &st), 0);
  // The raw copy holds the password in clear, so only its owner may read it. The mask 07777 takes
  // in the set-id and sticky bits as well.
  EXPECT_EQ(st.st_mode & 07777, 0600u);
}

// The fallback happens in the next cycle, not within the refused one: the 401 clears the secret,
// and the following run, finding only an enrollment token, sends an unsigned pending delivery. Two
// cycles therefore make two requests.
TEST_F(ConfigUploadCycleTest, RefusedSignedUploadFallsBackToPendingDelivery) {
  dir.write("rncp.ini", kRNCP);
  cred.EnrollmentToken = " tok-1 ";
  service.answer(401, "bridge is not approved");
  runConfigUploadCycle(cfg, cred, "scheduled");
  EXPECT_EQ(log.lines().back(),
            "config webhook failed (scheduled): webhook inventory returned 401: bridge is not "
            "approved");
  EXPECT_EQ(cred.SharedSecret, "");

  log.clear();
  service.answer(200, "{}");
  cfg.SanitizeConfig = false;
  runConfigUploadCycle(cfg, cred, "requested");
  EXPECT_THAT(log.lines(), ElementsAre("config sent (requested): path=" + cfg.RNCPINI +
                                       " size=" + std::to_string(std::string(kRNCP).size()) +
                                       " sha256=" + sha256Hex(kRNCP)));
  auto sent = serviceRequests(kInventoryPath);
  ASSERT_EQ(sent.size(), 2u);
  // The token is trimmed for the header only; the stored value keeps its spaces, as the last check
  // shows.
  EXPECT_EQ(sent[1].header("X-Quorvel-Enrollment-Token"), "tok-1");
  EXPECT_FALSE(sent[1].hasHeader("X-Quorvel-Signature"));
  json body = json::parse(gunzip(sent[1].body));
  EXPECT_EQ(body["files"][0]["content"], kRNCP);  // sanitising off: secrets go as they are

  // A refused pending delivery only logs: the token stays.
  log.clear();
  service.answer(401, "bridge is not approved");
  runConfigUploadCycle(cfg, cred, "approved");
  EXPECT_THAT(log.lines(), ElementsAre("pending config webhook failed (approved): pending "
                                       "inventory webhook returned 401: bridge is not approved"));
  EXPECT_EQ(cred.EnrollmentToken, " tok-1 ");
}

// The raw copy does not depend on credentials: it is written before the cycle finds that it has no
// way to deliver.
TEST_F(ConfigUploadCycleTest, WithoutSecretOrTokenOnlyTheRawCopyIsWritten) {
  dir.write("rncp.ini", kRNCP);
  cred = Credential{};
  runConfigUploadCycle(cfg, cred, "startup");
  EXPECT_THAT(log.lines(), IsEmpty());
  EXPECT_EQ(service.requests().size(), 0u);
  EXPECT_TRUE(quorvel::testing::fileExists(cfg.RawConfigPayloadFile));
}

TEST_F(ConfigUploadCycleTest, UnreadableFilesAreLoggedAndNothingIsSent) {
  dir.write("big.ini", "");
  // Extends the empty file to one byte over the limit without writing 16 MiB of data.
  ASSERT_EQ(truncate(dir.file("big.ini").c_str(), kMaxConfigFileBytes + 1), 0);
  struct Case {
    std::string path, error;
  } cases[] = {
      {" ", "config path is required"},
      {dir.file("none.ini"), "stat " + dir.file("none.ini") + ": no such file or directory"},
      {dir.path(), "config path is a directory: " + dir.path()},
      {dir.file("big.ini"), dir.file("big.ini") + ": file is larger than 16777216 bytes"},
  };
  for (const auto& c : cases) {
    log.clear();
    cfg.RNCPINI = c.path;
    runConfigUploadCycle(cfg, cred, "startup");
    EXPECT_THAT(log.lines(), ElementsAre("config upload failed (startup): " + c.error));
  }
  // Checked after the loop for all four paths: a file that cannot be read leads neither to a
  // request nor to a raw copy.
  EXPECT_EQ(service.requests().size(), 0u);
  EXPECT_FALSE(quorvel::testing::fileExists(cfg.RawConfigPayloadFile));
}

TEST_F(ConfigUploadCycleTest, RawCopyFailureDoesNotStopTheUpload) {
  dir.write("rncp.ini", kRNCP);
  // A regular file where a directory is needed makes mkdir fail whatever the user's rights, so the
  // test also works when run as root.
  dir.write("blocker", "");
  cfg.RawConfigPayloadFile = dir.file("blocker/raw.json");
  runConfigUploadCycle(cfg, cred, "startup");
  ASSERT_EQ(log.lines().size(), 2u);
  EXPECT_EQ(log.lines()[0], "failed to save last raw config payload (startup): mkdir " +
                                dir.file("blocker") + ": not a directory");
  EXPECT_THAT(log.lines()[1], StartsWith("config sent (startup): "));
}

// Unlike missing credentials, either of these conditions stops the cycle before the raw copy is
// written. A device id of blanks counts as none.
TEST_F(ConfigUploadCycleTest, SwitchedOffOrWithoutDeviceIDDoesNothing) {
  dir.write("rncp.ini", kRNCP);
  cfg.SendConfig = false;
  runConfigUploadCycle(cfg, cred, "startup");
  cfg.SendConfig = true;
  cfg.DeviceID = " ";
  runConfigUploadCycle(cfg, cred, "startup");
  EXPECT_THAT(log.lines(), IsEmpty());
  EXPECT_EQ(service.requests().size(), 0u);
  EXPECT_FALSE(quorvel::testing::fileExists(cfg.RawConfigPayloadFile));
}

}  // namespace
}  // namespace quorvel
