#include "common/json_writer.hpp"

#include <algorithm>
#include <array>
#include <cstring>

#include "common/text.hpp"

namespace quorvel {
namespace {

// One table load per byte instead of seven comparisons: the scan below runs over
// every byte of every last-heard row.
constexpr auto kNeedsEscape = [] {
  std::array<bool, 256> table{};
  for (unsigned b = 0; b < 256; ++b) {
    table[b] = b < 0x20 || b == '"' || b == '\\' || b == '<' || b == '>' || b == '&' || b >= 0x80;
  }
  return table;
}();

bool needsEscape(uint8_t b) {
  return kNeedsEscape[b];
}

// Where the run of bytes from `i` on that need no escaping ends. While none of
// them does, eight bytes are tested at a time, each test exact for the word.
size_t plainRunEnd(std::string_view text, size_t i) {
  constexpr uint64_t kOnes = 0x0101010101010101;
  constexpr uint64_t kHigh = 0x8080808080808080;
  const auto hasZeroByte = [](uint64_t w) { return (w - kOnes) & ~w & kHigh; };
  const auto hasByte = [&](uint64_t w, char b) {
    return hasZeroByte(w ^ (kOnes * static_cast<uint8_t>(b)));
  };
  for (; i + 8 <= text.size(); i += 8) {
    uint64_t w;
    std::memcpy(&w, text.data() + i, 8);
    const uint64_t nonASCII = w & kHigh;
    const uint64_t control = (w - kOnes * 0x20) & ~w & kHigh;
    if ((nonASCII | control | hasByte(w, '"') | hasByte(w, '\\') | hasByte(w, '<') |
         hasByte(w, '>') | hasByte(w, '&')) != 0) {
      break;
    }
  }
  while (i < text.size() && !needsEscape(static_cast<uint8_t>(text[i]))) ++i;
  return i;
}

// A comma (when `comma`), a line break and `spaces` blanks, in one append.
void appendBreak(std::string& out, bool comma, size_t spaces) {
  static constexpr std::string_view kBreak = ",\n                                ";
  const size_t skip = comma ? 0 : 1;
  const size_t room = kBreak.size() - 2;
  out.append(kBreak.data() + skip, kBreak.size() - skip - room + std::min(spaces, room));
  if (spaces > room) out.append(spaces - room, ' ');
}

}  // namespace

void appendJSONString(std::string& out, std::string_view text) {
  out += '"';
  size_t i = 0;
  while (i < text.size()) {
    // Copy the longest run that needs no attention in one go.
    const size_t run = plainRunEnd(text, i);
    out.append(text.data() + i, run - i);
    i = run;
    if (i >= text.size()) break;

    const auto b = static_cast<uint8_t>(text[i]);
    if (b >= 0x80) {
      char32_t c;
      size_t n = decodeUTF8(text.substr(i), c);
      if (n == 0) {
        out += "\xEF\xBF\xBD";
        ++i;
      } else if (c == 0x2028 || c == 0x2029) {
        out += c == 0x2028 ? "\\u2028" : "\\u2029";
        i += n;
      } else {
        out.append(text.data() + i, n);
        i += n;
      }
      continue;
    }
    switch (b) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        out += "\\u00";
        appendHexLower(out, text.substr(i, 1));
        break;
    }
    ++i;
  }
  out += '"';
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
  needComma_ = false;
}

void JsonWriter::close(char bracket) {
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
