// Last-heard collection: polls the bridge's netwatch report, keeps the lines never
// taken before (remembered by SHA-256 digest in State) and posts them to the
// service, signed, as a LastheardPayload.
#pragma once

#include <cstddef>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.hpp"
#include "service/webhook.hpp"
#include "settings/config.hpp"
#include "settings/credential.hpp"

namespace quorvel {

// Digests kept after a report has been de-duplicated.
inline constexpr size_t kMaxStateHashes = 5000;

// Largest netwatch report body accepted; a larger one fails the poll.
inline constexpr size_t kMaxNetwatchReportBytes = 16 * 1024 * 1024;

// The progress record: lower-case hex SHA-256 digests of the lines already
// taken, oldest first. Entries are not validated.
struct State {
  std::vector<std::string> Hashes;
  // False while the list is the absent one of a missing or unusable file (or a
  // file holding null); such an empty list is written as null. Set once a list
  // is loaded from the file or a report has been de-duplicated.
  bool HashesPresent = false;

  bool operator==(const State&) const = default;
};

// Never fails: a missing, unreadable or undecodable file gives the empty, absent
// list, and so does anything but a regular file (read without waiting on a FIFO).
State loadState(const std::string& path);

// Writes {"hashes": [...]} atomically with mode 0644, unless the text is the one this
// process last wrote there and that file is still in place untouched (an idle poll
// then costs no disk write; writeFileAtomicallyIfChanged). An empty path (not
// trimmed) writes nothing; every failure is silent.
void saveState(const std::string& path, const State& state);

// The file's text for `state`: two-space indent, one element per line, no final newline.
std::string stateFileText(const State& state);

// CR LF becomes LF; the pieces between LFs are trimmed of Unicode white space and
// the non-empty ones are returned in order.
std::vector<std::string> splitNonEmptyLines(std::string_view raw);

// Returns the lines whose digests are neither in state.Hashes nor earlier in
// `lines`, in order, and appends their digests to state.Hashes, which is then cut
// to its last kMaxStateHashes entries.
std::vector<std::string> dedupeLines(State& state, const std::vector<std::string>& lines);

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

// What a poll changed in a State: enough to put the State back as it was.
struct StateUndo {
  size_t size = 0;               // entries before the poll
  bool hashesPresent = false;    // HashesPresent before the poll
  std::vector<std::string> cut;  // entries cut from the front, oldest first
};

// Puts `state` back as it was before the poll that filled `undo`. Valid only while
// nothing else has changed `state` since that poll.
void undoPoll(State& state, StateUndo&& undo);

// GETs cfg.BaseURL + "/report?netwatchfile" (20 s overall, proxies from the
// environment except for loopback hosts, system roots, up to 10 redirects) and
// returns the new lines as rows, recording them in `state`. On error `state` is
// untouched. With `undo`, also records what it changes in `state`; that costs
// nothing when no entry is cut.
Result<LastheardPayload> pollNetwatchFile(const Config& cfg, State& state,
                                          StateUndo* undo = nullptr);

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

  bool operator==(const LastheardResult&) const = default;
};

// One last-heard cycle: poll, deliver the new rows signed, save the state. Reports
// through log lines and the result; clears the cached approval when the service
// refuses an unapproved bridge. A failed delivery keeps the new digests in `state`
// (the lines are not offered again), or with cfg.RetryFailedRows puts `state` back
// as it was before the poll (they are offered again at the next poll).
LastheardResult runLastheardCycle(const Config& cfg, Credential& cred, State& state);

}  // namespace quorvel
