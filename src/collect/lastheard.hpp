// Last-heard collection: polls the bridge's netwatch report, keeps the lines never
// taken before (digest_set.hpp, remembered in the progress record State) and posts
// them to the service, signed, as a LastheardPayload.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "collect/digest_set.hpp"
#include "collect/progress_saver.hpp"
#include "collect/progress_state.hpp"
#include "collect/proxy_env.hpp"
#include "common/error.hpp"
#include "service/http.hpp"
#include "service/webhook.hpp"
#include "settings/config.hpp"
#include "settings/credential.hpp"

namespace quorvel {

// Largest netwatch report body accepted; a larger one fails the poll.
inline constexpr size_t kMaxNetwatchReportBytes = 16 * 1024 * 1024;

// CR LF becomes LF; the pieces between LFs are trimmed of Unicode white space and
// the non-empty ones are returned in order.
std::vector<std::string> splitNonEmptyLines(std::string_view raw);

struct LastheardRow {
  std::string Raw;

  bool operator==(const LastheardRow&) const = default;
};

LastheardRow rawLastheardRow(std::string_view line);

// The body of the last-heard webhook:
// {"source":...,"progress":...,"rows":[{"raw":...}],"metadata":{...}}
// with "progress" and "metadata" left out when empty.
class LastheardPayload : public WebhookPayload {
 public:
  std::string Source = "netwatchfile";
  std::string Progress;
  std::vector<LastheardRow> Rows;
  std::map<std::string, std::string> Metadata;  // written in ascending key order

  Result<std::string> toJSON() const override;
};

// What a poll leaves for the next one.
struct LastPoll {
  // Its report, kept so that the same report again costs no hashing: right after
  // that poll each of its lines had its digest in the list, and they all still do
  // while the list keeps the revision it had then.
  std::string body;
  uint64_t revision = 0;
  bool held = false;
  // A report refused for its number of distinct lines, by its length and keyed hash
  // (fast_hash.hpp): the same report again is refused without a word or a digest.
  bool refused = false;
  size_t refusedBytes = 0;
  uint64_t refusedHash = 0;
  // Its connection to the bridge, taken up again by the next poll when the bridge
  // kept it open, as an HTTP client's default connection handling does.
  ConnectionPool bridge;
  // The proxy variables, read at the first poll (a process's environment is its
  // own), and the choice made for the last URL asked.
  std::optional<ProxyEnvironment> proxies;
  std::string proxiedURL;
  std::string proxy;
};

// GETs cfg.BaseURL + "/report?netwatchfile" (20 s overall, proxies from the
// environment except for loopback hosts, system roots, up to 10 redirects, each
// passed to `checkRedirect` when that is set, and each hop's connection to
// `checkConnection` when that is set) and returns the new lines as rows, recording
// them in `state`. On error `state` is untouched. A report of more distinct lines
// than kStateHashesCeiling fails with "netwatchfile report holds more than 200000
// distinct lines". With `undo`, also records what it changes in `state`; that costs
// a copy of the list only when entries are cut. With `last`, the request goes
// through its connection pool, and a report whose bytes are those of the one kept
// there, while `state` is as that poll left it, gives no rows without a line being
// hashed; every other report is kept there for the next poll.
Result<LastheardPayload> pollNetwatchFile(const Config& cfg, State& state,
                                          StateUndo* undo = nullptr, LastPoll* last = nullptr,
                                          const RedirectCheck& checkRedirect = {},
                                          const ConnectionCheck& checkConnection = {});

// What one last-heard cycle did.
struct LastheardResult {
  enum class Outcome {
    kSkipped,    // no shared secret or no device id: nothing was asked
    kNoNewRows,  // the report held nothing new
    kSent,       // `rows` new rows were delivered
    kFailed,     // the poll or the delivery failed; `failure` is the line logged
  };
  Outcome outcome = Outcome::kSkipped;
  size_t rows = 0;
  std::string failure;
  // kFailed: the new rows of a failed delivery that will not be offered again
  // (without cfg.RetryFailedRows their digests stay in the state).
  size_t dropped = 0;

  bool operator==(const LastheardResult&) const = default;
};

// One last-heard cycle: poll, deliver the new rows signed, save the state. Reports
// through log lines and the result (with cfg.LogIdlePolls off, a poll that found
// nothing new and left the state as it was logs nothing); clears the cached approval
// when the service refuses an unapproved bridge. A report refused for its number of
// distinct lines is logged once: the same report at the next polls fails the cycle
// without a line. A failed delivery keeps the new digests in `state` (the lines are
// not offered again), or with cfg.RetryFailedRows puts `state` back as it was before
// the poll (they are offered again at the next poll).
LastheardResult runLastheardCycle(const Config& cfg, Credential& cred, State& state);

// The same as the daemon runs it, cycle after cycle: the state is saved through
// `saver`, and the report and the bridge's connection are kept in `last` for the
// next cycle.
LastheardResult runLastheardCycle(const Config& cfg, Credential& cred, State& state,
                                  ProgressSaver& saver, LastPoll& last);

}  // namespace quorvel
