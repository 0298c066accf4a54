#include "collect/progress_state.hpp"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <cstring>
#include <string_view>
#include <unordered_map>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "common/files.hpp"
#include "common/json_writer.hpp"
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

namespace {

char* put(char* w, std::string_view bytes) {
  std::memcpy(w, bytes.data(), bytes.size());
  return w + bytes.size();
}

// The 64 lower-case hex characters of `digest`: the progress file holds thousands.
void writeDigestHex(const Digest& digest, char* out) {
#if defined(__SSE2__)
  const __m128i nibble = _mm_set1_epi8(0x0F);
  const auto toHex = [](__m128i n) {
    const __m128i letter =
        _mm_and_si128(_mm_cmpgt_epi8(n, _mm_set1_epi8(9)), _mm_set1_epi8('a' - '0' - 10));
    return _mm_add_epi8(_mm_add_epi8(n, _mm_set1_epi8('0')), letter);
  };
  for (size_t half = 0; half < 2; ++half) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(digest.data() + 16 * half));
    const __m128i high = _mm_and_si128(_mm_srli_epi16(v, 4), nibble);
    const __m128i low = _mm_and_si128(v, nibble);
    char* at = out + 32 * half;
    _mm_storeu_si128(reinterpret_cast<__m128i*>(at), toHex(_mm_unpacklo_epi8(high, low)));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(at + 16), toHex(_mm_unpackhi_epi8(high, low)));
  }
#else
  writeHexLower(digest, out);
#endif
}

}  // namespace

// Written directly, not through JsonWriter: the text of a full list is rebuilt at every
// poll with new lines. The form is JsonWriter::indented()'s.
std::string stateFileText(const State& state) {
  const DigestList& hashes = state.Hashes;
  if (hashes.empty()) {
    return state.HashesPresent ? "{\n  \"hashes\": []\n}" : "{\n  \"hashes\": null\n}";
  }
  constexpr std::string_view kHead = "{\n  \"hashes\": [";
  constexpr std::string_view kTail = "\n  ]\n}";
  constexpr std::string_view kBreak = ",\n    ";  // the comma left out before the first
  size_t bytes = kHead.size() + kTail.size();
  for (size_t i = 0; i < hashes.size(); ++i) {
    bytes += kBreak.size() + (hashes.isDigest(i) ? 66 : maxJSONStringBytes(hashes[i].size()));
  }
  std::string out;
  out.resize_and_overwrite(bytes, [&](char* p, size_t) {
    char* w = put(p, kHead);
    for (size_t i = 0; i < hashes.size(); ++i) {
      w = put(w, i == 0 ? kBreak.substr(1) : kBreak);
      if (hashes.isDigest(i)) {
        *w++ = '"';
        writeDigestHex(hashes.digest(i), w);
        w += 64;
        *w++ = '"';
      } else {
        w = writeJSONString(w, hashes[i]);
      }
    }
    w = put(w, kTail);
    return static_cast<size_t>(w - p);
  });
  return out;
}

void saveState(const std::string& path, const State& state) {
  if (path.empty()) return;
  auto& saved = savedStates();
  const SavedState now{state.Hashes.revision(), state.HashesPresent};
  if (auto it = saved.find(path); it != saved.end()) {
    if (it->second == now && lastWriteInPlace(path)) return;
    saved.erase(it);
  }
  // A new revision is a changed list: its text is not compared with the last write's.
  if (writeFileAtomicallyAsChanged(path, stateFileText(state), 0644)) saved[path] = now;
}

}  // namespace quorvel
