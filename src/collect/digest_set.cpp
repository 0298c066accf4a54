#include "collect/digest_set.hpp"

#include <algorithm>
#include <cstdint>
#include <iterator>

#include "common/crypto.hpp"
#include "common/fast_hash.hpp"
#include "common/text.hpp"

namespace quorvel {
namespace {

constexpr size_t kDigestHexLength = 64;

// A set of views sized once, with open addressing: one allocation for the whole
// table instead of one per entry. Each slot keeps part of its entry's hash, so a
// probe reads an entry's bytes only when that part matches. Entries are compared
// whole; any bytes work.
class ViewSet {
 public:
  explicit ViewSet(size_t capacity) {
    size_t slots = 16;
    while (slots < capacity * 2) slots <<= 1;
    slots_.assign(slots, Slot{});
    mask_ = slots - 1;
    views_.reserve(capacity);
  }

  // False when `view` is in the set already.
  bool insert(std::string_view view) {
    const uint64_t h = hashOf(view);
    size_t i = find(view, h);
    if (slots_[i].index != kEmpty) return false;
    slots_[i] = Slot{static_cast<uint32_t>(views_.size()), tagOf(h)};
    views_.push_back(view);
    return true;
  }

  bool contains(std::string_view view) const {
    return slots_[find(view, hashOf(view))].index != kEmpty;
  }

 private:
  static constexpr uint32_t kEmpty = UINT32_MAX;
  struct Slot {
    uint32_t index = kEmpty;
    uint32_t tag = 0;
  };

  // The slot holding `view`, or the empty slot where it would go.
  size_t find(std::string_view view, uint64_t h) const {
    const uint32_t tag = tagOf(h);
    size_t i = static_cast<size_t>(h) & mask_;
    for (; slots_[i].index != kEmpty; i = (i + 1) & mask_) {
      if (slots_[i].tag == tag && views_[slots_[i].index] == view) break;
    }
    return i;
  }

  static uint32_t tagOf(uint64_t h) { return static_cast<uint32_t>(h >> 32); }

  // The whole entry counts: entries that share a long prefix and their length (as a
  // crafted progress file may hold by the ten thousand) still spread over the table.
  static uint64_t hashOf(std::string_view view) { return fastHash64(view); }

  std::vector<Slot> slots_;
  std::vector<std::string_view> views_;
  size_t mask_ = 0;
};

// Appends the digests packed in `packed`, kDigestHexLength characters each, to
// `hashes` and keeps the last kMaxStateHashes entries. Entries that fall out lend
// their buffers to the new digests, so a full state takes new digests without
// allocating; when `cut` is given they are moved there instead.
void appendDigests(std::vector<std::string>& hashes, std::string_view packed,
                   std::vector<std::string>* cut) {
  const size_t count = packed.size() / kDigestHexLength;
  const size_t total = hashes.size() + count;
  const size_t drop = total > kMaxStateHashes ? total - kMaxStateHashes : 0;
  const size_t dropOld = std::min(drop, hashes.size());
  size_t next = drop - dropOld;  // the first new digest that is kept
  if (cut != nullptr && dropOld > 0) {
    cut->assign(std::make_move_iterator(hashes.begin()),
                std::make_move_iterator(hashes.begin() + static_cast<std::ptrdiff_t>(dropOld)));
  }
  std::rotate(hashes.begin(), hashes.begin() + static_cast<std::ptrdiff_t>(dropOld), hashes.end());
  size_t reuse = hashes.size() - dropOld;
  for (; reuse < hashes.size() && next < count; ++reuse, ++next) {
    hashes[reuse].assign(packed.substr(next * kDigestHexLength, kDigestHexLength));
  }
  hashes.resize(reuse);
  for (; next < count; ++next) {
    hashes.emplace_back(packed.substr(next * kDigestHexLength, kDigestHexLength));
  }
}

}  // namespace

std::vector<std::string_view> keepNewLines(State& state, const std::vector<std::string_view>& lines,
                                           StateUndo* undo) {
  if (undo != nullptr) *undo = StateUndo{state.Hashes.size(), state.HashesPresent, {}};
  std::vector<std::string>& hashes = state.Hashes;
  ViewSet known(hashes.size() + lines.size());
  for (const auto& h : hashes) known.insert(h);
  // New digests, packed. Reserved whole before the first one, so the set's views
  // into it stay valid.
  std::string added;
  std::vector<std::string_view> fresh;
  char hex[kDigestHexLength];
  for (std::string_view line : lines) {
    writeHexLower(sha256(line), hex);
    const std::string_view key(hex, sizeof hex);
    if (known.contains(key)) continue;
    if (added.empty()) {
      added.reserve(lines.size() * kDigestHexLength);
      fresh.reserve(lines.size());
    }
    added.append(key);
    known.insert(std::string_view(added).substr(added.size() - kDigestHexLength));
    fresh.push_back(line);
  }
  appendDigests(hashes, added, undo != nullptr ? &undo->cut : nullptr);
  state.HashesPresent = true;
  return fresh;
}

std::vector<std::string> dedupeLines(State& state, const std::vector<std::string>& lines) {
  const std::vector<std::string_view> fresh =
      keepNewLines(state, std::vector<std::string_view>(lines.begin(), lines.end()));
  return std::vector<std::string>(fresh.begin(), fresh.end());
}

void undoPoll(State& state, StateUndo&& undo) {
  std::vector<std::string>& hashes = state.Hashes;
  // The poll left the entries it kept in front, then its own digests.
  hashes.resize(undo.size - undo.cut.size());
  hashes.insert(hashes.begin(), std::make_move_iterator(undo.cut.begin()),
                std::make_move_iterator(undo.cut.end()));
  state.HashesPresent = undo.hashesPresent;
}

}  // namespace quorvel
