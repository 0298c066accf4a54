// De-duplication of report lines against the progress record: a line is new when
// the SHA-256 digest of its bytes is neither in State::Hashes nor the digest of an
// earlier line of the same report. New digests are appended. The list is then kept
// near kMaxStateHashes entries without forgetting a line the report still holds:
// while it is longer, its oldest entry whose line is not in the current report goes.
// A report of more distinct lines keeps one entry for each, up to kStateHashesCeiling
// distinct lines. A report of more distinct lines than that is refused whole: none of
// its lines is taken and the list stays as it was, so that the same report never
// offers a line twice. A line that comes back after its entry went counts as new. A
// poll's changes can be undone, for a delivery to be tried again with the same lines.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "collect/progress_state.hpp"
#include "common/crypto.hpp"

namespace quorvel {

// Entries kept after a report has been de-duplicated, unless the report itself holds
// more distinct lines.
inline constexpr size_t kMaxStateHashes = 5000;
// Distinct lines of a report taken at most: bounds memory and the progress file
// (about 14 MB at the ceiling) against a bridge that serves endless new lines. A
// list loaded longer than this is cut to it at the next de-duplication.
inline constexpr size_t kStateHashesCeiling = 200000;

// What a poll changed in a State: enough to put the State back as it was.
struct StateUndo {
  size_t size = 0;                   // entries before the poll
  uint64_t revision = 0;             // the list's revision before the poll
  bool hashesPresent = false;        // HashesPresent before the poll
  std::optional<DigestList> before;  // the whole list before the poll, when it lost entries
};

// The lines of one report sorted into new and known, one at a time as the report is
// read, against the list it was made with; the list must not change meanwhile. It
// holds the list's digests and the new ones in an index that grows with them, never
// the lines. The state changes only at commit().
class LineSieve {
 public:
  explicit LineSieve(const DigestList& list);

  // True when `line` is new: its digest is neither in the list nor an earlier line's.
  // Once the report has shown more than kStateHashesCeiling distinct lines, every
  // line is refused (false) and overflowed() is set.
  bool take(std::string_view line);

  bool overflowed() const { return overflowed_; }

  // Appends the new digests to state.Hashes, whose list the sieve was made with, and
  // cuts the list as the file header says; the list is then present. With `undo`,
  // records what that changed (a copy of the list only when entries are cut). Returns
  // false when the cut took an entry whose line is in the report, so that the report
  // is not known whole; a report within the ceiling never needs that (a guard).
  bool commit(State& state, StateUndo* undo);

 private:
  static constexpr uint32_t kEmpty = UINT32_MAX;
  struct Slot {
    uint32_t index = kEmpty;  // into the list's entries, then the added digests
    uint32_t tag = 0;         // the high half of the entry's hash
  };

  const Digest& entry(uint32_t index) const;
  size_t find(const Digest& digest, uint64_t h) const;
  void resize(size_t slots);

  const DigestList& list_;
  Sha256Hasher hash_;
  std::vector<Digest> added_;
  std::vector<uint8_t> marked_;  // per list entry: its line is in the report
  std::vector<Slot> slots_;
  size_t mask_ = 0;
  size_t distinct_ = 0;  // distinct lines so far
  bool overflowed_ = false;
  std::string_view previous_;  // the line taken last: the same again is known
};

// Returns the lines whose digests are neither in state.Hashes nor earlier in
// `lines`, in order, and appends their digests to state.Hashes, which is then cut
// as described above. A report beyond the ceiling gives no lines and leaves `state`
// as it was.
std::vector<std::string> dedupeLines(State& state, const std::vector<std::string>& lines);

// dedupeLines on views: returns the new lines, records their digests in `state`
// and, when `undo` is given, what that changed; that costs a copy of the list only
// when entries are cut.
std::vector<std::string_view> keepNewLines(State& state, const std::vector<std::string_view>& lines,
                                           StateUndo* undo = nullptr);

// Puts `state` back as it was before the poll that filled `undo`, revision included.
// Valid only while nothing else has changed `state` since that poll.
void undoPoll(State& state, StateUndo&& undo);

}  // namespace quorvel
