#include "collect/progress_state.hpp"

#include <nlohmann/json.hpp>

#include <string_view>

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

}  // namespace

State loadState(const std::string& path) {
  auto text = readRegularFile(path);
  if (!text) return State{};
  return decodeState(*text);
}

std::string stateFileText(const State& state) {
  JsonWriter w = JsonWriter::indented();
  // Each digest takes its quotes, a comma, a line break and four blanks.
  size_t bytes = 32;
  for (const auto& h : state.Hashes) bytes += h.size() + 8;
  w.reserve(bytes);
  w.beginObject().key("hashes");
  if (state.Hashes.empty() && !state.HashesPresent) {
    w.null();
  } else {
    w.beginArray();
    for (const auto& h : state.Hashes) w.value(h);
    w.endArray();
  }
  w.endObject();
  return w.take();
}

void saveState(const std::string& path, const State& state) {
  if (path.empty()) return;
  (void)writeFileAtomicallyIfChanged(path, stateFileText(state), 0644);
}

}  // namespace quorvel
