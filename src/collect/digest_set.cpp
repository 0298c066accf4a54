#include "collect/digest_set.hpp"

#include <algorithm>
#include <cstring>

#include "common/fast_hash.hpp"

namespace quorvel {
namespace {

// The index's hash of a digest: its own bytes under the process's key, every byte
// counting. A digest of a report line is uniform already; entries of a crafted
// progress file that share most of their bytes (by the ten thousand) still spread
// over the table, since an outsider does not know the key.
inline uint64_t hashOf(const Digest& digest) {
  using fast_hash_internal::fold;
  const FastHashKey& key = fastHashKey();
  uint64_t w[4];
  std::memcpy(w, digest.data(), sizeof w);
  return fold(w[0] ^ key.k[0], w[1] ^ key.k[1]) ^ fold(w[2] ^ key.k[2], w[3] ^ key.k[3]);
}

uint32_t tagOf(uint64_t h) {
  return static_cast<uint32_t>(h >> 32);
}

// New lines that the index takes before it grows: more than a report of
// kMaxStateHashes lines brings.
constexpr size_t kNewLinesRoom = 8192;

// Slots for `entries` entries at a load of at most one half.
size_t slotsFor(size_t entries) {
  size_t slots = 16;
  while (slots < entries * 2) slots <<= 1;
  return slots;
}

}  // namespace

LineSieve::LineSieve(const DigestList& list) : list_(list), marked_(list.size(), 0) {
  // Room for a full report's worth of new lines before the index grows.
  resize(slotsFor(list.size() + kNewLinesRoom));
}

inline const Digest& LineSieve::entry(uint32_t index) const {
  return index < list_.size() ? list_.digest(index) : added_[index - list_.size()];
}

inline size_t LineSieve::find(const Digest& digest, uint64_t h) const {
  const uint32_t tag = tagOf(h);
  size_t i = static_cast<size_t>(h) & mask_;
  for (; slots_[i].index != kEmpty; i = (i + 1) & mask_) {
    if (slots_[i].tag == tag && entry(slots_[i].index) == digest) break;
  }
  return i;
}

// Entries held as text are left out: they never match. Of entries that hold the same
// digest (a hand-made file) only the oldest is found.
void LineSieve::resize(size_t slots) {
  slots_.assign(slots, Slot{});
  mask_ = slots - 1;
  const auto place = [&](const Digest& d, size_t index) {
    const uint64_t h = hashOf(d);
    Slot& slot = slots_[find(d, h)];
    if (slot.index == kEmpty) slot = Slot{static_cast<uint32_t>(index), tagOf(h)};
  };
  for (size_t i = 0; i < list_.size(); ++i) {
    if (list_.isDigest(i)) place(list_.digest(i), i);
  }
  for (size_t i = 0; i < added_.size(); ++i) place(added_[i], list_.size() + i);
}

bool LineSieve::take(std::string_view line) {
  if (overflowed_) return false;
  // A line repeated at once (a report of one line over and over) costs no digest.
  if (line == previous_) return false;
  previous_ = line;
  const Digest digest = hash_(line);
  const uint64_t h = hashOf(digest);
  Slot* slot = &slots_[find(digest, h)];
  if (slot->index != kEmpty) {
    if (slot->index < list_.size() && marked_[slot->index] == 0) {
      marked_[slot->index] = 1;
      ++distinct_;
    }
  } else {
    ++distinct_;
  }
  if (distinct_ > kStateHashesCeiling) {
    overflowed_ = true;
    return false;
  }
  if (slot->index != kEmpty) return false;
  const size_t index = list_.size() + added_.size();
  added_.push_back(digest);
  if ((index + 1) * 2 > slots_.size()) {
    resize(slots_.size() * 2);  // places the new digest too
    return true;
  }
  *slot = Slot{static_cast<uint32_t>(index), tagOf(h)};
  return true;
}

bool LineSieve::commit(State& state, StateUndo* undo) {
  DigestList& list = state.Hashes;
  const size_t before = list.size();
  const uint64_t revision = list.revision();
  if (undo != nullptr) *undo = StateUndo{before, revision, state.HashesPresent, std::nullopt};
  if (overflowed_) return false;
  state.HashesPresent = true;
  list.appendDigests(added_);

  // The entries that may go: the oldest first whose line is not in the report.
  const auto recordBeforeCut = [&] {
    if (undo == nullptr || undo->before) return;
    undo->before = list;
    undo->before->dropAppendedSince(before, revision);
  };
  if (list.size() > kMaxStateHashes) {
    size_t excess = list.size() - kMaxStateHashes;
    std::vector<bool> keep(list.size(), true);
    for (size_t i = 0; i < before && excess > 0; ++i) {
      if (marked_[i] != 0) continue;
      keep[i] = false;
      --excess;
    }
    if (excess < list.size() - kMaxStateHashes) {
      recordBeforeCut();
      list.keepOnly(keep);
    }
  }
  if (list.size() > kStateHashesCeiling) {
    recordBeforeCut();
    list.dropFront(list.size() - kStateHashesCeiling);
    return false;
  }
  return true;
}

std::vector<std::string_view> keepNewLines(State& state, const std::vector<std::string_view>& lines,
                                           StateUndo* undo) {
  LineSieve sieve(state.Hashes);
  std::vector<std::string_view> fresh;
  for (std::string_view line : lines) {
    if (sieve.take(line)) fresh.push_back(line);
  }
  sieve.commit(state, undo);
  if (sieve.overflowed()) return {};
  return fresh;
}

std::vector<std::string> dedupeLines(State& state, const std::vector<std::string>& lines) {
  const std::vector<std::string_view> fresh =
      keepNewLines(state, std::vector<std::string_view>(lines.begin(), lines.end()));
  return std::vector<std::string>(fresh.begin(), fresh.end());
}

void undoPoll(State& state, StateUndo&& undo) {
  if (undo.before) {
    state.Hashes = std::move(*undo.before);
  } else {
    state.Hashes.dropAppendedSince(undo.size, undo.revision);
  }
  state.HashesPresent = undo.hashesPresent;
}

}  // namespace quorvel
