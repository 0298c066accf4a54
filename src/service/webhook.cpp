#include "service/webhook.hpp"

#include <zlib.h>

#include <algorithm>
#include <climits>
#include <optional>

#include "common/clock.hpp"
#include "common/crypto.hpp"
#include "common/text.hpp"
#include "common/version.hpp"
#include "service/client.hpp"
#include "service/http.hpp"
#include "service/webhook_kind.hpp"

namespace quorvel {
namespace {

constexpr size_t kAnswerLimit = 4096;

using Headers = std::vector<std::pair<std::string, std::string>>;

Error zlibError(const char* op, int code, const z_stream& stream) {
  std::string text = stream.msg != nullptr ? stream.msg : zError(code);
  return Error(std::string("gzip: ") + op + ": " + text);
}

// Posts a wire body to the kind's path and returns the answer, its body read up to
// kAnswerLimit bytes.
Result<HttpResponse> postWireBody(const Config& cfg, const WebhookKind& kind, Headers headers,
                                  std::string wireBody) {
  HttpRequest request;
  request.method = "POST";
  request.url = cfg.WebhookBaseURL + std::string(kind.path);
  request.headers = std::move(headers);
  request.body = std::move(wireBody);
  request.successBody = {kAnswerLimit, false};
  request.errorBody = {kAnswerLimit, false};
  return sendHTTP(newHTTPClient(cfg, kind.name), request);
}

std::string answerText(const HttpResponse& response) {
  return quotedBody(response);
}

}  // namespace

Result<std::string> gzipBody(std::string_view body) {
  z_stream stream{};
  // windowBits 15 + 16: a gzip wrapper with a bare header (no name, comment or time).
  int rc = deflateInit2(&stream, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY);
  if (rc != Z_OK) return fail(zlibError("init", rc, stream));
  std::string out;
  out.resize(deflateBound(&stream, static_cast<uLong>(std::min<size_t>(body.size(), ULONG_MAX))) +
             32);
  size_t produced = 0;
  const auto* next = reinterpret_cast<const Bytef*>(body.data());
  size_t left = body.size();
  do {
    uInt chunk = static_cast<uInt>(std::min<size_t>(left, UINT_MAX));
    stream.next_in = const_cast<Bytef*>(next);
    stream.avail_in = chunk;
    int flush = chunk == left ? Z_FINISH : Z_NO_FLUSH;
    do {
      if (out.size() - produced < 64) out.resize(out.size() * 2);
      size_t room = std::min<size_t>(out.size() - produced, UINT_MAX);
      stream.next_out = reinterpret_cast<Bytef*>(out.data() + produced);
      stream.avail_out = static_cast<uInt>(room);
      rc = deflate(&stream, flush);
      produced += room - stream.avail_out;
      if (rc == Z_STREAM_ERROR) {
        Error err = zlibError("write", rc, stream);
        deflateEnd(&stream);
        return fail(err);
      }
    } while (stream.avail_in > 0 || (flush == Z_FINISH && rc != Z_STREAM_END));
    next += chunk;
    left -= chunk;
  } while (left > 0);
  rc = deflateEnd(&stream);
  if (rc != Z_OK) return fail(zlibError("close", rc, stream));
  out.resize(produced);
  return out;
}

Result<Signature> signPayload(std::string_view secret, std::string_view body) {
  Signature sig;
  sig.timestamp = std::to_string(unixSecondsNow());
  Result<Digest> mac = hmacSHA256(secret, {sig.timestamp, ".", body});
  if (!mac) return fail(Error::wrap("sign webhook", mac.error()));
  sig.header = "sha256=" + hexLower(*mac);
  return sig;
}

Status postSignedWebhook(const Config& cfg, std::string_view deviceID,
                         std::string_view sharedSecret, std::string_view kind,
                         const WebhookPayload& payload) {
  if (trimSpace(sharedSecret).empty()) return fail("shared secret is required for signed webhook");
  std::string device(trimSpace(deviceID));
  if (device.empty()) return fail("device id is required for signed webhook");
  Result<std::string> json = payload.toJSON();
  if (!json) return fail(json.error());
  Result<std::string> wire = gzipBody(*json);
  if (!wire) return fail(wire.error());
  Result<Signature> sig = signPayload(sharedSecret, *wire);
  if (!sig) return fail(sig.error());
  const std::optional<WebhookKind> known = webhookKindNamed(kind);
  if (!known) return fail("unsupported webhook kind");
  Headers headers = {
      {"Content-Type", "application/json"}, {"Content-Encoding", "gzip"},
      {"X-Quorvel-Device", device},         {"X-Quorvel-Timestamp", sig->timestamp},
      {"X-Quorvel-Signature", sig->header}, {"User-Agent", std::string(userAgent)},
  };
  Result<HttpResponse> response = postWireBody(cfg, *known, std::move(headers), std::move(*wire));
  if (!response) return fail(response.error());
  if (response->status < 300) return {};
  return fail("webhook " + std::string(kind) + " returned " + std::to_string(response->status) +
              ": " + answerText(*response));
}

Status postPendingInventoryWebhook(const Config& cfg, std::string_view deviceID,
                                   std::string_view enrollmentToken,
                                   const WebhookPayload& payload) {
  std::string device(trimSpace(deviceID));
  if (device.empty()) return fail("device id is required for pending inventory webhook");
  std::string token(trimSpace(enrollmentToken));
  if (token.empty()) return fail("enrollment token is required for pending inventory webhook");
  Result<std::string> json = payload.toJSON();
  if (!json) return fail(json.error());
  Result<std::string> wire = gzipBody(*json);
  if (!wire) return fail(wire.error());
  Headers headers = {
      {"Content-Type", "application/json"},   {"Content-Encoding", "gzip"},
      {"X-Quorvel-Device", device},           {"X-Quorvel-Enrollment-Token", token},
      {"User-Agent", std::string(userAgent)},
  };
  Result<HttpResponse> response =
      postWireBody(cfg, kInventoryWebhook, std::move(headers), std::move(*wire));
  if (!response) return fail(response.error());
  if (response->status < 300) return {};
  return fail("pending inventory webhook returned " + std::to_string(response->status) + ": " +
              answerText(*response));
}

bool shouldClearApproval(const Error& error) {
  std::string text = toLower(trimSpace(error.message()));
  return text.find("returned 401") != std::string::npos &&
         text.find("bridge is not approved") != std::string::npos;
}

}  // namespace quorvel
