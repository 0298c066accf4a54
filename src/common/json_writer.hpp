// The one JSON writer, for the bodies sent to the service and the files the daemon
// writes. Members come in the order written. Strings are escaped one way everywhere:
// the quote, the backslash, \n, \r and \t as themselves, other control characters
// as \u00XX, "<", ">", "&", U+2028 and U+2029 as \u escapes (so that the text can be
// embedded in HTML or JavaScript unchanged), and each byte that is not valid UTF-8
// as U+FFFD.
#pragma once

#include <cstdint>
#include <map>
#include <span>
#include <string>
#include <string_view>

namespace quorvel {

class JsonWriter {
 public:
  // The compact form, for the bodies sent to the service: no white space.
  JsonWriter() = default;

  // The form of the daemon's files: each member and each array element on a line
  // of its own, indented by two spaces a level, one blank after a member's colon,
  // empty objects and arrays as {} and [], and no line break after the last brace.
  static JsonWriter indented();

  JsonWriter& beginObject();
  JsonWriter& endObject();
  JsonWriter& beginArray();
  JsonWriter& endArray();
  JsonWriter& key(std::string_view name);
  JsonWriter& value(std::string_view text);
  JsonWriter& value(const char* text) { return value(std::string_view(text)); }
  JsonWriter& value(int64_t number);
  // A string value: `bytes` in lower-case hex, which needs no escaping.
  JsonWriter& hexValue(std::span<const uint8_t> bytes);
  JsonWriter& null();
  // An object holding each entry of `entries` as a string member, keys ascending.
  JsonWriter& stringMap(const std::map<std::string, std::string>& entries);

  void reserve(size_t bytes) { out_.reserve(bytes); }
  std::string take() { return std::move(out_); }

 private:
  // Starts a member or an array element: the comma after the one before, and in
  // the indented form the line break and the indentation.
  void beginItem();
  void open(char bracket);
  void close(char bracket);

  std::string out_;
  int indent_ = 0;  // spaces a level; 0 for the compact form
  int depth_ = 0;
  bool needComma_ = false;  // an item came before in the open container
  bool afterKey_ = false;   // the next value is a member's, after its key
};

// Appends `text` as a JSON string literal (quotes included) with the escaping above.
void appendJSONString(std::string& out, std::string_view text);

// The most bytes that the literal of a text of `textBytes` bytes takes: every byte
// may become a six-byte \u escape.
constexpr size_t maxJSONStringBytes(size_t textBytes) {
  return 6 * textBytes + 2;
}

// Writes `text` as a JSON string literal at `out`, which has room for
// maxJSONStringBytes(text.size()) bytes, and returns the end of what it wrote.
char* writeJSONString(char* out, std::string_view text);

// The same without the quotes around it: a text cut at character boundaries
// (boundaryAtMost) and written piece by piece gives the bytes of the whole.
char* writeJSONStringChars(char* out, std::string_view text);

}  // namespace quorvel
