#include "collect/progress_state.hpp"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <string_view>
#include <unordered_map>

#include "common/files.hpp"
#include "common/json_writer.hpp"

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
  DigestList hashes;
  hashes.reserve(it->size());
  for (const auto& entry : *it) {
    if (!entry.is_string()) return state;
    hashes.push_back(entry.get_ref<const std::string&>());
  }
  state.Hashes = std::move(hashes);
  state.HashesPresent = true;
  return state;
}

// What saveState last wrote to a path: the list's revision and its presence.
struct SavedState {
  uint64_t revision = 0;
  bool present = false;

  bool operator==(const SavedState&) const = default;
};

std::unordered_map<std::string, SavedState>& savedStates() {
  static std::unordered_map<std::string, SavedState> saved;
  return saved;
}

}  // namespace

State loadState(const std::string& path) {
  auto text = readRegularFile(path, kMaxProgressFileBytes);
  if (!text) return State{};
  return decodeState(*text);
}

std::string stateFileText(const State& state) {
  const DigestList& hashes = state.Hashes;
  JsonWriter w = JsonWriter::indented();
  // Each digest takes its quotes, a comma, a line break and four blanks.
  w.reserve(32 + hashes.size() * 72);
  w.beginObject().key("hashes");
  if (hashes.empty() && !state.HashesPresent) {
    w.null();
  } else {
    w.beginArray();
    for (size_t i = 0; i < hashes.size(); ++i) {
      if (hashes.isDigest(i)) {
        w.hexValue(hashes.digest(i));
      } else {
        w.value(hashes[i]);
      }
    }
    w.endArray();
  }
  w.endObject();
  return w.take();
}

void saveState(const std::string& path, const State& state) {
  if (path.empty()) return;
  auto& saved = savedStates();
  const SavedState now{state.Hashes.revision(), state.HashesPresent};
  if (auto it = saved.find(path); it != saved.end()) {
    if (it->second == now && lastWriteInPlace(path)) return;
    saved.erase(it);
  }
  if (writeFileAtomicallyIfChanged(path, stateFileText(state), 0644)) saved[path] = now;
}

}  // namespace quorvel
