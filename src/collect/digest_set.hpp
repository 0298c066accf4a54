// De-duplication of report lines against the progress record: a line is new when
// the SHA-256 digest of its bytes is neither in State::Hashes nor the digest of an
// earlier line of the same report. New digests are appended. The list is then kept
// near kMaxStateHashes entries without forgetting a line the report still holds:
// while it is longer, its oldest entry whose line is not in the current report goes.
// A report of more distinct lines keeps one entry for each, up to the hard ceiling of
// kStateHashesCeiling entries, beyond which the oldest go whatever they are. A line
// that comes back after its entry went counts as new. A poll's changes can be
// undone, for a delivery to be tried again with the same lines.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "collect/progress_state.hpp"

namespace quorvel {

// Entries kept after a report has been de-duplicated, unless the report itself holds
// more distinct lines.
inline constexpr size_t kMaxStateHashes = 5000;
// Entries never exceeded, whatever the report holds: bounds memory and the progress
// file (about 14 MB at the ceiling) against a bridge that serves endless new lines.
inline constexpr size_t kStateHashesCeiling = 200000;

// Returns the lines whose digests are neither in state.Hashes nor earlier in
// `lines`, in order, and appends their digests to state.Hashes, which is then cut
// as described above.
std::vector<std::string> dedupeLines(State& state, const std::vector<std::string>& lines);

// What a poll changed in a State: enough to put the State back as it was.
struct StateUndo {
  size_t size = 0;                   // entries before the poll
  uint64_t revision = 0;             // the list's revision before the poll
  bool hashesPresent = false;        // HashesPresent before the poll
  std::optional<DigestList> before;  // the whole list before the poll, when it lost entries
};

// dedupeLines on views: returns the new lines, records their digests in `state`
// and, when `undo` is given, what that changed; that costs a copy of the list only
// when entries are cut.
std::vector<std::string_view> keepNewLines(State& state, const std::vector<std::string_view>& lines,
                                           StateUndo* undo = nullptr);

// Puts `state` back as it was before the poll that filled `undo`, revision included.
// Valid only while nothing else has changed `state` since that poll.
void undoPoll(State& state, StateUndo&& undo);

}  // namespace quorvel
