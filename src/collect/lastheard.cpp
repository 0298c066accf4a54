#include "collect/lastheard.hpp"

#include <chrono>

#include "collect/proxy_env.hpp"
#include "common/json_writer.hpp"
#include "common/log.hpp"
#include "common/text.hpp"
#include "common/version.hpp"
#include "service/approval.hpp"
#include "service/http.hpp"

namespace quorvel {
namespace {

constexpr std::chrono::seconds kPollTimeLimit{20};
constexpr size_t kErrorBodyBytes = 4096;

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

Result<LastheardPayload> pollNetwatchFile(const Config& cfg, State& state, StateUndo* undo,
                                          LastPoll* last, const RedirectCheck& checkRedirect) {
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
  client.checkRedirect = checkRedirect;
  if (last != nullptr) client.connections = &last->bridge;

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

  if (last != nullptr && last->held && last->revision == state.Hashes.revision() &&
      state.HashesPresent && last->body == response->body) {
    if (undo != nullptr) *undo = StateUndo{state.Hashes.size(), state.Hashes.revision(), true, {}};
    return LastheardPayload{};
  }

  const std::vector<std::string_view> fresh = keepNewLines(state, lineViews(response->body), undo);
  LastheardPayload payload;
  payload.Rows.reserve(fresh.size());
  for (std::string_view line : fresh) payload.Rows.push_back(rawLastheardRow(line));
  if (last != nullptr) {
    // At the ceiling, lines of this report may have lost their entries.
    last->held = state.Hashes.size() < kStateHashesCeiling;
    last->revision = state.Hashes.revision();
    last->body = last->held ? std::move(response->body) : std::string();
  }
  return payload;
}

namespace {

LastheardResult failedCycle(std::string line) {
  logLine(line);
  return {LastheardResult::Outcome::kFailed, 0, std::move(line)};
}

}  // namespace

LastheardResult runLastheardCycle(const Config& cfg, Credential& cred, State& state) {
  ProgressSaver saveAtOnce(cfg.ProgressFile, 0);
  LastPoll none;
  return runLastheardCycle(cfg, cred, state, saveAtOnce, none);
}

LastheardResult runLastheardCycle(const Config& cfg, Credential& cred, State& state,
                                  ProgressSaver& saver, LastPoll& last) {
  const std::string deviceID = effectiveDeviceID(cfg, cred);
  const std::string sharedSecret = effectiveSharedSecret(cfg, cred);
  if (sharedSecret.empty() || deviceID.empty()) return {};

  StateUndo undo;
  StateUndo* const keepUndo = cfg.RetryFailedRows ? &undo : nullptr;
  const uint64_t revisionBefore = state.Hashes.revision();
  const bool presentBefore = state.HashesPresent;
  Result<LastheardPayload> polled =
      cfg.CallMode == "netwatchfile"
          ? pollNetwatchFile(cfg, state, keepUndo, &last)
          : Result<LastheardPayload>(fail("unsupported call_mode: " + cfg.CallMode));
  if (!polled) return failedCycle("lastheard poll failed: " + polled.error().message());
  LastheardPayload& payload = *polled;
  if (payload.Rows.empty()) {
    const bool changed =
        state.Hashes.revision() != revisionBefore || state.HashesPresent != presentBefore;
    if (cfg.LogIdlePolls || changed) logLine("lastheard poll returned no new rows");
    saver.save(state);
    return {LastheardResult::Outcome::kNoNewRows, 0, ""};
  }

  payload.Metadata = {{"collector_version", std::string(collectorVersion)},
                      {"device_id", deviceID}};
  if (auto sent = postSignedWebhook(cfg, deviceID, sharedSecret, "lastheard", payload); !sent) {
    if (shouldClearApproval(sent.error())) {
      clearIssuedApproval(cfg, cred, "lastheard webhook unauthorized");
    }
    // As in the default mode the file is not written: it keeps what was saved before.
    if (keepUndo != nullptr) undoPoll(state, std::move(undo));
    LastheardResult failed = failedCycle("lastheard webhook failed: " + sent.error().message());
    if (keepUndo == nullptr) failed.dropped = payload.Rows.size();
    return failed;
  }
  saver.save(state);
  logLine("lastheard sent rows=" + std::to_string(payload.Rows.size()));
  return {LastheardResult::Outcome::kSent, payload.Rows.size(), ""};
}

}  // namespace quorvel
