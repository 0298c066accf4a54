// The entries of the progress list, oldest first, held compactly: an entry that is a
// digest in its usual form (64 lower-case hex characters) is kept as its 32 bytes,
// any other text as it stands. Read back, every entry is its text again, so the list
// reads like a list of strings and the progress file is written as it was read.
//
// Every change gives the list a new revision, drawn from one counter for the whole
// process: two lists with the same revision hold the same entries, so a list whose
// revision is the one last saved needs no new save.
#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <iterator>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/crypto.hpp"

namespace quorvel {

class DigestList {
 public:
  class const_iterator;
  using iterator = const_iterator;
  using value_type = std::string;
  using size_type = size_t;

  DigestList() = default;
  DigestList(std::initializer_list<std::string> entries);
  // Implicit, as the conversion back: the list reads as the list of strings it is.
  DigestList(const std::vector<std::string>& entries);
  DigestList(const DigestList&) = default;
  DigestList& operator=(const DigestList&) = default;
  // The list moved from is left empty, with the revision of an empty list.
  DigestList(DigestList&& other) noexcept;
  DigestList& operator=(DigestList&& other) noexcept;

  operator std::vector<std::string>() const;

  size_t size() const { return digests_.size(); }
  bool empty() const { return digests_.empty(); }
  // Entry `i` as its text: a digest as 64 lower-case hex characters.
  std::string operator[](size_t i) const;
  std::string front() const { return (*this)[0]; }
  std::string back() const { return (*this)[size() - 1]; }
  const_iterator begin() const;
  const_iterator end() const;

  void push_back(std::string_view entry);
  void clear();
  void reserve(size_t entries) { digests_.reserve(entries); }

  // False for an entry held as text, which never equals a line's digest.
  bool isDigest(size_t i) const { return text_.empty() || !text_[i].used; }
  // The bytes of entry `i`; all zero for an entry held as text.
  const Digest& digest(size_t i) const { return digests_[i]; }
  void appendDigest(const Digest& digest);
  // Appends every digest of `digests`, in order, as one change.
  void appendDigests(std::span<const Digest> digests);

  // Keeps the entries whose flag in `keep` (one per entry) is set, in their order.
  void keepOnly(const std::vector<bool>& keep);
  // Removes the first `count` entries.
  void dropFront(size_t count);
  // Puts back the list as it was at `revision`, `size` entries long, when nothing
  // but appending has changed it since.
  void dropAppendedSince(size_t size, uint64_t revision);

  uint64_t revision() const { return revision_; }

  friend bool operator==(const DigestList& a, const DigestList& b);
  friend bool operator==(const DigestList& a, const std::vector<std::string>& b);

 private:
  struct Text {
    bool used = false;
    std::string text;
  };

  void changed();

  std::vector<Digest> digests_;  // one per entry
  std::vector<Text> text_;       // empty while every entry is a digest; else one per entry
  uint64_t revision_ = 0;        // 0 for a list that was never changed: empty
};

// Reads entries by value, as text.
class DigestList::const_iterator {
 public:
  using iterator_category = std::input_iterator_tag;
  using value_type = std::string;
  using difference_type = std::ptrdiff_t;
  using pointer = void;
  using reference = std::string;

  const_iterator() = default;
  const_iterator(const DigestList* list, size_t at) : list_(list), at_(at) {}

  std::string operator*() const { return (*list_)[at_]; }
  const_iterator& operator++() {
    ++at_;
    return *this;
  }
  const_iterator operator++(int) {
    const_iterator before = *this;
    ++at_;
    return before;
  }
  bool operator==(const const_iterator& other) const { return at_ == other.at_; }

 private:
  const DigestList* list_ = nullptr;
  size_t at_ = 0;
};

inline DigestList::const_iterator DigestList::begin() const {
  return const_iterator(this, 0);
}
inline DigestList::const_iterator DigestList::end() const {
  return const_iterator(this, size());
}

// The digest that `text` spells in 64 lower-case hex characters, if it does.
bool parseDigestHex(std::string_view text, Digest& out);

}  // namespace quorvel
