// A compact JSON writer for the bodies sent to the service: no white space, members
// in the order written, and each byte that is not valid UTF-8 written as U+FFFD.
// "<", ">", "&", U+2028 and U+2029 are written as \u escapes so that a body can be
// embedded in HTML or JavaScript unchanged.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>

namespace quorvel {

class JsonWriter {
 public:
  JsonWriter& beginObject();
  JsonWriter& endObject();
  JsonWriter& beginArray();
  JsonWriter& endArray();
  JsonWriter& key(std::string_view name);
  JsonWriter& value(std::string_view text);
  JsonWriter& value(const char* text) { return value(std::string_view(text)); }
  JsonWriter& value(int64_t number);
  JsonWriter& value(bool flag);
  JsonWriter& null();
  // An object holding each entry of `entries` as a string member, keys ascending.
  JsonWriter& stringMap(const std::map<std::string, std::string>& entries);

  void reserve(size_t bytes) { out_.reserve(bytes); }
  const std::string& text() const { return out_; }
  std::string take() { return std::move(out_); }

 private:
  void separate();

  std::string out_;
  bool needComma_ = false;
};

// Appends `text` as a JSON string literal (quotes included) with the escaping above.
void appendJSONString(std::string& out, std::string_view text);

}  // namespace quorvel
