/*
 * Compresses payloads, authenticates them and posts them to the service. Signed delivery runs
 * through three stages, from payload to JSON to gzip member, and a caller may enter at the stage
 * it already has. The signature covers the compressed bytes, so the body must not change between
 * signing and sending. Pending inventory shares the compression and the posting but sends a token
 * instead of a signature. All compression borrows the calling thread's single deflate stream.
 */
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

// zlib does not always set a message; the code's general text then stands in, as in "gzip: init:
// insufficient memory".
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
  // The path brings its own leading slash, and parseConfig strips trailing ones from the base URL,
  // so exactly one slash joins them.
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

namespace {

// A deflate stream set up once per thread and reset for each member: setting one up
// allocates and clears its tables every time.
struct ThreadStream {
  // A failed setup is kept in `status` and not tried again, so every later writer on this thread
  // reports it.
  ThreadStream() {
    // windowBits 15 + 16: a gzip wrapper with a bare header (no name, comment or time).
    status =
        deflateInit2(&stream, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY);
  }
  ~ThreadStream() {
    if (status == Z_OK) deflateEnd(&stream);
  }
  // zlib's internal state points back at its z_stream, so a copy would not be usable.
  ThreadStream(const ThreadStream&) = delete;
  ThreadStream& operator=(const ThreadStream&) = delete;

  z_stream stream{};
  int status = Z_OK;
};

// The stream lives until its thread ends, so a writer must not move to another thread or outlast
// this one.
z_stream& threadStream(int& status) {
  thread_local ThreadStream local;
  status = local.status;
  return local.stream;
}

// Longer by bytes left as they are: the compressor writes them.
void grow(std::string& s, size_t size) {
  // Existing bytes are kept, but the buffer may move: pointers into it must be taken again
  // afterwards.
  s.resize_and_overwrite(size, [](char*, size_t n) { return n; });
}

}  // namespace

// Relies on status_ being declared before stream_: its default is set first, and threadStream then
// stores the real status in it. In the other order the default would overwrite that status.
GzipWriter::GzipWriter(size_t expectBytes) : stream_(&threadStream(status_)) {
  if (status_ != Z_OK) return;
  // Drops whatever an earlier writer on this thread left behind, finished or not.
  status_ = deflateReset(stream_);
  // Room for the whole member at once when its size is known; what is not written
  // is never touched.
  if (status_ == Z_OK)
    grow(out_,
         deflateBound(stream_, static_cast<uLong>(std::min<size_t>(expectBytes, ULONG_MAX))) + 32);
}

// Feeds `piece` to the compressor and appends the output to out_. Here out_.size() is the room
// available and produced_ the bytes really written. The outer loop runs once even for an empty
// piece, which is how finish() closes the member without input.
Status GzipWriter::deflateAll(std::string_view piece, int flush) {
  if (status_ != Z_OK) return fail(zlibError("init", status_, *stream_));
  const auto* next = reinterpret_cast<const Bytef*>(piece.data());
  size_t left = piece.size();
  int rc = Z_OK;
  do {
    // zlib counts input in a uInt. With 32 bits, a 5 GiB piece goes in as 4294967295 bytes and
    // then 1073741825.
    const uInt chunk = static_cast<uInt>(std::min<size_t>(left, UINT_MAX));
    stream_->next_in = const_cast<Bytef*>(next);
    stream_->avail_in = chunk;
    // Only the last chunk carries the caller's flush mode, because Z_FINISH tells zlib that no
    // input follows.
    const int mode = chunk == left ? flush : Z_NO_FLUSH;
    // Without a flush the chunk is done once its input is taken, though zlib may still hold output
    // back. With Z_FINISH it takes Z_STREAM_END, as the remaining data and trailer may need
    // several rounds of output.
    do {
      // Keeps at least 64 bytes free so that deflate can make progress. Doubling keeps regrowth
      // rare: an empty buffer becomes 4096 bytes, a full one of 6000 becomes 12000.
      if (out_.size() - produced_ < 64) grow(out_, std::max<size_t>(out_.size() * 2, 4096));
      const size_t room = std::min<size_t>(out_.size() - produced_, UINT_MAX);
      stream_->next_out = reinterpret_cast<Bytef*>(out_.data() + produced_);
      stream_->avail_out = static_cast<uInt>(room);
      rc = deflate(stream_, mode);
      produced_ += room - stream_->avail_out;
      // Z_BUF_ERROR is deliberately not handled as a failure: it only means that no progress was
      // possible in this round. A stream error is stored, so later calls fail at once.
      if (rc == Z_STREAM_ERROR) {
        status_ = rc;
        return fail(zlibError("write", rc, *stream_));
      }
    } while (stream_->avail_in > 0 || (mode == Z_FINISH && rc != Z_STREAM_END));
    next += chunk;
    left -= chunk;
  } while (left > 0);
  return {};
}

