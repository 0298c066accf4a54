/*
 * Reads the three kinds of JSON body the daemon posts and judges them on two levels. Input that
 * cannot be used, such as a wrong type or a missing list, becomes an error, while departures from
 * the expected shape are collected as warnings next to the data. The public readers parse the
 * body, extract their members and catch the JSON library's exceptions. The two webhook readers
 * then share checkEnvelope() for the outer members, and the inventory reader also runs
 * checkMasking() over the file content.
 */
#include "payloads.hpp"

#include <nlohmann/json.hpp>

#include "common/crypto.hpp"
#include "common/text.hpp"
#include "common/version.hpp"

namespace quorvel::devpeer {
namespace {

using Json = nlohmann::ordered_json;

Result<Json> parseObject(std::string_view body) {
  // With exceptions turned off, a syntax error yields a discarded value, which has to be tested
  // before anything else.
  Json j = Json::parse(body, nullptr, false);
  if (j.is_discarded()) return fail("body is not valid JSON");
  if (!j.is_object()) return fail("body is not a JSON object");
  return j;
}

// The text of member `key`, or "" when absent or null; fails on another type.
Result<std::string> optionalText(const Json& obj, const char* key) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return std::string();
  if (!it->is_string()) return fail(std::string("\"") + key + "\" is not a string");
  return it->get<std::string>();
}

// Joins the member names in the order they were sent. This relies on ordered_json; the default
// json type sorts its keys, and the order checks built on this would then mean nothing.
std::string keyList(const Json& obj) {
  std::string out;
  for (auto it = obj.begin(); it != obj.end(); ++it) {
    if (!out.empty()) out += ",";
    out += it.key();
  }
  return out;
}

// Checks the members of a payload and their order; returns the metadata device id.
std::string checkEnvelope(const Json& j, const char* source, const char* listKey,
                          std::vector<std::string>& warnings) {
  std::string expectedOrder = std::string("source,") + listKey + ",metadata";
  // One string comparison catches missing, additional and reordered members: for "rows" the list
  // must read "source,rows,metadata".
  if (keyList(j) != expectedOrder) {
    warnings.push_back("members are \"" + keyList(j) + "\", expected \"" + expectedOrder + "\"");
  }
  auto src = j.find("source");
  if (src == j.end() || !src->is_string() || src->get<std::string>() != source) {
    warnings.push_back(std::string("\"source\" is not \"") + source + "\"");
  }
  auto meta = j.find("metadata");
  if (meta == j.end() || !meta->is_object()) {
    warnings.push_back("\"metadata\" is missing or not an object");
    return "";
  }
  if (keyList(*meta) != "collector_version,device_id") {
    warnings.push_back("metadata members are \"" + keyList(*meta) +
                       "\", expected \"collector_version,device_id\"");
  }
  auto version = optionalText(*meta, "collector_version");
  if (!version || *version != collectorVersion) {
    warnings.push_back("metadata collector_version is not \"" + std::string(collectorVersion) +
                       "\"");
  }
  auto device = optionalText(*meta, "device_id");
  // An absent, null or non-string device_id comes out as the empty string.
  return device ? *device : "";
}

// Compares the shape only: digits where the pattern has a d, the exact character elsewhere. Field
// ranges are not checked, so a month of 99 passes. The length test comes first and keeps the index
// inside the pattern.
bool looksLikeRFC3339UTC(const std::string& t) {
  static const char kPattern[] = "dddd-dd-ddTdd:dd:ddZ";
  if (t.size() != sizeof kPattern - 1) return false;
  for (size_t i = 0; i < t.size(); ++i) {
    bool ok = kPattern[i] == 'd' ? (t[i] >= '0' && t[i] <= '9') : t[i] == kPattern[i];
    if (!ok) return false;
  }
  return true;
}

std::string lastPathElement(const std::string& path) {
  size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// Members of the wrong type make this fail; contradictions between well-typed members, such as a
// digest that does not fit the content, only add warnings.
Result<InventoryPost> readInventoryFile(const Json& file) {
  if (!file.is_object()) return fail("\"files\"[0] is not an object");
  InventoryPost post;
  auto name = optionalText(file, "name");
  auto path = optionalText(file, "path");
  auto modified = optionalText(file, "modified_at");
  auto digest = optionalText(file, "sha256");
  auto content = optionalText(file, "content");
  // Has to run before the results are dereferenced below. If several members are bad, the first in
  // this list is reported.
  for (auto* r : {&name, &path, &modified, &digest, &content}) {
    if (!*r) return fail(r->error());
  }
  auto size = file.find("size_bytes");
  if (size == file.end() || !size->is_number_integer()) {
    return fail("\"size_bytes\" is missing or not an integer");
  }
  post.name = *name;
  post.path = *path;
  post.modifiedAt = *modified;
  post.sha256 = *digest;
  post.content = *content;
  post.sizeBytes = size->get<int64_t>();
  // The digest is taken over the decoded JSON string, not over the escaped form in the body.
  if (sha256Hex(post.content) != post.sha256) {
    post.warnings.push_back("\"sha256\" does not match the content as received");
  }
  // size() counts UTF-8 bytes, not characters, so "é" counts as 2.
  if (post.sizeBytes != static_cast<int64_t>(post.content.size())) {
    post.warnings.push_back("\"size_bytes\" " + std::to_string(post.sizeBytes) +
                            " differs from the content length " +
                            std::to_string(post.content.size()));
  }
  if (lastPathElement(post.path) != post.name) {
    post.warnings.push_back("\"name\" is not the last element of \"path\"");
  }
  // An absent time stamp is accepted silently, but a null one reads as empty text and gets the
  // warning.
  if (file.contains("modified_at") && !looksLikeRFC3339UTC(post.modifiedAt)) {
    post.warnings.push_back("\"modified_at\" is not RFC 3339 UTC with whole seconds");
  }
  return post;
}

}  // namespace

Result<EnrollmentRequest> readEnrollmentRequest(std::string_view body) {
  try {
    auto j = parseObject(body);
    if (!j) return fail(j.error());
    EnrollmentRequest req;
    auto token = j->find("enrollment_token");
    // A missing token is a warning and leaves the field empty, while a null one counts as a wrong
    // type and fails, unlike the optional members below.
    if (token == j->end()) {
      req.warnings.push_back("\"enrollment_token\" is missing");
    } else if (!token->is_string()) {
      return fail("\"enrollment_token\" is not a string");
    } else {
      req.token = token->get<std::string>();
    }
    auto device = optionalText(*j, "device_id");
    auto label = optionalText(*j, "bridge_label");
    auto host = optionalText(*j, "hostname");
    auto version = optionalText(*j, "collector_version");
    for (auto* r : {&device, &label, &host, &version}) {
      if (!*r) return fail(r->error());
    }
    req.deviceId = *device;
    req.bridgeLabel = *label;
    req.hostname = *host;
    req.collectorVersion = *version;
    if (req.collectorVersion != collectorVersion) {
      req.warnings.push_back("\"collector_version\" is not \"" + std::string(collectorVersion) +
                             "\"");
    }
    return req;
  } catch (const nlohmann::json::exception& e) {
    return fail(std::string("json: ") + e.what());
  }
}

Result<LastheardPost> readLastheardPost(std::string_view body) {
  try {
    auto j = parseObject(body);
    if (!j) return fail(j.error());
    LastheardPost post;
    auto rows = j->find("rows");
    if (rows == j->end() || !rows->is_array()) return fail("\"rows\" is missing or not an array");
    size_t index = 0;
    for (const Json& row : *rows) {
      // One malformed row rejects the whole post, and the message gives its index counted from 0.
      // Additional members beside "raw" only lead to a warning.
      auto raw = row.is_object() ? row.find("raw") : row.end();
      if (!row.is_object() || raw == row.end() || !raw->is_string()) {
        return fail("row " + std::to_string(index) + " has no string \"raw\"");
      }
      if (row.size() != 1) {
        post.warnings.push_back("row " + std::to_string(index) + " has members \"" + keyList(row) +
                                "\", expected only \"raw\"");
      }
      post.rows.push_back(raw->get<std::string>());
      ++index;
    }
    if (post.rows.empty()) post.warnings.push_back("the post carries no rows");
    // Such a member is also reported by checkEnvelope(), as part of the unexpected member list.
    if (j->contains("progress")) post.warnings.push_back("\"progress\" is present");
    post.metadataDevice = checkEnvelope(*j, "netwatchfile", "rows", post.warnings);
    return post;
  } catch (const nlohmann::json::exception& e) {
    return fail(std::string("json: ") + e.what());
  }
}

Result<InventoryPost> readInventoryPost(std::string_view body) {
  try {
    auto j = parseObject(body);
    if (!j) return fail(j.error());
    auto files = j->find("files");
    if (files == j->end() || !files->is_array() || files->empty()) {
      return fail("\"files\" is missing, not an array or empty");
    }
    // Only the first file is read; further ones are counted in a warning and otherwise ignored.
    auto post = readInventoryFile(files->front());
    if (!post) return post;
    if (files->size() != 1) {
      post->warnings.push_back("\"files\" holds " + std::to_string(files->size()) +
                               " files, expected 1");
    }
    post->metadataDevice = checkEnvelope(*j, "rncp_ini", "files", post->warnings);
    post->masking = checkMasking(post->content);
    return post;
  } catch (const nlohmann::json::exception& e) {
    return fail(std::string("json: ") + e.what());
  }
}

// Walks the text line by line, remembering the current section in lower case. A section stays in
// force until the next header, so its name can make every key below it sensitive.
MaskingCheck checkMasking(std::string_view content) {
  MaskingCheck check;
  std::string section;
  int64_t number = 0;
  size_t start = 0;
  // The "<=" gives the text after the last newline its own pass, even when it is empty. With no
  // newline left, end is the size and start becomes one more, which ends the loop.
  while (start <= content.size()) {
    size_t end = content.find('\n', start);
    if (end == std::string_view::npos) end = content.size();
    std::string_view line = content.substr(start, end - start);
    start = end + 1;
    ++number;
    while (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    std::string_view trimmed = trimSpace(line);
    // Brackets around nothing but blanks do not count as a header, so the previous section
    // continues.
    if (trimmed.size() >= 3 && trimmed.front() == '[' && trimmed.back() == ']' &&
        !trimSpace(trimmed.substr(1, trimmed.size() - 2)).empty()) {
      section = toLower(trimSpace(trimmed.substr(1, trimmed.size() - 2)));
      continue;
    }
    if (trimmed.empty() || trimmed.front() == '#' || trimmed.front() == ';') continue;
    size_t eq = line.find('=');
    if (eq == std::string_view::npos || eq == 0) continue;
    std::string key = toLower(trimSpace(line.substr(0, eq)));
    // rfind() with position 0 is a prefix test, so a section named "password list" matches as
    // well.
    bool sensitive =
        section.rfind("password", 0) == 0 || key == "password" || key == "packet authentication";
    if (!sensitive) continue;
    ++check.sensitiveLines;
    // The value is compared without trimming, so "password= xxxxxxxx" is listed as unmasked.
    // Trailing carriage returns were already removed, so CR LF files pass.
    if (line.substr(eq + 1) != "xxxxxxxx") check.unmasked.push_back(number);
  }
  return check;
}

}  // namespace quorvel::devpeer
