#include "collect/lastheard.hpp"

#include <nlohmann/json.hpp>

#include <chrono>
#include <unordered_set>

#include "collect/proxy_env.hpp"
#include "common/crypto.hpp"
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
  auto text = readWholeFile(path);
  if (!text) return State{};
  return decodeState(*text);
}

std::string stateFileText(const State& state) {
  ordered_json doc = ordered_json::object();
  if (state.Hashes.empty() && !state.HashesPresent) {
    doc["hashes"] = nullptr;
  } else {
    ordered_json list = ordered_json::array();
    for (const auto& h : state.Hashes) list.push_back(toValidUTF8(h));
    doc["hashes"] = std::move(list);
  }
  return doc.dump(2);
}

void saveState(const std::string& path, const State& state) {
  if (path.empty()) return;
  (void)writeFileAtomically(path, stateFileText(state), 0644);
}

std::vector<std::string> splitNonEmptyLines(std::string_view raw) {
  std::vector<std::string> lines;
  size_t start = 0;
  while (start <= raw.size()) {
    size_t lf = raw.find('\n', start);
    if (lf == std::string_view::npos) lf = raw.size();
    std::string_view piece = raw.substr(start, lf - start);
    // Dropping the CR of a CR LF pair is part of trimming: CR is white space.
    std::string_view trimmed = trimSpace(piece);
    if (!trimmed.empty()) lines.emplace_back(trimmed);
    start = lf + 1;
  }
  return lines;
}

std::vector<std::string> dedupeLines(State& state, const std::vector<std::string>& lines) {
  std::unordered_set<std::string> known(state.Hashes.begin(), state.Hashes.end());
  std::vector<std::string> hashes = state.Hashes;
  std::vector<std::string> fresh;
  for (const auto& line : lines) {
    std::string digest = sha256Hex(line);
    if (!known.insert(digest).second) continue;
    hashes.push_back(std::move(digest));
    fresh.push_back(line);
  }
  if (hashes.size() > kMaxStateHashes) {
    hashes.erase(hashes.begin(), hashes.end() - static_cast<std::ptrdiff_t>(kMaxStateHashes));
  }
  state.Hashes = std::move(hashes);
  state.HashesPresent = true;
  return fresh;
}

LastheardRow rawLastheardRow(std::string_view line) {
  return LastheardRow{std::string(line)};
}

Result<std::string> LastheardPayload::toJSON() const {
  JsonWriter w;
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

Result<LastheardPayload> pollNetwatchFile(const Config& cfg, State& state) {
  HttpRequest request;
  request.method = "GET";
  request.url = cfg.BaseURL + "/report?netwatchfile";
  // The body is cut, not failed, at the bound so that the refusal can name the report.
  request.successBody = {kMaxNetwatchReportBytes, /*overflowIsError=*/false};
  request.errorBody = {kErrorBodyBytes, /*overflowIsError=*/false};

  HttpClient client;
  client.timeout = kPollTimeLimit;
  client.proxy = proxyForURL(proxyEnvironmentFromProcess(), request.url);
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

  std::vector<std::string> lines = splitNonEmptyLines(response->body);
  response->body = std::string();  // the report can be large; the lines are all that is needed
  LastheardPayload payload;
  for (const auto& line : dedupeLines(state, lines)) payload.Rows.push_back(rawLastheardRow(line));
  return payload;
}

void runLastheardCycle(const Config& cfg, Credential& cred, State& state) {
  const std::string deviceID = effectiveDeviceID(cfg, cred);
  const std::string sharedSecret = effectiveSharedSecret(cfg, cred);
  if (sharedSecret.empty() || deviceID.empty()) return;

  Result<LastheardPayload> polled =
      cfg.CallMode == "netwatchfile"
          ? pollNetwatchFile(cfg, state)
          : Result<LastheardPayload>(fail("unsupported call_mode: " + cfg.CallMode));
  if (!polled) {
    logLine("lastheard poll failed: " + polled.error().message());
    return;
  }
  LastheardPayload& payload = *polled;
  if (payload.Rows.empty()) {
    logLine("lastheard poll returned no new rows");
    saveState(cfg.ProgressFile, state);
    return;
  }

  payload.Metadata = {{"collector_version", std::string(collectorVersion)},
                      {"device_id", deviceID}};
  if (auto sent = postSignedWebhook(cfg, deviceID, sharedSecret, "lastheard", payload); !sent) {
    if (shouldClearApproval(&sent.error())) {
      clearIssuedApproval(cfg, &cred, "lastheard webhook unauthorized");
    }
    logLine("lastheard webhook failed: " + sent.error().message());
    return;
  }
  saveState(cfg.ProgressFile, state);
  logLine("lastheard sent rows=" + std::to_string(payload.Rows.size()));
}

}  // namespace quorvel
