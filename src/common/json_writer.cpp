#include "common/json_writer.hpp"

#include <array>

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

}  // namespace

void appendJSONString(std::string& out, std::string_view text) {
  out += '"';
  size_t i = 0;
  while (i < text.size()) {
    // Copy the longest run that needs no attention in one go.
    size_t run = i;
    while (run < text.size() && !needsEscape(static_cast<uint8_t>(text[run]))) ++run;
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

void JsonWriter::separate() {
  if (needComma_) out_ += ',';
}

JsonWriter& JsonWriter::beginObject() {
  separate();
  out_ += '{';
  needComma_ = false;
  return *this;
}

JsonWriter& JsonWriter::endObject() {
  out_ += '}';
  needComma_ = true;
  return *this;
}

JsonWriter& JsonWriter::beginArray() {
  separate();
  out_ += '[';
  needComma_ = false;
  return *this;
}

JsonWriter& JsonWriter::endArray() {
  out_ += ']';
  needComma_ = true;
  return *this;
}

JsonWriter& JsonWriter::key(std::string_view name) {
  separate();
  appendJSONString(out_, name);
  out_ += ':';
  needComma_ = false;
  return *this;
}

JsonWriter& JsonWriter::value(std::string_view text) {
  separate();
  appendJSONString(out_, text);
  needComma_ = true;
  return *this;
}

JsonWriter& JsonWriter::value(int64_t number) {
  separate();
  out_ += std::to_string(number);
  needComma_ = true;
  return *this;
}

JsonWriter& JsonWriter::value(bool flag) {
  separate();
  out_ += flag ? "true" : "false";
  needComma_ = true;
  return *this;
}

JsonWriter& JsonWriter::null() {
  separate();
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
