#include "collect/lastheard.hpp"

#include <chrono>
#include <cstring>

#include "collect/proxy_env.hpp"
#include "collect/report_lines.hpp"
#include "common/fast_hash.hpp"
#include "common/json_writer.hpp"
#include "common/log.hpp"
#include "common/memory.hpp"
#include "common/text.hpp"
#include "common/version.hpp"
#include "service/approval.hpp"
#include "service/http.hpp"

namespace quorvel {
namespace {

constexpr std::chrono::seconds kPollTimeLimit{20};
constexpr size_t kErrorBodyBytes = 4096;

// The body of the last-heard webhook, written as it goes: the rows straight from the
// report's bytes, with no string of their own. With a GzipWriter the text goes on to
// it in pieces of about kPieceBytes, so that the whole text is never held: the rows
// of a report of control characters take six times its bytes. A line longer than a
// piece goes on in slices of its own.
class PayloadText {
 public:
  static constexpr size_t kPieceBytes = 64 << 10;

  PayloadText(std::string_view source, std::string_view progress, size_t reserveBytes,
              GzipWriter* gzip = nullptr)
      : gzip_(gzip) {
    out_.reserve((gzip != nullptr ? std::min(reserveBytes, 2 * kPieceBytes) : reserveBytes) +
                 source.size() + progress.size() + 64);
    append(R"({"source":)");
    appendJSONString(out_, source);
    if (!progress.empty()) {
      append(R"(,"progress":)");
      appendJSONString(out_, progress);
    }
    append(R"(,"rows":[)");
  }

  Status row(std::string_view raw) {
    if (gzip_ != nullptr && raw.size() > kPieceBytes) return longRow(raw);
    constexpr std::string_view kOpen = R"({"raw":)";
    const size_t at = out_.size();
    const size_t most = 1 + kOpen.size() + maxJSONStringBytes(raw.size()) + 1;
    if (out_.capacity() - at < most) out_.reserve(std::max(at + most, 2 * out_.capacity()));
    const bool first = rows_++ == 0;
    out_.resize_and_overwrite(at + most, [&](char* p, size_t) {
      char* w = p + at;
      if (!first) *w++ = ',';
      std::memcpy(w, kOpen.data(), kOpen.size());
      w = writeJSONString(w + kOpen.size(), raw);
      *w++ = '}';
      return static_cast<size_t>(w - p);
    });
    if (gzip_ == nullptr || out_.size() < kPieceBytes) return {};
    Status written = gzip_->write(out_);
    out_.clear();
    return written;
  }

  size_t rows() const { return rows_; }

  // The whole text (or with a GzipWriter, what is left of it): "metadata" follows
  // when there is any, its keys in ascending order.
  std::string finish(const std::map<std::string, std::string>& metadata) {
    append("]");
    if (!metadata.empty()) {
      append(R"(,"metadata":{)");
      bool first = true;
      for (const auto& [key, value] : metadata) {
        if (!first) append(",");
        first = false;
        appendJSONString(out_, key);
        append(":");
        appendJSONString(out_, value);
      }
      append("}");
    }
    append("}");
    return std::move(out_);
  }

 private:
  void append(std::string_view text) { out_.append(text); }

  // Cut between characters, each slice's escaped text goes on to the GzipWriter
  // before the next is written.
  Status longRow(std::string_view raw) {
    append(rows_++ == 0 ? R"({"raw":")" : R"(,{"raw":")");
    while (!raw.empty()) {
      const std::string_view slice = raw.substr(0, boundaryAtMost(raw, kPieceBytes));
      raw.remove_prefix(slice.size());
      const size_t at = out_.size();
      out_.resize_and_overwrite(at + maxJSONStringBytes(slice.size()), [&](char* p, size_t) {
        return static_cast<size_t>(writeJSONStringChars(p + at, slice) - p);
      });
      if (Status written = gzip_->write(out_); !written) return written;
      out_.clear();
    }
    append(R"("})");
    return {};
  }

