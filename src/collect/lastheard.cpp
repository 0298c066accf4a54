#include "collect/lastheard.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>
#include <iterator>

#include "collect/proxy_env.hpp"
#include "common/crypto.hpp"
#include "common/fast_hash.hpp"
#include "common/files.hpp"
#include "common/json_writer.hpp"
#include "common/log.hpp"
#include "common/text.hpp"
#include "common/version.hpp"
#include "service/approval.hpp"
#include "service/http.hpp"

namespace quorvel {
namespace {

using ordered_json = nlohmann::ordered_json;

constexpr std::chrono::seconds kPollTimeLimit{20};
constexpr size_t kErrorBodyBytes = 4096;
constexpr size_t kDigestHexLength = 64;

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

namespace {

// A set of views sized once, with open addressing: one allocation for the whole
// table instead of one per entry. Each slot keeps part of its entry's hash, so a
// probe reads an entry's bytes only when that part matches. Entries are compared
// whole; any bytes work.
class ViewSet {
 public:
  explicit ViewSet(size_t capacity) {
    size_t slots = 16;
    while (slots < capacity * 2) slots <<= 1;
    slots_.assign(slots, Slot{});
    mask_ = slots - 1;
    views_.reserve(capacity);
  }

  // False when `view` is in the set already.
  bool insert(std::string_view view) {
    const uint64_t h = hashOf(view);
    size_t i = find(view, h);
    if (slots_[i].index != kEmpty) return false;
    slots_[i] = Slot{static_cast<uint32_t>(views_.size()), tagOf(h)};
    views_.push_back(view);
    return true;
  }

  bool contains(std::string_view view) const {
    return slots_[find(view, hashOf(view))].index != kEmpty;
  }

 private:
  static constexpr uint32_t kEmpty = UINT32_MAX;
  struct Slot {
    uint32_t index = kEmpty;
    uint32_t tag = 0;
  };

  // The slot holding `view`, or the empty slot where it would go.
  size_t find(std::string_view view, uint64_t h) const {
    const uint32_t tag = tagOf(h);
    size_t i = static_cast<size_t>(h) & mask_;
    for (; slots_[i].index != kEmpty; i = (i + 1) & mask_) {
      if (slots_[i].tag == tag && views_[slots_[i].index] == view) break;
    }
    return i;
  }

  static uint32_t tagOf(uint64_t h) { return static_cast<uint32_t>(h >> 32); }

  // The whole entry counts: entries that share a long prefix and their length (as a
  // crafted progress file may hold by the ten thousand) still spread over the table.
  static uint64_t hashOf(std::string_view view) { return fastHash64(view); }

