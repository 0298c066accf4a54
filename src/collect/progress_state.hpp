// The progress record: which lines of the netwatch report have been taken, by the
// lower-case hex SHA-256 digest of each, and the progress file that keeps it across
// restarts: {"hashes": [...]} (null for the absent list), mode 0644, replaced whole.
// Loading never fails and saving is silent: a lost progress file only means that
// lines of the report are offered again.
#pragma once

#include <cstddef>
#include <string>

#include "collect/digest_list.hpp"

namespace quorvel {

// The largest progress file read; a larger one counts as unreadable. Far above the
// file of a list at its ceiling (digest_set.hpp), about 14 MB.
inline constexpr size_t kMaxProgressFileBytes = size_t{32} << 20;

// The digests of the lines already taken, oldest first. Entries are not validated.
struct State {
  DigestList Hashes;
  // False while the list is the absent one of a missing or unusable file (or a
  // file holding null); such an empty list is written as null. Set once a list
  // is loaded from the file or a report has been de-duplicated.
  bool HashesPresent = false;

  bool operator==(const State&) const = default;
};

// Never fails: a missing, unreadable or undecodable file gives the empty, absent
// list, and so does anything but a regular file (read without waiting on a FIFO)
// and a file over kMaxProgressFileBytes.
State loadState(const std::string& path);

// Writes {"hashes": [...]} atomically with mode 0644, unless the list's revision and
// presence are those of this process's last write to `path` and that file is still in
// place untouched (lastWriteInPlace): an idle poll then costs no disk write, and the
// state is not even turned into text. An empty path (not trimmed) writes nothing;
// every failure is silent.
void saveState(const std::string& path, const State& state);

// The file's text for `state`: two-space indent, one element per line, no final newline.
std::string stateFileText(const State& state);

}  // namespace quorvel
