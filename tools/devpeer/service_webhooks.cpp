/*
 * Answers enrollment and the two webhooks, and logs what each request contained. Each handler
 * first lets interfere() stall, delay or fail the request. A webhook then passes the encoding
 * check, authenticate() and gunzip before its JSON reaches acceptLastheard or acceptInventory.
 * Whichever step turns a request down writes the response itself, so its caller just returns.
 * Oddities that do not stop a request are collected as warnings and logged, while the ledger keeps
 * the counters and the last bodies.
 */
#include <nlohmann/json.hpp>

#include "common/clock.hpp"
#include "common/text.hpp"
#include "common/version.hpp"
#include "output.hpp"
#include "payloads.hpp"
#include "service.hpp"
#include "timing.hpp"
#include "verify.hpp"

namespace quorvel::devpeer {
namespace {

constexpr const char* kNotApproved = "{\"error\":\"bridge is not approved\"}";

void jsonAnswer(httplib::Response& res, int status, const std::string& body) {
  res.status = status;
  res.set_content(body, "application/json");
}

std::string errorBody(const std::string& message) {
  nlohmann::json j;
  j["error"] = message;
  // The message may quote bytes from the request; without `replace`, invalid UTF-8 would make
  // dump() throw and turn the intended answer into a 500.
  return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::string deviceLabel(const std::string& deviceId) {
  return deviceId.empty() ? "(none)" : printable(deviceId, 80);
}

// Header checks that do not stop a request; each problem becomes a warning.
std::vector<std::string> headerWarnings(const httplib::Request& req, bool compressed) {
  static const char* kOnce[] = {"X-Quorvel-Device",    "X-Quorvel-Timestamp",
                                "X-Quorvel-Signature", "X-Quorvel-Enrollment-Token",
                                "Content-Type",        "User-Agent"};
  std::vector<std::string> out;
  for (const char* name : kOnce) {
    // get_header_value returns a single value, so a repeated header would otherwise go unnoticed.
    if (req.get_header_value_count(name) > 1) {
      out.push_back(std::string("header ") + name + " appears more than once");
    }
  }
  // An exact comparison: a missing header or an added charset parameter also gives a warning.
  if (req.get_header_value("Content-Type") != "application/json") {
    out.push_back("Content-Type is \"" + printable(req.get_header_value("Content-Type"), 80) +
                  "\"");
  }
  if (req.get_header_value("User-Agent") != userAgent) {
    out.push_back("User-Agent is \"" + printable(req.get_header_value("User-Agent"), 80) + "\"");
  }
  // Looks under the renamed header, since keepBodyCompressed has already removed Content-Encoding
  // itself. Enrollment passes false because its body is read as plain JSON.
  if (!compressed && req.has_header(kOriginalEncodingHeader)) {
    out.push_back("unexpected Content-Encoding \"" +
                  printable(req.get_header_value(kOriginalEncodingHeader), 80) + "\"");
  }
  return out;
}

void sayWarnings(const char* kind, const std::vector<std::string>& warnings) {
  for (const std::string& w : warnings) say(std::string("  WARNING ") + kind + ": " + w);
}

}  // namespace

// Returns true when the response is already written and the caller must stop. The order matters: a
// stalled request is dropped before takeFailure, so it uses up no injected failure, and a failure
// is picked after the delay has passed.
bool Service::interfere(const char* kind, const httplib::Request& req, httplib::Response& res) {
  // This snapshot serves the log line alone; waitWhileStalled makes the decision, as the knob can
  // change in between.
  if (p_.behaviour.snapshot().stall) {
    say(std::string(kind) + " request stalled (no answer while stall is on)");
  }
  if (p_.behaviour.waitWhileStalled(false)) {
    p_.ledger.count(&Counters::stalledRequests);
    say(std::string(kind) + " stall ended; the stalled request is dropped with 503");
    jsonAnswer(res, 503, "{\"error\":\"stalled\"}");
    return true;
  }
  p_.behaviour.delay(false);
  if (auto failure = p_.behaviour.takeFailure(req.path)) {
    p_.ledger.count(&Counters::injectedFailures);
    res.status = failure->status;
    res.set_content(failure->body, failure->contentType);
    say(std::string(kind) + " injected status=" + std::to_string(failure->status));
    return true;
  }
  return false;
}

void Service::handleEnroll(const httplib::Request& req, httplib::Response& res) {
  if (interfere("enroll", req, res)) return;
  std::vector<std::string> warnings = headerWarnings(req, false);
  // Counted and remembered before parsing, so a malformed enrollment body can still be read back
  // through /devpeer/last/enroll. The webhooks remember a body only after it has parsed.
  p_.ledger.count(&Counters::enrollments);
  p_.ledger.remember(BodyKind::Enroll, req.body);
  auto payload = readEnrollmentRequest(req.body);
  if (!payload) {
    p_.ledger.count(&Counters::badRequests);
    say("enroll rejected 400: " + printable(payload.error().message()));
    sayWarnings("enroll", warnings);
    nlohmann::ordered_json j;
    j["success"] = false;
    j["error"] = payload.error().message();
    jsonAnswer(res, 400, j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
    return;
  }
  warnings.insert(warnings.end(), payload->warnings.begin(), payload->warnings.end());
  std::string headerDevice = req.get_header_value("X-Quorvel-Device");
  // Only the body's id is trimmed here. A mismatch is just a warning, and the registry goes by the
  // body's values.
  if (headerDevice != std::string(trimSpace(payload->deviceId))) {
    warnings.push_back("X-Quorvel-Device \"" + printable(headerDevice, 80) +
                       "\" differs from device_id \"" + printable(payload->deviceId, 80) + "\"");
  }
  EnrollAnswer answer =
      p_.registry.enroll(payload->token, payload->deviceId, monotonicSeconds(), unixSecondsNow());
  std::string line =
      "enroll token=" +
      (payload->token.empty() ? std::string("(empty)") : printable(abbreviate(payload->token))) +
      " sent_device=" + deviceLabel(payload->deviceId);
  if (!payload->bridgeLabel.empty()) line += " label=" + printable(payload->bridgeLabel, 80);
  if (!payload->hostname.empty()) line += " host=" + printable(payload->hostname, 80);
  if (answer.httpStatus != 200) {
    p_.ledger.count(&Counters::badRequests);
    say(line + " -> " + std::to_string(answer.httpStatus) + " (unknown device, no token)");
    sayWarnings("enroll", warnings);
    jsonAnswer(res, answer.httpStatus, answer.body);
    return;
  }
  say(line + " device=" + deviceLabel(answer.deviceId) +
      " status=" + standingName(answer.standing));
  sayWarnings("enroll", warnings);
  // At most one of newlyRevoked and newlyApproved is set, because an entry revoked during this
  // request is no longer pending.
  if (answer.newlyRevoked) {
    p_.ledger.count(&Counters::revocations);
    say("revoked device=" + deviceLabel(answer.deviceId) + " (revoke-after elapsed)");
  }
  if (answer.newlyApproved) {
    p_.ledger.count(&Counters::approvals);
    say("approved device=" + deviceLabel(answer.deviceId) + " token=" +
        printable(abbreviate(payload->token)) + " secret=" + printable(abbreviate(answer.secret)));
  }
  if (answer.forcedInventory) say("enroll answer asks for a fresh inventory upload");
  jsonAnswer(res, 200, answer.body);
}

// Gives the sender the same body whatever the reason; the cause appears in the log alone. A bad
// signature is counted twice, as badSignatures by the caller and as rejected401 here.
void Service::refuse(const char* kind, const std::string& why, const std::string& deviceId,
                     httplib::Response& res) {
  p_.ledger.count(&Counters::rejected401);
  say(std::string(kind) + " rejected 401: " + why + " device=" + deviceLabel(deviceId));
  jsonAnswer(res, 401, kNotApproved);
}

// Returns the sender, or nullopt once a 401 has been written. There are two forms: signed, for
// both webhooks, and an enrollment token without a signature, for the inventory alone.
std::optional<Service::Sender> Service::authenticate(const char* kind, const httplib::Request& req,
                                                     httplib::Response& res) {
  Sender from;
  from.deviceId = req.get_header_value("X-Quorvel-Device");
  std::string timestamp = req.get_header_value("X-Quorvel-Timestamp");
  std::string signature = req.get_header_value("X-Quorvel-Signature");
  std::string token = req.get_header_value("X-Quorvel-Enrollment-Token");
  // Either header selects the signed form. A request with a timestamp but no signature is
  // therefore judged as signed and does not fall back to its token.
  if (!timestamp.empty() || !signature.empty()) {
    Lookup who = p_.registry.byDevice(from.deviceId, monotonicSeconds());
    if (who.newlyRevoked) {
      p_.ledger.count(&Counters::revocations);
      say("revoked device=" + deviceLabel(who.deviceId) + " (revoke-after elapsed)");
    }
    if (who.standing != Standing::Approved) {
      refuse(kind, std::string("device is ") + standingName(who.standing), from.deviceId, res);
      return std::nullopt;
    }
    // The signature is checked over req.body, which is still compressed at this point.
    SignatureCheck check = checkSignature(who.secret, timestamp, signature, req.body,
                                          unixSecondsNow(), p_.maxSkewSeconds);
    if (check != SignatureCheck::Ok) {
      p_.ledger.count(&Counters::badSignatures);
      refuse(kind, describe(check), from.deviceId, res);
      return std::nullopt;
    }
    from.isSigned = true;
    return from;
  }
  if (std::string(kind) != "inventory" || token.empty()) {
    refuse(kind,
           token.empty() ? "no signature" : "no signature (only the inventory may be sent pending)",
           from.deviceId, res);
    return std::nullopt;
  }
  Lookup who = p_.registry.byToken(token, monotonicSeconds());
  if (who.standing == Standing::Unknown) {
    p_.ledger.count(&Counters::rejected401);
    say(std::string(kind) + " rejected 401: unknown enrollment token " +
        printable(abbreviate(token)));
    jsonAnswer(res, 401, "{\"error\":\"unknown enrollment token\"}");
    return std::nullopt;
  }
  // The token identifies the sender here, so a different device header gives a warning and not a
  // refusal.
  if (who.deviceId != from.deviceId) {
    from.warnings.push_back("X-Quorvel-Device \"" + printable(from.deviceId, 80) +
                            "\" is not the device issued to this token (" +
                            deviceLabel(who.deviceId) + ")");
  }
  from.token = token;
  return from;
}

void Service::handleWebhook(const char* kind, const httplib::Request& req, httplib::Response& res) {
  if (interfere(kind, req, res)) return;
  // Trimming and lowercasing make " GZip " acceptable, while a missing header or a list such as
  // "gzip, br" is answered with 415.
  std::string encoding = toLowerASCII(trimSpace(req.get_header_value(kOriginalEncodingHeader)));
  if (encoding != "gzip") {
    p_.ledger.count(&Counters::badRequests);
    say(std::string(kind) + " rejected 415: Content-Encoding is \"" + printable(encoding, 80) +
        "\", not gzip");
    jsonAnswer(res, 415, "{\"error\":\"content encoding must be gzip\"}");
    return;
  }
  auto from = authenticate(kind, req, res);
  if (!from) return;
  // Inflating comes after authentication, so refused requests cost no decompression. Exceeding the
  // size limit gives 413 and other gunzip errors give 400.
  auto json = gunzip(req.body);
  if (!json) {
    p_.ledger.count(&Counters::badRequests);
    int status = isInflateLimitError(json.error()) ? 413 : 400;
    say(std::string(kind) + " rejected " + std::to_string(status) + ": " + json.error().message());
    jsonAnswer(res, status, errorBody(json.error().message()));
    return;
  }
  // Wrapped in std::string because comparing two const char* would compare addresses, not text.
  if (std::string(kind) == "lastheard") {
    acceptLastheard(*from, *json, res);
  } else {
    acceptInventory(*from, *json, res);
  }
  // Logged after the accept call so that the warnings follow the request's main line.
  sayWarnings(kind, from->warnings);
  sayWarnings(kind, headerWarnings(req, true));
}

// Senders reaching this point are signed, since authenticate() refuses the token form for any kind
// but the inventory; the log line below relies on that.
void Service::acceptLastheard(const Sender& from, const std::string& json, httplib::Response& res) {
  auto post = readLastheardPost(json);
  if (!post) {
    p_.ledger.count(&Counters::badRequests);
    say("lastheard rejected 400: " + post.error().message());
    jsonAnswer(res, 400, errorBody(post.error().message()));
    return;
  }
  // One flag per row, in the same order. With 5 rows of which 2 are fresh, the log shows new=2
  // dup=3.
  std::vector<bool> fresh = p_.ledger.recordRows(post->rows);
  p_.ledger.count(&Counters::lastheardPosts);
  p_.ledger.remember(BodyKind::Lastheard, json);
  size_t newCount = 0;
  for (bool f : fresh) newCount += f ? 1 : 0;
  say("lastheard rows=" + std::to_string(post->rows.size()) + " verified signature ok (new=" +
      std::to_string(newCount) + " dup=" + std::to_string(post->rows.size() - newCount) +
      ") device=" + deviceLabel(from.deviceId));
  if (!p_.quiet) {
    for (size_t i = 0; i < post->rows.size(); ++i) {
      say(std::string(fresh[i] ? "  row new: " : "  row dup: ") + printable(post->rows[i]));
    }
  }
  if (post->metadataDevice != from.deviceId) {
    post->warnings.push_back("metadata device_id \"" + printable(post->metadataDevice, 80) +
                             "\" differs from X-Quorvel-Device");
  }
  sayWarnings("lastheard", post->warnings);
  jsonAnswer(res, 200, "{\"ok\":true}");
}

void Service::acceptInventory(const Sender& from, const std::string& json, httplib::Response& res) {
  auto post = readInventoryPost(json);
  if (!post) {
    p_.ledger.count(&Counters::badRequests);
    say("inventory rejected 400: " + post.error().message());
    jsonAnswer(res, 400, errorBody(post.error().message()));
    return;
  }
  p_.ledger.count(from.isSigned ? &Counters::inventorySigned : &Counters::inventoryPending);
  p_.ledger.remember(BodyKind::Inventory, json);
  const MaskingCheck& m = post->masking;
  p_.ledger.recordConfig(m.masked(), m.sensitiveLines);
  std::string how = from.isSigned ? "signed" : "pending token=" + printable(abbreviate(from.token));
  // "n/a" keeps a file without sensitive lines apart from one whose sensitive lines are all
  // masked.
  std::string masked = m.sensitiveLines == 0 ? "n/a" : (m.masked() ? "yes" : "no");
  say("inventory " + how + " " + printable(post->name, 120) +
      " size=" + std::to_string(post->sizeBytes) + " sha256=" + printable(post->sha256, 80) +
      " masked=" + masked + " device=" + deviceLabel(from.deviceId));
  if (!p_.quiet) {
    size_t start = 0;
    const std::string& c = post->content;
    // Logs the content line by line. "a\n\nb" gives "a", an empty line and "b", and a final
    // newline adds no extra line. When no newline is left, end becomes the size and start moves
    // past it, which ends the loop.
    while (start < c.size()) {
      size_t end = c.find('\n', start);
      if (end == std::string::npos) end = c.size();
      say("  | " + printable(std::string_view(c).substr(start, end - start)));
      start = end + 1;
    }
  }
  // Logged even in quiet mode. An unmasked value does not reject the upload, which is still
  // answered with 200.
  for (int64_t line : m.unmasked) {
    say("  WARNING inventory: line " + std::to_string(line) +
        " holds a password or packet authentication value that is not \"xxxxxxxx\"");
  }
  if (post->metadataDevice != from.deviceId) {
    post->warnings.push_back("metadata device_id \"" + printable(post->metadataDevice, 80) +
                             "\" differs from X-Quorvel-Device");
  }
  sayWarnings("inventory", post->warnings);
  jsonAnswer(res, 200, "{\"ok\":true}");
}

}  // namespace quorvel::devpeer