  GzipWriter* gzip_;
  std::string out_;
  size_t rows_ = 0;
};

// The report's bytes; none when they were `known`, which are then not copied.
struct Fetched {
  std::string body;
  bool same = false;
};

Result<Fetched> fetchReport(const Config& cfg, LastPoll* last, const RedirectCheck& checkRedirect,
                            const ConnectionCheck& checkConnection, std::string_view known) {
  HttpRequest request;
  request.method = "GET";
  request.url = cfg.BaseURL + "/report?netwatchfile";
  // The body is cut, not failed, at the bound so that the refusal can name the report.
  request.successBody = {kMaxNetwatchReportBytes, /*overflowIsError=*/false};
  request.errorBody = {kErrorBodyBytes, /*overflowIsError=*/false};
  request.knownBody = known;

  HttpClient client;
  client.timeout = kPollTimeLimit;
  // Chosen for every hop: a redirect may lead from a loopback bridge to a host that
  // the environment's proxy serves, or the other way round.
  if (last == nullptr) {
    client.chooseProxy = [env = proxyEnvironmentFromProcess()](const std::string& url) {
      return proxyForURL(env, url);
    };
  } else {
    if (!last->proxies) last->proxies = proxyEnvironmentFromProcess();
    client.chooseProxy = [last](const std::string& url) {
      if (url != last->proxiedURL || url.empty()) {
        last->proxy = proxyForURL(*last->proxies, url);
        last->proxiedURL = url;
      }
      return last->proxy;
    };
    client.connections = &last->bridge;
  }
  client.maxRedirects = 10;
  client.checkRedirect = checkRedirect;
  client.checkConnection = checkConnection;

  auto response = sendHTTP(client, request);
  if (!response) return fail(response.error());
  if (response->status >= 300) {
    return fail("netwatchfile returned " + std::to_string(response->status) + ": " +
                quotedBody(*response));
  }
  if (response->truncated) {
    return fail("netwatchfile report exceeds " + std::to_string(kMaxNetwatchReportBytes) +
                " bytes");
  }
  if (response->readError) return fail(*response->readError);
  return Fetched{std::move(response->body), response->sameAsKnown};
}

std::string tooManyLines() {
  return "netwatchfile report holds more than " + std::to_string(kStateHashesCeiling) +
         " distinct lines";
}

// What sifting a report against the state came to.
enum class Sifted {
  kTaken,         // the new lines went to `onNew`, and their digests into the state
  kKnown,         // the report kept from the last poll, every line known
  kRefused,       // more distinct lines than the ceiling; the state is untouched
  kRefusedAgain,  // the report refused at the last poll, again
};

// The report kept by the last poll, when the same bytes again hold nothing new: each
// of its lines had its digest in the list right after that poll, and they all still
// do while the list keeps the revision it had then.
std::string_view knownReport(const State& state, const LastPoll* last) {
  if (last == nullptr || !last->held || last->revision != state.Hashes.revision() ||
      !state.HashesPresent) {
    return {};
  }
  return last->body;
}

// Fetches the report, passes each of its new lines to `onNew` (with the report's
// length) and records it in `state`, keeping in `last` (when given) what the next
// poll needs to know of it.
template <typename OnNew>
Result<Sifted> pollReport(const Config& cfg, State& state, StateUndo* undo, LastPoll* last,
                          const RedirectCheck& checkRedirect,
                          const ConnectionCheck& checkConnection, OnNew&& onNew) {
  Result<Fetched> fetched =
      fetchReport(cfg, last, checkRedirect, checkConnection, knownReport(state, last));
  if (!fetched) return fail(fetched.error());
  if (fetched->same) {
    if (undo != nullptr) *undo = StateUndo{state.Hashes.size(), state.Hashes.revision(), true, {}};
    return Sifted::kKnown;
  }
  std::string& report = fetched->body;
  if (last != nullptr) {
    if (last->refused && last->refusedBytes == report.size() &&
        last->refusedHash == fastHash64(report)) {
      return Sifted::kRefusedAgain;
    }
    // Not needed any more: a report of many megabytes is not held twice.
    last->held = false;
    last->refused = false;
    std::string().swap(last->body);
  }

  LineSieve sieve(state.Hashes);
  forEachReportLine(report, [&](std::string_view line) {
    if (sieve.take(line)) onNew(line, report.size());
  });
  if (sieve.overflowed()) {
    if (undo != nullptr) {
      *undo = StateUndo{state.Hashes.size(), state.Hashes.revision(), state.HashesPresent, {}};
    }
    if (last != nullptr) {
      last->refused = true;
      last->refusedBytes = report.size();
      last->refusedHash = fastHash64(report);
    }
    return Sifted::kRefused;
  }
  const bool whole = sieve.commit(state, undo);
  if (last != nullptr && whole) {
    last->held = true;
    last->revision = state.Hashes.revision();
    last->body = std::move(report);
  }
  return Sifted::kTaken;
}

LastheardResult failedCycle(std::string line, bool logged = true) {
  if (logged) logLine(line);
  return {LastheardResult::Outcome::kFailed, 0, std::move(line)};
}

}  // namespace

std::vector<std::string> splitNonEmptyLines(std::string_view raw) {
  std::vector<std::string> lines;
  forEachReportLine(raw, [&](std::string_view line) { lines.emplace_back(line); });
  return lines;
}

LastheardRow rawLastheardRow(std::string_view line) {
  return LastheardRow{std::string(line)};
}

Result<std::string> LastheardPayload::toJSON() const {
  size_t bytes = 0;
  for (const auto& row : Rows) bytes += row.Raw.size() + 16;
  for (const auto& [k, v] : Metadata) bytes += k.size() + v.size() + 8;
  PayloadText text(Source, Progress, bytes);
  for (const auto& row : Rows) text.row(row.Raw);
  return text.finish(Metadata);
}

Result<LastheardPayload> pollNetwatchFile(const Config& cfg, State& state, StateUndo* undo,
                                          LastPoll* last, const RedirectCheck& checkRedirect,
                                          const ConnectionCheck& checkConnection) {
  LastheardPayload payload;
  Result<Sifted> sifted = pollReport(
      cfg, state, undo, last, checkRedirect, checkConnection,
      [&](std::string_view line, size_t) { payload.Rows.push_back(rawLastheardRow(line)); });
  if (!sifted) return fail(sifted.error());
  if (*sifted == Sifted::kRefused || *sifted == Sifted::kRefusedAgain) return fail(tooManyLines());
  return payload;
}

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
  if (cfg.CallMode != "netwatchfile") {
    return failedCycle("lastheard poll failed: unsupported call_mode: " + cfg.CallMode);
  }

