#include "collect/progress_state.hpp"

#include <nlohmann/json.hpp>

#include <array>
#include <string_view>

#include "common/files.hpp"
#include "common/text.hpp"

namespace quorvel {
namespace {

using ordered_json = nlohmann::ordered_json;

// Anything but an object whose "hashes" is an array of strings (or null) leaves
// the list absent.
State decodeState(std::string_view text) {
  State state;
  ordered_json doc = ordered_json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (doc.is_discarded() || !doc.is_object()) return state;
  auto it = doc.find("hashes");
  if (it == doc.end() || !it->is_array()) return state;
  std::vector<std::string> hashes;
  hashes.reserve(it->size());
  for (const auto& entry : *it) {
    if (!entry.is_string()) return state;
    hashes.push_back(entry.get<std::string>());
  }
  state.Hashes = std::move(hashes);
  state.HashesPresent = true;
  return state;
}

// Printable ASCII other than the quote and the backslash: bytes that can stand
// between quotes as they are.
constexpr std::array<bool, 256> kPlainJSONByte = [] {
  std::array<bool, 256> table{};
  for (int c = 0x20; c <= 0x7e; ++c) table[c] = c != '"' && c != '\\';
  return table;
}();

bool isPlainJSONText(std::string_view text) {
  for (unsigned char c : text) {
    if (!kPlainJSONByte[c]) return false;
  }
  return true;
}

}  // namespace

State loadState(const std::string& path) {
  auto text = readRegularFile(path);
  if (!text) return State{};
  return decodeState(*text);
}

// Written by hand for speed (the idle cycle writes 5000 digests every poll); the
// layout is nlohmann's dump(2), which still writes any entry that needs escaping.
std::string stateFileText(const State& state) {
  if (state.Hashes.empty()) {
    return state.HashesPresent ? "{\n  \"hashes\": []\n}" : "{\n  \"hashes\": null\n}";
  }
  static constexpr std::string_view kHead = "{\n  \"hashes\": [\n    ";
  static constexpr std::string_view kBetween = ",\n    ";
  static constexpr std::string_view kTail = "\n  ]\n}";
  size_t bytes = kHead.size() + kTail.size();
  for (const auto& h : state.Hashes) bytes += h.size() + 2 + kBetween.size();
  std::string out;
  out.reserve(bytes);
  out += kHead;
  for (size_t i = 0; i < state.Hashes.size(); ++i) {
    if (i > 0) out += kBetween;
    const std::string& h = state.Hashes[i];
    if (isPlainJSONText(h)) {
      out += '"';
      out += h;
      out += '"';
    } else {
      out += ordered_json(toValidUTF8(h)).dump();
    }
  }
  out += kTail;
  return out;
}

void saveState(const std::string& path, const State& state) {
  if (path.empty()) return;
  (void)writeFileAtomicallyIfChanged(path, stateFileText(state), 0644);
}

}  // namespace quorvel