  std::vector<Slot> slots_;
  std::vector<std::string_view> views_;
  size_t mask_ = 0;
};

// Appends the digests packed in `packed`, kDigestHexLength characters each, to
// `hashes` and keeps the last kMaxStateHashes entries. Entries that fall out lend
// their buffers to the new digests, so a full state takes new digests without
// allocating; when `cut` is given they are moved there instead.
void appendDigests(std::vector<std::string>& hashes, std::string_view packed,
                   std::vector<std::string>* cut) {
  const size_t count = packed.size() / kDigestHexLength;
  const size_t total = hashes.size() + count;
  const size_t drop = total > kMaxStateHashes ? total - kMaxStateHashes : 0;
  const size_t dropOld = std::min(drop, hashes.size());
  size_t next = drop - dropOld;  // the first new digest that is kept
  if (cut != nullptr && dropOld > 0) {
    cut->assign(std::make_move_iterator(hashes.begin()),
                std::make_move_iterator(hashes.begin() + static_cast<std::ptrdiff_t>(dropOld)));
  }
  std::rotate(hashes.begin(), hashes.begin() + static_cast<std::ptrdiff_t>(dropOld), hashes.end());
  size_t reuse = hashes.size() - dropOld;
  for (; reuse < hashes.size() && next < count; ++reuse, ++next) {
    hashes[reuse].assign(packed.substr(next * kDigestHexLength, kDigestHexLength));
  }
  hashes.resize(reuse);
  for (; next < count; ++next) {
    hashes.emplace_back(packed.substr(next * kDigestHexLength, kDigestHexLength));
  }
}

// dedupeLines on views: returns the new lines, records their digests in `state`
// and, when `undo` is given, what that changed.
std::vector<std::string_view> keepNewLines(State& state, const std::vector<std::string_view>& lines,
                                           StateUndo* undo = nullptr) {
  if (undo != nullptr) *undo = StateUndo{state.Hashes.size(), state.HashesPresent, {}};
  std::vector<std::string>& hashes = state.Hashes;
  ViewSet known(hashes.size() + lines.size());
  for (const auto& h : hashes) known.insert(h);
  // New digests, packed. Reserved whole before the first one, so the set's views
  // into it stay valid.
  std::string added;
  std::vector<std::string_view> fresh;
  char hex[kDigestHexLength];
  for (std::string_view line : lines) {
    writeHexLower(sha256(line), hex);
    const std::string_view key(hex, sizeof hex);
    if (known.contains(key)) continue;
    if (added.empty()) {
      added.reserve(lines.size() * kDigestHexLength);
      fresh.reserve(lines.size());
    }
    added.append(key);
    known.insert(std::string_view(added).substr(added.size() - kDigestHexLength));
    fresh.push_back(line);
  }
  appendDigests(hashes, added, undo != nullptr ? &undo->cut : nullptr);
  state.HashesPresent = true;
  return fresh;
}

// The trimmed, non-empty lines of `raw`, as views into it.
std::vector<std::string_view> lineViews(std::string_view raw) {
  std::vector<std::string_view> lines;
  size_t start = 0;
  while (start <= raw.size()) {
    size_t lf = raw.find('\n', start);
    if (lf == std::string_view::npos) lf = raw.size();
    // Dropping the CR of a CR LF pair is part of trimming: CR is white space.
    std::string_view trimmed = trimSpace(raw.substr(start, lf - start));
    if (!trimmed.empty()) lines.push_back(trimmed);
    start = lf + 1;
  }
  return lines;
}

}  // namespace

std::vector<std::string> splitNonEmptyLines(std::string_view raw) {
  const std::vector<std::string_view> views = lineViews(raw);
  return std::vector<std::string>(views.begin(), views.end());
}

std::vector<std::string> dedupeLines(State& state, const std::vector<std::string>& lines) {
  const std::vector<std::string_view> fresh =
      keepNewLines(state, std::vector<std::string_view>(lines.begin(), lines.end()));
  return std::vector<std::string>(fresh.begin(), fresh.end());
}

LastheardRow rawLastheardRow(std::string_view line) {
  return LastheardRow{std::string(line)};
}

Result<std::string> LastheardPayload::toJSON() const {
  JsonWriter w;
  // Each row adds {"raw":""}, and a few bytes of escapes at most, to its text.
  size_t bytes = 256 + Source.size() + Progress.size();
  for (const auto& row : Rows) bytes += row.Raw.size() + 16;
  for (const auto& [k, v] : Metadata) bytes += k.size() + v.size() + 8;
  w.reserve(bytes);
  w.beginObject();
  w.key("source").value(Source);
  if (!Progress.empty()) w.key("progress").value(Progress);
  w.key("rows").beginArray();
  for (const auto& row : Rows) w.beginObject().key("raw").value(row.Raw).endObject();
  w.endArray();
  if (!Metadata.empty()) w.key("metadata").stringMap(Metadata);
  w.endObject();
  return w.take();
}

void undoPoll(State& state, StateUndo&& undo) {
  std::vector<std::string>& hashes = state.Hashes;
  // The poll left the entries it kept in front, then its own digests.
  hashes.resize(undo.size - undo.cut.size());
  hashes.insert(hashes.begin(), std::make_move_iterator(undo.cut.begin()),
                std::make_move_iterator(undo.cut.end()));
  state.HashesPresent = undo.hashesPresent;
}

Result<LastheardPayload> pollNetwatchFile(const Config& cfg, State& state, StateUndo* undo) {
  HttpRequest request;
  request.method = "GET";
  request.url = cfg.BaseURL + "/report?netwatchfile";
  // The body is cut, not failed, at the bound so that the refusal can name the report.
  request.successBody = {kMaxNetwatchReportBytes, /*overflowIsError=*/false};
  request.errorBody = {kErrorBodyBytes, /*overflowIsError=*/false};

  HttpClient client;
  client.timeout = kPollTimeLimit;
  // Chosen for every hop: a redirect may lead from a loopback bridge to a host that
  // the environment's proxy serves, or the other way round.
  client.chooseProxy = [env = proxyEnvironmentFromProcess()](const std::string& url) {
    return proxyForURL(env, url);
  };
  client.maxRedirects = 10;

  auto response = sendHTTP(client, request);
  if (!response) return fail(response.error());
  if (response->status >= 300) {
    return fail("netwatchfile returned " + std::to_string(response->status) + ": " +
                std::string(trimSpace(response->body)));
  }
  if (response->truncated) {
    return fail("netwatchfile report exceeds " + std::to_string(kMaxNetwatchReportBytes) +
                " bytes");
  }
  if (response->readError) return fail(*response->readError);

  const std::vector<std::string_view> fresh = keepNewLines(state, lineViews(response->body), undo);
  LastheardPayload payload;
  payload.Rows.reserve(fresh.size());
  for (std::string_view line : fresh) payload.Rows.push_back(rawLastheardRow(line));
  return payload;
}

namespace {

LastheardResult failedCycle(std::string line) {
  logLine(line);
  return {LastheardResult::Outcome::kFailed, 0, std::move(line)};
}

}  // namespace

LastheardResult runLastheardCycle(const Config& cfg, Credential& cred, State& state) {
  const std::string deviceID = effectiveDeviceID(cfg, cred);
  const std::string sharedSecret = effectiveSharedSecret(cfg, cred);
  if (sharedSecret.empty() || deviceID.empty()) return {};

  StateUndo undo;
  StateUndo* const keepUndo = cfg.RetryFailedRows ? &undo : nullptr;
  Result<LastheardPayload> polled =
      cfg.CallMode == "netwatchfile"
          ? pollNetwatchFile(cfg, state, keepUndo)
          : Result<LastheardPayload>(fail("unsupported call_mode: " + cfg.CallMode));
  if (!polled) return failedCycle("lastheard poll failed: " + polled.error().message());
  LastheardPayload& payload = *polled;
  if (payload.Rows.empty()) {
    logLine("lastheard poll returned no new rows");
    saveState(cfg.ProgressFile, state);
    return {LastheardResult::Outcome::kNoNewRows, 0, ""};
  }

  payload.Metadata = {{"collector_version", std::string(collectorVersion)},
                      {"device_id", deviceID}};
  if (auto sent = postSignedWebhook(cfg, deviceID, sharedSecret, "lastheard", payload); !sent) {
    if (shouldClearApproval(&sent.error())) {
      clearIssuedApproval(cfg, &cred, "lastheard webhook unauthorized");
    }
    // As in the default mode the file is not written: it keeps what was saved before.
    if (keepUndo != nullptr) undoPoll(state, std::move(undo));
    return failedCycle("lastheard webhook failed: " + sent.error().message());
  }
  saveState(cfg.ProgressFile, state);
  logLine("lastheard sent rows=" + std::to_string(payload.Rows.size()));
  return {LastheardResult::Outcome::kSent, payload.Rows.size(), ""};
}

}  // namespace quorvel