  StateUndo undo;
  StateUndo* const keepUndo = cfg.RetryFailedRows ? &undo : nullptr;
  const uint64_t revisionBefore = state.Hashes.revision();
  const bool presentBefore = state.HashesPresent;
  // The rows go straight into the body, begun at the first, and on into its gzip
  // member: a row takes about the bytes of its line.
  std::optional<GzipWriter> gzip;
  std::optional<PayloadText> payload;
  Status written;
  Result<Sifted> sifted = pollReport(
      cfg, state, keepUndo, &last, {}, {}, [&](std::string_view line, size_t reportBytes) {
        if (!payload) {
          gzip.emplace(reportBytes + reportBytes / 8);
          payload.emplace("netwatchfile", "", reportBytes + reportBytes / 8, &*gzip);
        }
        if (written) written = payload->row(line);
      });
  if (!sifted) return failedCycle("lastheard poll failed: " + sifted.error().message());
  if (*sifted == Sifted::kRefused || *sifted == Sifted::kRefusedAgain) {
    return failedCycle("lastheard poll failed: " + tooManyLines(), *sifted == Sifted::kRefused);
  }
  if (!payload) {
    const bool changed =
        state.Hashes.revision() != revisionBefore || state.HashesPresent != presentBefore;
    if (cfg.LogIdlePolls || changed) logLine("lastheard poll returned no new rows");
    saver.save(state);
    return {LastheardResult::Outcome::kNoNewRows, 0, ""};
  }

  // The body, its member and the sieve are about to be freed: what a cycle of rows
  // used beyond an idle poll, of no use to an idle daemon.
  markSpareMemory();
  const size_t rows = payload->rows();
  const std::string rest = payload->finish(
      {{"collector_version", std::string(collectorVersion)}, {"device_id", deviceID}});
  if (written) written = gzip->write(rest);
  Result<std::string> wire = written ? gzip->finish() : Result<std::string>(fail(written.error()));
  Status sent =
      wire ? postSignedWebhookGzip(cfg, deviceID, sharedSecret, "lastheard", std::move(*wire))
           : Status(fail(wire.error()));
  if (!sent) {
    if (shouldClearApproval(sent.error())) {
      clearIssuedApproval(cfg, cred, "lastheard webhook unauthorized");
    }
    // As in the default mode the file is not written: it keeps what was saved before.
    if (keepUndo != nullptr) undoPoll(state, std::move(undo));
    LastheardResult failed = failedCycle("lastheard webhook failed: " + sent.error().message());
    if (keepUndo == nullptr) failed.dropped = rows;
    return failed;
  }
  saver.save(state);
  logLine("lastheard sent rows=" + std::to_string(rows));
  return {LastheardResult::Outcome::kSent, rows, ""};
}

}  // namespace quorvel
