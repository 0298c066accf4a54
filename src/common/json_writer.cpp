/*
 * Builds JSON text in one growing string. The escaping routines write through raw pointers into
 * room the caller has set aside: plainRunEnd measures what can be copied as it is,
 * writeJSONStringChars alternates such runs with single escapes, and appendJSONString makes
 * worst-case room first. A comma goes in front of the item that needs it, so beginItem runs before
 * an item is appended, guided by needComma_ and afterKey_. Nesting is not checked: pairing begin
 * and end calls is up to the caller.
 */
#include "common/json_writer.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "common/text.hpp"

namespace quorvel {
namespace {

// One table load per byte instead of seven comparisons: the scan below runs over
// every byte of every last-heard row.
constexpr auto kNeedsEscape = [] {
  std::array<bool, 256> table{};
  for (unsigned b = 0; b < 256; ++b) {
    // Bytes from 0x80 up are marked because they have to reach the decoder, which checks them and
    // lets U+2028 and U+2029 be told apart. 0x7F is not marked and is copied raw.
    table[b] = b < 0x20 || b == '"' || b == '\\' || b == '<' || b == '>' || b == '&' || b >= 0x80;
  }
  return table;
}();

bool needsEscape(uint8_t b) {
  return kNeedsEscape[b];
}

#if defined(__SSE2__)
// Bit k set when byte k of the 16 at `p` needs escaping.
unsigned attention16(const char* p) {
  const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
  // Signed: below 0x20, and every byte from 0x80 up.
  __m128i m = _mm_cmplt_epi8(v, _mm_set1_epi8(0x20));
  m = _mm_or_si128(m, _mm_cmpeq_epi8(v, _mm_set1_epi8('"')));
  m = _mm_or_si128(m, _mm_cmpeq_epi8(v, _mm_set1_epi8('\\')));
  m = _mm_or_si128(m, _mm_cmpeq_epi8(v, _mm_set1_epi8('<')));
  m = _mm_or_si128(m, _mm_cmpeq_epi8(v, _mm_set1_epi8('>')));
  m = _mm_or_si128(m, _mm_cmpeq_epi8(v, _mm_set1_epi8('&')));
  return static_cast<unsigned>(_mm_movemask_epi8(m));
}
#endif

// Where the run of bytes from `i` on that need no escaping ends. Sixteen bytes are
// tested at a time where the processor has SSE2 (the last block overlaps the one
// before), else eight, each test exact for the block.
size_t plainRunEnd(std::string_view text, size_t i) {
  const char* p = text.data();
  const size_t n = text.size();
#if defined(__SSE2__)
  if (n >= 16) {
    for (; i + 16 <= n; i += 16) {
      if (const unsigned m = attention16(p + i); m != 0) return i + std::countr_zero(m);
    }
    if (i == n) return n;
    const size_t j = n - 16;
    // Here i lies 1 to 15 bytes past j, and the mask drops those bytes, which were dealt with
    // before. With n = 20 and i = 16, j is 4 and bits 0 to 11 are cleared, so bit 12 is text[16].
    const unsigned m = attention16(p + j) & (~0u << (i - j));
    return m != 0 ? j + std::countr_zero(m) : n;
  }
#else
  constexpr uint64_t kOnes = 0x0101010101010101;
  constexpr uint64_t kHigh = 0x8080808080808080;
  const auto hasZeroByte = [](uint64_t w) { return (w - kOnes) & ~w & kHigh; };
  const auto hasByte = [&](uint64_t w, char b) {
    return hasZeroByte(w ^ (kOnes * static_cast<uint8_t>(b)));
  };
  for (; i + 8 <= n; i += 8) {
    uint64_t w;
    std::memcpy(&w, p + i, 8);
    const uint64_t nonASCII = w & kHigh;
    // A byte below 0x20 ends up with its top bit set: 0x0A - 0x20 gives 0xEA, while 0x41 - 0x20
    // gives 0x21. A borrow can mark a higher byte falsely, but just when a lower one is truly
    // marked, so the answer for the block holds.
    const uint64_t control = (w - kOnes * 0x20) & ~w & kHigh;
    if ((nonASCII | control | hasByte(w, '"') | hasByte(w, '\\') | hasByte(w, '<') |
         hasByte(w, '>') | hasByte(w, '&')) != 0) {
      break;
    }
  }
#endif
  while (i < n && !needsEscape(static_cast<uint8_t>(p[i]))) ++i;
  return i;
}

char* put(char* w, std::string_view bytes) {
  std::memcpy(w, bytes.data(), bytes.size());
  return w + bytes.size();
}

// A comma (when `comma`), a line break and `spaces` blanks, in one append.
void appendBreak(std::string& out, bool comma, size_t spaces) {
  static constexpr std::string_view kBreak = ",\n                                ";
  const size_t skip = comma ? 0 : 1;
  const size_t room = kBreak.size() - 2;
  // `room` is the number of blanks in kBreak. Without a comma and with 4 spaces the length is
  // (room + 2) - 1 - room + 4 = 5: the line feed and four blanks.
  out.append(kBreak.data() + skip, kBreak.size() - skip - room + std::min(spaces, room));
  if (spaces > room) out.append(spaces - room, ' ');
}

}  // namespace

char* writeJSONStringChars(char* w, std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  size_t i = 0;
  while (i < text.size()) {
    // Copy the longest run that needs no attention in one go.
    const size_t run = plainRunEnd(text, i);
    w = put(w, text.substr(i, run - i));
    i = run;
    if (i >= text.size()) break;

    const auto b = static_cast<uint8_t>(text[i]);
    if (b >= 0x80) {
      char32_t c;
      const size_t n = decodeUTF8(text.substr(i), c);
      // Bad bytes are replaced one at a time, so the byte after gets its own chance to start a
      // character.
      if (n == 0) {
        w = put(w, "\xEF\xBF\xBD");
        ++i;
      } else {
        w = c == 0x2028   ? put(w, "\\u2028")
            : c == 0x2029 ? put(w, "\\u2029")
                          : put(w, text.substr(i, n));
        i += n;
      }
      continue;
    }
    *w++ = '\\';
    switch (b) {
      case '"':
        *w++ = '"';
        break;
      case '\\':
        *w++ = '\\';
        break;
      case '\n':
        *w++ = 'n';
        break;
      case '\r':
        *w++ = 'r';
        break;
      case '\t':
        *w++ = 't';
        break;
      default:
        w = put(w, "u00");
        *w++ = kHex[b >> 4];
        *w++ = kHex[b & 15];
        break;
    }
    ++i;
  }
  return w;
}

char* writeJSONString(char* w, std::string_view text) {
  *w++ = '"';
  w = writeJSONStringChars(w, text);
  *w++ = '"';
  return w;
}

void appendJSONString(std::string& out, std::string_view text) {
  const size_t at = out.size();
  // At least doubling the capacity keeps a long row of appends from copying the string each time.
  // `text` must not point into `out`, whose buffer may move here.
  if (out.capacity() - at < maxJSONStringBytes(text.size())) {
    out.reserve(std::max(at + maxJSONStringBytes(text.size()), 2 * out.capacity()));
  }
  // The length returned counts from the start of the string, not from `at`, so the earlier content
  // stays and the unused room is cut off.
  out.resize_and_overwrite(at + maxJSONStringBytes(text.size()), [&](char* p, size_t) {
    return static_cast<size_t>(writeJSONString(p + at, text) - p);
  });
}

JsonWriter JsonWriter::indented() {
  JsonWriter w;
  w.indent_ = 2;
  return w;
}

void JsonWriter::beginItem() {
  if (afterKey_) {
    afterKey_ = false;
    return;
  }
  if (indent_ > 0 && depth_ > 0) {
    appendBreak(out_, needComma_, static_cast<size_t>(depth_ * indent_));
  } else if (needComma_) {
    out_ += ',';
  }
}

void JsonWriter::open(char bracket) {
  beginItem();
  out_ += bracket;
  ++depth_;
  // One flag serves all levels: it is cleared on entry and set by close(), as the closed container
  // is itself an item of the one around it.
  needComma_ = false;
}

void JsonWriter::close(char bracket) {
  // Lowered first, so that the bracket lines up with the line that opened the container: leaving
  // depth 2 at two blanks a level gives 2 blanks, not 4.
  --depth_;
  // An empty container closes on the same line.
  if (indent_ > 0 && needComma_) appendBreak(out_, false, static_cast<size_t>(depth_ * indent_));
  out_ += bracket;
  needComma_ = true;
}

JsonWriter& JsonWriter::beginObject() {
  open('{');
  return *this;
}

JsonWriter& JsonWriter::endObject() {
  close('}');
  return *this;
}

JsonWriter& JsonWriter::beginArray() {
  open('[');
  return *this;
}

JsonWriter& JsonWriter::endArray() {
  close(']');
  return *this;
}

JsonWriter& JsonWriter::key(std::string_view name) {
  beginItem();
  appendJSONString(out_, name);
  out_ += indent_ > 0 ? ": " : ":";
  afterKey_ = true;
  return *this;
}

JsonWriter& JsonWriter::value(std::string_view text) {
  beginItem();
  appendJSONString(out_, text);
  needComma_ = true;
  return *this;
}

JsonWriter& JsonWriter::hexValue(std::span<const uint8_t> bytes) {
  beginItem();
  const size_t at = out_.size();
  out_.resize(at + 2 * bytes.size() + 2);
  out_[at] = '"';
  writeHexLower(bytes, out_.data() + at + 1);
  out_.back() = '"';
  needComma_ = true;
  return *this;
}

JsonWriter& JsonWriter::value(int64_t number) {
  beginItem();
  out_ += std::to_string(number);
  needComma_ = true;
  return *this;
}

JsonWriter& JsonWriter::null() {
  beginItem();
  out_ += "null";
  needComma_ = true;
  return *this;
}

JsonWriter& JsonWriter::stringMap(const std::map<std::string, std::string>& entries) {
  beginObject();
  for (const auto& [name, text] : entries) key(name).value(text);
  return endObject();
}

}  // namespace quorvel