Status GzipWriter::write(std::string_view piece) {
  if (piece.empty()) return {};
  return deflateAll(piece, Z_NO_FLUSH);
}

Result<std::string> GzipWriter::finish() {
  if (Status done = deflateAll({}, Z_FINISH); !done) return fail(done.error());
  // Cuts off the reserved but unwritten room; the buffer is then given away, which leaves the
  // writer spent.
  out_.resize(produced_);
  return std::move(out_);
}

Result<std::string> gzipBody(std::string_view body) {
  GzipWriter writer(body.size());
  if (Status written = writer.write(body); !written) return fail(written.error());
  return writer.finish();
}

Result<Signature> signPayload(std::string_view secret, std::string_view body) {
  Signature sig;
  sig.timestamp = std::to_string(unixSecondsNow());
  // The MAC covers the timestamp, a dot and the body, for example "1700000000." followed by the
  // gzip bytes. The same timestamp text must go out in the header, or the receiver cannot
  // recompute the MAC.
  Result<Digest> mac = hmacSHA256(secret, {sig.timestamp, ".", body});
  if (!mac) return fail(Error::wrap("sign webhook", mac.error()));
  sig.header = "sha256=" + hexLower(*mac);
  return sig;
}

Status postSignedWebhook(const Config& cfg, std::string_view deviceID,
                         std::string_view sharedSecret, std::string_view kind,
                         const WebhookPayload& payload) {
  // Checked before any work, so missing credentials cost no serialising or compressing. The later
  // stages check again because each can be called directly.
  if (trimSpace(sharedSecret).empty()) return fail("shared secret is required for signed webhook");
  if (trimSpace(deviceID).empty()) return fail("device id is required for signed webhook");
  Result<std::string> json = payload.toJSON();
  if (!json) return fail(json.error());
  return postSignedWebhookJSON(cfg, deviceID, sharedSecret, kind, *json);
}

Status postSignedWebhookJSON(const Config& cfg, std::string_view deviceID,
                             std::string_view sharedSecret, std::string_view kind,
                             std::string_view json) {
  if (trimSpace(sharedSecret).empty()) return fail("shared secret is required for signed webhook");
  if (trimSpace(deviceID).empty()) return fail("device id is required for signed webhook");
  Result<std::string> wire = gzipBody(json);
  if (!wire) return fail(wire.error());
  return postSignedWebhookGzip(cfg, deviceID, sharedSecret, kind, std::move(*wire));
}

Status postSignedWebhookGzip(const Config& cfg, std::string_view deviceID,
                             std::string_view sharedSecret, std::string_view kind,
                             std::string wire) {
  // Trimmed for this test only: the MAC uses the secret as passed, so surrounding blanks change
  // the signature. The device id, in contrast, is sent trimmed.
  if (trimSpace(sharedSecret).empty()) return fail("shared secret is required for signed webhook");
  std::string device(trimSpace(deviceID));
  if (device.empty()) return fail("device id is required for signed webhook");
  Result<Signature> sig = signPayload(sharedSecret, wire);
  if (!sig) return fail(sig.error());
  // The match is exact, so "Inventory" is refused here before anything is sent.
  const std::optional<WebhookKind> known = webhookKindNamed(kind);
  if (!known) return fail("unsupported webhook kind");
  Headers headers = {
      {"Content-Type", "application/json"}, {"Content-Encoding", "gzip"},
      {"X-Quorvel-Device", device},         {"X-Quorvel-Timestamp", sig->timestamp},
      {"X-Quorvel-Signature", sig->header}, {"User-Agent", std::string(userAgent)},
  };
  Result<HttpResponse> response = postWireBody(cfg, *known, std::move(headers), std::move(wire));
  if (!response) return fail(response.error());
  // 204 is a success; a 302 that arrives here is an error, like 404.
  if (response->status < 300) return {};
  // shouldClearApproval searches this text for "returned 401" and the service's wording, so
  // rephrasing it would break that test.
  return fail("webhook " + std::string(kind) + " returned " + std::to_string(response->status) +
              ": " + answerText(*response));
}

Status postPendingInventoryWebhook(const Config& cfg, std::string_view deviceID,
                                   std::string_view enrollmentToken,
                                   const WebhookPayload& payload) {
  std::string device(trimSpace(deviceID));
  if (device.empty()) return fail("device id is required for pending inventory webhook");
  // Unlike the shared secret, the token is sent in its trimmed form.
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

// Judges by text alone and needs both phrases: "webhook inventory returned 401: Bridge is not
// approved" matches, while the same answer with 403 does not.
bool shouldClearApproval(const Error& error) {
  std::string text = toLower(trimSpace(error.message()));
  return text.find("returned 401") != std::string::npos &&
         text.find("bridge is not approved") != std::string::npos;
}

}  // namespace quorvel
