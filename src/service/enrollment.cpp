/*
 * Sends the bridge's enrollment as one JSON POST and turns the answer into an EnrollmentResponse.
 * The payload is gathered from configuration and credential, written as compact JSON and posted;
 * the body is decoded only when the status is below 300, and otherwise quoted in the error.
 * Decoding goes member by member into a response that starts out empty, and the first member of a
 * wrong type fails the whole answer. The JSON reader's parse exceptions are caught here and
 * returned as errors.
 */
#include "service/enrollment.hpp"

#include <unistd.h>

#include <climits>
#include <nlohmann/json.hpp>

#include "common/json_writer.hpp"
#include "common/text.hpp"
#include "common/version.hpp"
#include "service/client.hpp"
#include "service/http.hpp"

namespace quorvel {
namespace {

// The most bytes kept of an answer, for success and error bodies alike.
constexpr size_t kAnswerLimit = 65536;
constexpr std::string_view kEnrollPath = "/webhook/cbridge/enroll";

using Json = nlohmann::ordered_json;

std::string hostName() {
  // Zeroed, and gethostname is given one byte less, so the text stays terminated even if a long
  // name is cut without a terminator. On failure the result is "", which leaves the hostname out
  // of the JSON.
  char buf[HOST_NAME_MAX + 1] = {};
  if (gethostname(buf, sizeof buf - 1) != 0) return "";
  return std::string(trimSpace(buf));
}

// The type's name for error messages. Callers deal with null first; here it would fall to the
// default and be called a number.
std::string typeWord(const Json& value) {
  switch (value.type()) {
    case Json::value_t::object:
      return "object";
    case Json::value_t::array:
      return "array";
    case Json::value_t::string:
      return "string";
    case Json::value_t::boolean:
      return "bool";
    default:
      return "number";
  }
}

// Null counts as absent: `out` keeps what it had, and that is no error. The error names `key`, the
// spelling this code expects, rather than the one in the answer.
Status decodeText(const Json& value, std::string_view key, std::string& out) {
  if (value.is_null()) return {};
  if (!value.is_string()) {
    return fail("cannot decode " + typeWord(value) + " into field " + std::string(key) +
                " of type string");
  }
  out = value.get<std::string>();
  return {};
}

Status decodeFlag(const Json& value, std::string_view key, bool& out) {
  if (value.is_null()) return {};
  if (!value.is_boolean()) {
    return fail("cannot decode " + typeWord(value) + " into field " + std::string(key) +
                " of type bool");
  }
  out = value.get<bool>();
  return {};
}

// Finds the field for one member and decodes into it. Unknown names are skipped whatever their
// type, so members added to the answer later do not break decoding.
Status decodeMember(std::string_view name, const Json& value, EnrollmentResponse& r) {
  struct Text {
    std::string_view key;
    std::string EnrollmentResponse::*field;
  };
  // Each entry pairs a JSON name with a pointer to the string field it fills; a new text member
  // needs only a new entry.
  static const Text texts[] = {
      {"status", &EnrollmentResponse::Status},
      {"device_id", &EnrollmentResponse::DeviceID},
      {"message", &EnrollmentResponse::Message},
      {"shared_secret", &EnrollmentResponse::SharedSecret},
      {"approved_at", &EnrollmentResponse::ApprovedAt},
      {"issued_at", &EnrollmentResponse::IssuedAt},
      {"force_inventory_requested_at", &EnrollmentResponse::ForceInventoryRequestedAt},
  };
  if (equalsIgnoringCase(name, "success")) return decodeFlag(value, "success", r.Success);
  if (equalsIgnoringCase(name, "force_inventory_upload")) {
    return decodeFlag(value, "force_inventory_upload", r.ForceInventoryUpload);
  }
  for (const Text& t : texts) {
    if (equalsIgnoringCase(name, t.key)) return decodeText(value, t.key, r.*t.field);
  }
  return {};  // not a member of the answer
}

// The JSON reader's message without its "[json.exception.parse_error.101] " tag.
std::string readerMessage(const std::exception& e) {
  std::string_view text = e.what();
  if (text.starts_with('[')) {
    size_t close = text.find("] ");
    if (close != std::string_view::npos) text.remove_prefix(close + 2);
  }
  return std::string(text);
}

Error decodeError(const std::string& message) {
  // The reader's words may quote the answer.
  return Error::wrap("decode enrollment response", Error(clipped(message)));
}

}  // namespace

EnrollmentPayload buildEnrollmentPayload(const Config& cfg, const Credential& cred) {
  EnrollmentPayload p;
  p.DeviceID = effectiveDeviceID(cfg, cred);
  p.EnrollmentToken = cred.EnrollmentToken;
  p.BridgeLabel = cfg.BridgeLabel;
  p.NetworkName = cfg.NetworkName;
  p.AdminCallsign = cfg.AdminCallsign;
  p.AdminEmail = cfg.AdminEmail;
  p.Hostname = hostName();
  p.BaseURL = cfg.BaseURL;
  p.CallMode = cfg.CallMode;
  p.PollSeconds = cfg.PollSeconds;
  p.ConfigUploadMinutes = cfg.ConfigUploadMinutes;
  p.RNCPINIPath = cfg.RNCPINI;
  p.CollectorVersion = std::string(collectorVersion);
  return p;
}

// Empty strings and zero numbers are left out, so the receiver cannot tell a zero poll_seconds
// from an unset one. The enrollment token is the exception and is written even when empty.
// Negative numbers are written too.
std::string enrollmentPayloadJSON(const EnrollmentPayload& p) {
  JsonWriter w;
  auto text = [&w](std::string_view key, const std::string& value) {
    if (!value.empty()) w.key(key).value(value);
  };
  auto number = [&w](std::string_view key, int64_t value) {
    if (value != 0) w.key(key).value(value);
  };
  w.beginObject();
  text("device_id", p.DeviceID);
  w.key("enrollment_token").value(p.EnrollmentToken);
  text("bridge_label", p.BridgeLabel);
  text("network_name", p.NetworkName);
  text("admin_callsign", p.AdminCallsign);
  text("admin_email", p.AdminEmail);
  text("hostname", p.Hostname);
  text("base_url", p.BaseURL);
  text("call_mode", p.CallMode);
  number("poll_seconds", p.PollSeconds);
  number("config_upload_minutes", p.ConfigUploadMinutes);
  text("rncp_ini_path", p.RNCPINIPath);
  text("collector_version", p.CollectorVersion);
  w.endObject();
  return w.take();
}

Result<EnrollmentResponse> decodeEnrollmentResponse(std::string_view body) {
  Json doc;
  try {
    // Invalid UTF-8 inside a string becomes U+FFFD rather than failing the answer.
    doc = Json::parse(toValidUTF8(body));
  } catch (const std::exception& e) {
    return fail(decodeError(readerMessage(e)));
  }
  EnrollmentResponse response;
  // A body that is just null gives a response with every field at its default, Success false
  // included. An empty body is not JSON and has already failed in the parse.
  if (doc.is_null()) return response;
  if (!doc.is_object()) {
    return fail(decodeError("cannot decode " + typeWord(doc) + " into an enrollment response"));
  }
  // Members are taken in the order of the answer. Names that differ only in case fill the same
  // field, so for "status" followed by "Status" the later value stays, unless it is null.
  for (const auto& [name, value] : doc.items()) {
    if (Status ok = decodeMember(name, value, response); !ok) {
      return fail(decodeError(ok.error().message()));
    }
  }
  return response;
}

Result<EnrollmentResponse> postEnrollment(const Config& cfg, const EnrollmentPayload& payload) {
  HttpRequest request;
  request.method = "POST";
  request.url = cfg.WebhookBaseURL + std::string(kEnrollPath);
  request.headers.emplace_back("Content-Type", "application/json");
  // Trimmed for the header only; the JSON carries the device ID as given. An ID of nothing but
  // spaces sends no header.
  std::string device(trimSpace(payload.DeviceID));
  if (!device.empty()) request.headers.emplace_back("X-Quorvel-Device", device);
  request.headers.emplace_back("User-Agent", std::string(userAgent));
  request.body = enrollmentPayloadJSON(payload);
  // With false, a body over the limit is cut there instead of failing the exchange. JSON that was
  // cut short then fails in decoding.
  request.successBody = {kAnswerLimit, false};
  request.errorBody = {kAnswerLimit, false};
  Result<HttpResponse> response = sendHTTP(newHTTPClient(cfg, "enroll"), request);
  if (!response) return fail(response.error());
  if (response->status < 300) return decodeEnrollmentResponse(response->body);
  return fail("enrollment returned " + std::to_string(response->status) + ": " +
              quotedBody(*response));
}

}  // namespace quorvel
