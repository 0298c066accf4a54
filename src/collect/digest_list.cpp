/*
 * Keeps two parallel vectors: digests_ has a slot for every entry, while text_ stays empty until
 * an entry arrives that is not a plain digest, and from then on has the same length. Appending
 * picks the form by parsing, and reading turns either form back into text. Whatever removes
 * entries must cut both vectors alike, or the indexes drift apart. Changes end in changed(), which
 * draws a fresh revision; only dropAppendedSince puts an old one back.
 */
#include "collect/digest_list.hpp"

#include <algorithm>
#include <utility>

#include "common/text.hpp"

namespace quorvel {
namespace {

uint64_t nextRevision() {
  // Counting up before returning makes the first revision 1, so 0 stays free for a list that was
  // never changed.
  static uint64_t last = 0;  // one thread
  return ++last;
}

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  // Upper-case hex is refused too: stored as bytes it would read back in lower case, not as it was
  // written.
  return -1;
}

}  // namespace

bool parseDigestHex(std::string_view text, Digest& out) {
  if (text.size() != out.size() * 2) return false;
  for (size_t i = 0; i < out.size(); ++i) {
    const int high = hexValue(text[2 * i]);
    const int low = hexValue(text[2 * i + 1]);
    if (high < 0 || low < 0) return false;
    // "a7" gives 10 << 4 | 7 = 167. A bad character further on leaves the earlier bytes of `out`
    // overwritten.
    out[i] = static_cast<uint8_t>(high << 4 | low);
  }
  return true;
}

DigestList::DigestList(std::initializer_list<std::string> entries) {
  reserve(entries.size());
  for (const std::string& entry : entries) push_back(entry);
}

DigestList::DigestList(const std::vector<std::string>& entries) {
  reserve(entries.size());
  for (const std::string& entry : entries) push_back(entry);
}

DigestList::DigestList(DigestList&& other) noexcept
    : digests_(std::move(other.digests_)),
      text_(std::move(other.text_)),
      revision_(std::exchange(other.revision_, 0)) {
  // A moved-from vector has no promised content, so both are emptied to match revision 0.
  other.digests_.clear();
  other.text_.clear();
}

DigestList& DigestList::operator=(DigestList&& other) noexcept {
  if (this != &other) {
    digests_ = std::move(other.digests_);
    text_ = std::move(other.text_);
    revision_ = std::exchange(other.revision_, 0);
    other.digests_.clear();
    other.text_.clear();
  }
  return *this;
}

DigestList::operator std::vector<std::string>() const {
  std::vector<std::string> out;
  out.reserve(size());
  for (size_t i = 0; i < size(); ++i) out.push_back((*this)[i]);
  return out;
}

std::string DigestList::operator[](size_t i) const {
  if (!isDigest(i)) return text_[i].text;
  return hexLower(digests_[i]);
}

void DigestList::push_back(std::string_view entry) {
  Digest digest{};
  if (parseDigestHex(entry, digest)) {
    appendDigest(digest);
    return;
  }
  // The first text entry after three digests fills text_ with three unused slots, so the new one
  // is index 3 in both vectors.
  if (text_.empty()) text_.resize(digests_.size());
  digests_.push_back(Digest{});
  text_.push_back(Text{true, std::string(entry)});
  changed();
}

void DigestList::appendDigest(const Digest& digest) {
  digests_.push_back(digest);
  if (!text_.empty()) text_.emplace_back();
  changed();
}

void DigestList::appendDigests(std::span<const Digest> digests) {
  // Adding nothing keeps the revision, so the list does not look changed.
  if (digests.empty()) return;
  digests_.insert(digests_.end(), digests.begin(), digests.end());
  if (!text_.empty()) text_.resize(digests_.size());
  changed();
}

void DigestList::clear() {
  digests_.clear();
  text_.clear();
  changed();
}

// Compacts in place: flags 1, 0, 1 move entry 2 to slot 1 and leave `to` at 2.
void DigestList::keepOnly(const std::vector<bool>& keep) {
  size_t to = 0;
  for (size_t from = 0; from < digests_.size(); ++from) {
    if (!keep[from]) continue;
    if (to != from) {
      digests_[to] = digests_[from];
      if (!text_.empty()) text_[to] = std::move(text_[from]);
    }
    ++to;
  }
  if (to == digests_.size()) return;
  digests_.resize(to);
  if (!text_.empty()) text_.resize(to);
  // Once the last text entry is gone, the list returns to its compact form.
  if (std::none_of(text_.begin(), text_.end(), [](const Text& t) { return t.used; })) {
    text_.clear();
  }
  changed();
}

void DigestList::dropFront(size_t count) {
  count = std::min(count, size());
  if (count == 0) return;
  digests_.erase(digests_.begin(), digests_.begin() + static_cast<std::ptrdiff_t>(count));
  if (!text_.empty()) {
    text_.erase(text_.begin(), text_.begin() + static_cast<std::ptrdiff_t>(count));
  }
  changed();
}

// `size` must not exceed the present length, or resize would add all-zero digests.
void DigestList::dropAppendedSince(size_t size, uint64_t revision) {
  digests_.resize(size);
  if (!text_.empty()) text_.resize(size);
  revision_ = revision;
}

void DigestList::changed() {
  revision_ = nextRevision();
}

bool operator==(const DigestList& a, const DigestList& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    // The form is compared first, since a text entry's digest slot is only a zero filler.
    if (a.isDigest(i) != b.isDigest(i)) return false;
    if (a.isDigest(i) ? a.digests_[i] != b.digests_[i] : a.text_[i].text != b.text_[i].text) {
      return false;
    }
  }
  return true;
}

bool operator==(const DigestList& a, const std::vector<std::string>& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (a[i] != b[i]) return false;
  }
  return true;
}

}  // namespace quorvel
