// De-duplication of report lines against the progress record: a line is new when
// the SHA-256 digest of its bytes is neither in State::Hashes nor the digest of an
// earlier line of the same report. New digests are appended and the list keeps its
// last kMaxStateHashes entries, so a line that comes back after that many newer
// ones counts as new. A poll's changes can be undone, for a delivery to be tried
// again with the same lines.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "collect/progress_state.hpp"

namespace quorvel {

// Digests kept after a report has been de-duplicated.
inline constexpr size_t kMaxStateHashes = 5000;

// Returns the lines whose digests are neither in state.Hashes nor earlier in
// `lines`, in order, and appends their digests to state.Hashes, which is then cut
// to its last kMaxStateHashes entries.
std::vector<std::string> dedupeLines(State& state, const std::vector<std::string>& lines);

// What a poll changed in a State: enough to put the State back as it was.
struct StateUndo {
  size_t size = 0;               // entries before the poll
  bool hashesPresent = false;    // HashesPresent before the poll
  std::vector<std::string> cut;  // entries cut from the front, oldest first
};

// dedupeLines on views: returns the new lines, records their digests in `state`
// and, when `undo` is given, what that changed; that costs nothing when no entry
// is cut.
std::vector<std::string_view> keepNewLines(State& state, const std::vector<std::string_view>& lines,
                                           StateUndo* undo = nullptr);

// Puts `state` back as it was before the poll that filled `undo`. Valid only while
// nothing else has changed `state` since that poll.
void undoPoll(State& state, StateUndo&& undo);

}  // namespace quorvel
