#include "settings/credential.hpp"

#include <array>
#include <cerrno>
#include <cstring>
#include <nlohmann/json.hpp>

#include "common/clock.hpp"
#include "common/crypto.hpp"
#include "common/files.hpp"
#include "common/json_writer.hpp"
#include "common/text.hpp"

namespace quorvel {
namespace {

constexpr std::string_view kPlaceholderDeviceID = "bridge-test-1";

struct Member {
  std::string_view key;
  std::string Credential::*field;
};

// The members of the file, in the order they are written.
constexpr std::array<Member, 6> kMembers = {{
    {"device_id", &Credential::DeviceID},
    {"enrollment_token", &Credential::EnrollmentToken},
    {"shared_secret", &Credential::SharedSecret},
    {"approved_at", &Credential::ApprovedAt},
    {"issued_at", &Credential::IssuedAt},
    {"updated_at", &Credential::UpdatedAt},
}};

const Member* findMember(std::string_view name) {
  for (const Member& m : kMembers) {
    if (equalsIgnoringCase(name, m.key)) return &m;
  }
  return nullptr;
}

// Walks the document's events in order, so that with repeated members the last
// one counts. Any member of the record that holds neither a string nor null
// spoils the whole document.
class CredentialReader : public nlohmann::json_sax<nlohmann::json> {
 public:
  bool null() override { return scalar(Kind::kNull, nullptr); }
  bool boolean(bool) override { return scalar(Kind::kOther, nullptr); }
  bool number_integer(number_integer_t) override { return scalar(Kind::kOther, nullptr); }
  bool number_unsigned(number_unsigned_t) override { return scalar(Kind::kOther, nullptr); }
  bool number_float(number_float_t, const string_t&) override {
    return scalar(Kind::kOther, nullptr);
  }
  bool string(string_t& val) override { return scalar(Kind::kString, &val); }
  bool binary(binary_t&) override { return scalar(Kind::kOther, nullptr); }

  bool start_object(std::size_t) override { return open(true); }
  bool start_array(std::size_t) override { return open(false); }
  bool end_object() override { return close(); }
  bool end_array() override { return close(); }

  bool key(string_t& val) override {
    if (depth_ == 1) pending_ = findMember(val);
    return true;
  }

  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override {
    return false;
  }

  const Credential& record() const { return record_; }

 private:
  enum class Kind { kNull, kString, kOther };

  bool scalar(Kind kind, const std::string* text) {
    if (depth_ == 0) return kind == Kind::kNull;  // top level: an object or null
    if (depth_ != 1 || pending_ == nullptr) return true;
    const Member* m = pending_;
    pending_ = nullptr;
    if (kind == Kind::kOther) return false;
    if (kind == Kind::kString) record_.*(m->field) = *text;
    return true;
  }

  bool open(bool isObject) {
    if (depth_ == 0 && !isObject) return false;
    if (depth_ == 1 && pending_ != nullptr) return false;
    ++depth_;
    return true;
  }

  bool close() {
    --depth_;
    return true;
  }

  Credential record_;
  int depth_ = 0;
  const Member* pending_ = nullptr;
};

Error unreadable(const std::string& path, const std::string& reason) {
  return Error("cannot read credential file " + path + ": " + reason);
}

// The reason of a failed system call, exactly as strerror words it.
std::string strerrorText(int err) {
  return std::strerror(err);
}

std::string systemReason(const Error& error) {
  return error.systemErrno() != 0 ? strerrorText(error.systemErrno()) : error.message();
}

Credential decodeCredential(const std::string& text) {
  // Bytes that are not UTF-8 read as U+FFFD rather than spoiling the file.
  const std::string valid = toValidUTF8(text);
  CredentialReader reader;
  bool ok = false;
  try {
    ok = nlohmann::json::sax_parse(valid, &reader);
  } catch (const std::exception&) {
    ok = false;
  }
  if (!ok) return {};
  return reader.record();
}

}  // namespace

Result<Credential> loadCredential(const std::string& path) {
  Result<ReadOnlyFile> file = ReadOnlyFile::open(path);
  if (!file) {
    // Nothing at the path, and a path that cannot exist (a regular file on the way),
    // hold no record that a new one could replace.
    const int err = file.error().systemErrno();
    if (err == ENOENT || err == ENOTDIR) return Credential{};
    return fail(unreadable(path, systemReason(file.error())));
  }
  if (file->isDirectory()) return fail(unreadable(path, strerrorText(EISDIR)));
  if (!file->isRegular()) return fail(unreadable(path, "not a regular file"));
  Result<std::string> text = file->readAll(kMaxCredentialFileBytes);
  if (!text) {
    // A failed read has an errno; the only other failure is the bound.
    if (text.error().systemErrno() != 0) return fail(unreadable(path, systemReason(text.error())));
    return fail(unreadable(
        path, "file is larger than " + std::to_string(kMaxCredentialFileBytes) + " bytes"));
  }
  return decodeCredential(*text);
}

std::string credentialFileText(const Credential& cred) {
  JsonWriter w = JsonWriter::indented();
  w.beginObject();
  for (const Member& m : kMembers) {
    const std::string& value = cred.*(m.field);
    if (!value.empty()) w.key(m.key).value(value);
  }
  w.endObject();
  return w.take();
}

Status saveCredential(const std::string& path, const Credential& cred) {
  if (trimSpace(path).empty()) return fail("credential path is required");
  Credential stamped = cred;
  stamped.UpdatedAt = formatRFC3339UTC(unixSecondsNow());
  return writeFileAtomicallyIfChanged(path, credentialFileText(stamped), 0600);
}

Result<std::string> randomHex(size_t n) {
  Result<std::string> bytes = randomBytes(n);
  if (!bytes) return fail(bytes.error());
  return hexLower(*bytes);
}

std::string effectiveSharedSecret(const Config& cfg, const Credential& cred) {
  std::string_view configured = trimSpace(cfg.SharedSecret);
  if (!configured.empty()) return std::string(configured);
  return std::string(trimSpace(cred.SharedSecret));
}

std::string configuredDeviceID(const Config& cfg) {
  std::string_view id = trimSpace(cfg.DeviceID);
  if (id == kPlaceholderDeviceID) return {};
  return std::string(id);
}

std::string effectiveDeviceID(const Config& cfg, const Credential& cred) {
  std::string_view cached = trimSpace(cred.DeviceID);
  if (!cached.empty()) return std::string(cached);
  return configuredDeviceID(cfg);
}

}  // namespace quorvel
