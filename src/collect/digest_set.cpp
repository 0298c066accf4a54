#include "collect/digest_set.hpp"

#include <cstring>

#include "common/crypto.hpp"
#include "common/fast_hash.hpp"

namespace quorvel {
namespace {

// The digest entries of a list and the digests a poll adds to it, by value, with open
// addressing: one allocation for the whole table. Each slot keeps part of its entry's
// hash, so a probe reads an entry only when that part matches. Entries held as text
// are left out: they never match. Each entry has a mark: its line is in the report
// being de-duplicated. Of entries that hold the same digest (a hand-made file) only
// the oldest is found, and marked.
class DigestIndex {
 public:
  // Room for `more` digests added after the list's own.
  DigestIndex(const DigestList& list, size_t more)
      : list_(list), base_(list.size()), marked_(list.size(), false) {
    size_t slots = 16;
    while (slots < (list.size() + more) * 2) slots <<= 1;
    slots_.assign(slots, Slot{});
    mask_ = slots - 1;
    for (size_t i = 0; i < list.size(); ++i) {
      if (!list.isDigest(i)) continue;
      const uint64_t h = hashOf(list.digest(i));
      Slot& slot = slots_[find(list.digest(i), h)];
      if (slot.index == kEmpty) slot = Slot{static_cast<uint32_t>(i), tagOf(h)};
    }
  }

  // Marks the entry that holds `digest` and returns false, or, when none does, adds
  // `digest` as the next entry, marked, and returns true.
  bool markOrAdd(const Digest& digest) {
    const uint64_t h = hashOf(digest);
    Slot& slot = slots_[find(digest, h)];
    if (slot.index != kEmpty) {
      marked_[slot.index] = true;
      return false;
    }
    slot = Slot{static_cast<uint32_t>(base_ + added_.size()), tagOf(h)};
    added_.push_back(digest);
    marked_.push_back(true);
    return true;
  }

  const std::vector<Digest>& added() const { return added_; }
  bool marked(size_t entry) const { return marked_[entry]; }

 private:
  static constexpr uint32_t kEmpty = UINT32_MAX;
  struct Slot {
    uint32_t index = kEmpty;
    uint32_t tag = 0;
  };

  const Digest& entry(uint32_t index) const {
    return index < base_ ? list_.digest(index) : added_[index - base_];
  }

  // The slot holding `digest`, or the empty slot where it would go.
  size_t find(const Digest& digest, uint64_t h) const {
    const uint32_t tag = tagOf(h);
    size_t i = static_cast<size_t>(h) & mask_;
    for (; slots_[i].index != kEmpty; i = (i + 1) & mask_) {
      if (slots_[i].tag == tag && entry(slots_[i].index) == digest) break;
    }
    return i;
  }

  static uint32_t tagOf(uint64_t h) { return static_cast<uint32_t>(h >> 32); }

  // Every byte counts, under the process's key: entries of a crafted progress file
  // that share most of their bytes (by the ten thousand) still spread over the table.
  static uint64_t hashOf(const Digest& digest) {
    return fastHash64(
        std::string_view(reinterpret_cast<const char*>(digest.data()), digest.size()));
  }

  const DigestList& list_;
  const size_t base_;
  std::vector<Digest> added_;
  std::vector<bool> marked_;  // one per entry of the list, then one per added digest
  std::vector<Slot> slots_;
  size_t mask_ = 0;
};

// Cuts `list` as the header says; `index` marks the entries whose lines are in the
// report. `beforeCut` runs once, before the first entry goes.
template <typename BeforeCut>
void cutList(DigestList& list, const DigestIndex& index, BeforeCut beforeCut) {
  if (list.size() > kMaxStateHashes) {
    size_t excess = list.size() - kMaxStateHashes;
    std::vector<bool> keep(list.size(), true);
    for (size_t i = 0; i < list.size() && excess > 0; ++i) {
      if (index.marked(i)) continue;
      keep[i] = false;
      --excess;
    }
    if (excess < list.size() - kMaxStateHashes) {
      beforeCut();
      list.keepOnly(keep);
    }
  }
  if (list.size() > kStateHashesCeiling) {
    beforeCut();
    list.dropFront(list.size() - kStateHashesCeiling);
  }
}

}  // namespace

std::vector<std::string_view> keepNewLines(State& state, const std::vector<std::string_view>& lines,
                                           StateUndo* undo) {
  DigestList& list = state.Hashes;
  const size_t before = list.size();
  const uint64_t revision = list.revision();
  if (undo != nullptr) *undo = StateUndo{before, revision, state.HashesPresent, std::nullopt};

  DigestIndex index(list, lines.size());
  std::vector<std::string_view> fresh;
  for (std::string_view line : lines) {
    if (index.markOrAdd(sha256(line))) fresh.push_back(line);
  }
  if (!index.added().empty()) {
    list.reserve(before + index.added().size());
    for (const Digest& digest : index.added()) list.appendDigest(digest);
  }
  cutList(list, index, [&] {
    if (undo == nullptr || undo->before) return;
    undo->before = list;
    undo->before->dropAppendedSince(before, revision);
  });
  state.HashesPresent = true;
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
