/*
 * Runs the configuration upload from the file on disk to the webhook. One reading of the file
 * gives two payloads: the one sent, masked when the settings ask for it, and the raw one kept on
 * local disk. runConfigUploadCycle adds the same metadata to both, saves the raw copy, and then
 * posts the other, signed when there is a shared secret and otherwise with the enrollment token.
 * An error in reading or posting ends the cycle with a logged line, while an error in saving the
 * raw copy is only logged.
 */
#include "collect/snapshot.hpp"

#include <sys/stat.h>

#include <cerrno>

#include "collect/sanitize.hpp"
#include "common/clock.hpp"
#include "common/crypto.hpp"
#include "common/files.hpp"
#include "common/json_writer.hpp"
#include "common/log.hpp"
#include "common/text.hpp"
#include "common/version.hpp"
#include "service/approval.hpp"

namespace quorvel {
namespace {

std::string baseName(std::string_view path) {
  size_t slash = path.rfind('/');
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

std::string fileTooLarge(const std::string& path) {
  return path + ": file is larger than " + std::to_string(kMaxConfigFileBytes) + " bytes";
}

// Only a regular file is read: a FIFO that nobody writes, or a device, would hold
// the loop.
Status requireRegularFile(const struct stat& st, const std::string& path) {
  if (S_ISDIR(st.st_mode)) return fail("config path is a directory: " + path);
  if (!S_ISREG(st.st_mode)) return fail("config path is not a regular file: " + path);
  return {};
}

void writeFile(JsonWriter& w, const UploadedFile& f) {
  w.beginObject();
  w.key("name").value(f.Name);
  w.key("path").value(f.Path);
  w.key("size_bytes").value(f.SizeBytes);
  if (!f.ModifiedAt.empty()) w.key("modified_at").value(f.ModifiedAt);
  w.key("sha256").value(f.SHA256);
  w.key("content").value(f.Content);
  w.endObject();
}

std::map<std::string, std::string> payloadMetadata(const std::string& deviceID) {
  return {{"collector_version", std::string(collectorVersion)}, {"device_id", deviceID}};
}

// The payload in `w`'s form: compact for the service, indented for the raw copy.
std::string payloadText(JsonWriter w, const ConfigPayload& p) {
  // An estimate to cut down on regrowth: the contents and paths, plus 256 bytes a file for the
  // keys and short values. Escaping can make the text longer than this.
  size_t hint = 128;
  for (const auto& f : p.Files) hint += f.Content.size() + f.Path.size() + 256;
  w.reserve(hint);
  w.beginObject();
  w.key("source").value(p.Source);
  w.key("files").beginArray();
  for (const auto& f : p.Files) writeFile(w, f);
  w.endArray();
  if (!p.Metadata.empty()) w.key("metadata").stringMap(p.Metadata);
  w.endObject();
  return w.take();
}

}  // namespace

Result<std::string> ConfigPayload::toJSON() const {
  return payloadText(JsonWriter(), *this);
}

Result<UploadedFile> loadUploadedFile(const std::string& path) {
  if (trimSpace(path).empty()) return fail("config path is required");
  struct stat st {};
  // The type is checked before the open because opening a FIFO for reading can itself wait for a
  // writer.
  if (::stat(path.c_str(), &st) != 0) return fail(systemError("stat", path, errno));
  if (auto s = requireRegularFile(st, path); !s) return fail(s.error());
  // What was opened is checked again: the path may have been replaced since the stat.
  auto file = ReadOnlyFile::open(path);
  if (!file) return fail(file.error());
  if (auto s = requireRegularFile(file->info(), path); !s) return fail(s.error());
  const struct stat& info = file->info();
  // Refuses an oversized file before any of it is read.
  if (info.st_size > static_cast<off_t>(kMaxConfigFileBytes)) return fail(fileTooLarge(path));
  // The read is bounded too: the file may grow after the stat.
  auto content = file->readAll(kMaxConfigFileBytes);
  if (!content) return fail(content.error());

  UploadedFile f;
  f.Name = baseName(path);
  f.Path = path;
  // What was read, which is what is sent: a file that changed since the stat, or one
  // whose metadata gives no size (as under /proc), is not misreported.
  f.SizeBytes = static_cast<int64_t>(content->size());
  // The time comes from the opened file, not from the earlier stat, so it belongs to the file
  // whose bytes are sent.
  f.ModifiedAt = formatRFC3339UTC(static_cast<int64_t>(info.st_mtim.tv_sec));
  // The digest must be taken before the next line moves the content away.
  f.SHA256 = sha256Hex(*content);
  f.Content = std::move(*content);
  return f;
}

UploadedFile sanitizeConfigFile(const UploadedFile& file) {
  UploadedFile out;
  out.Name = file.Name;
  out.Path = file.Path;
  out.ModifiedAt = file.ModifiedAt;
  // Size and digest below are computed from this masked text, so they describe what the receiver
  // gets and can differ from those of the file on disk.
  out.Content = sanitizeRNCPINI(file.Content);
  out.SizeBytes = static_cast<int64_t>(out.Content.size());
  out.SHA256 = sha256Hex(out.Content);
  return out;
}

Result<ConfigPayloads> buildConfigPayload(const std::string& path, bool sanitize) {
  auto snapshot = loadUploadedFile(path);
  if (!snapshot) return fail(snapshot.error());
  ConfigPayloads p;
  // The copy for Sent has to come first, since the next line moves the snapshot into Raw. With
  // both made from one snapshot, they describe the same state of the file even if it changes
  // meanwhile.
  p.Sent.Files.push_back(sanitize ? sanitizeConfigFile(*snapshot) : *snapshot);
  p.Raw.Files.push_back(std::move(*snapshot));
  return p;
}

std::string rawConfigPayloadText(const ConfigPayload& payload) {
  return payloadText(JsonWriter::indented(), payload);
}

Status saveRawConfigPayload(const std::string& path, const ConfigPayload& payload) {
  if (trimSpace(path).empty()) return {};
  // Readable by the owner only, because the raw payload holds the values unmasked.
  return writeFileAtomicallyIfChanged(path, rawConfigPayloadText(payload), 0600);
}

namespace {

// Logs the line and hands the same text back as the failure, so the log and the caller's result
// agree. The line is moved only after it has been logged.
ConfigUploadResult failedUpload(std::string line) {
  logLine(line);
  return {ConfigUploadResult::Outcome::kFailed, std::move(line)};
}

}  // namespace

ConfigUploadResult runConfigUploadCycle(const Config& cfg, Credential& cred,
                                        std::string_view reason) {
  const std::string deviceID = effectiveDeviceID(cfg, cred);
  const std::string sharedSecret = effectiveSharedSecret(cfg, cred);
  const std::string enrollmentToken(trimSpace(cred.EnrollmentToken));
  // The default result is kSkipped, so switched-off uploads and a missing device id end without a
  // log line or a read of the file.
  if (!cfg.SendConfig || deviceID.empty()) return {};

  const std::string why(reason);
  auto payloads = buildConfigPayload(cfg.RNCPINI, cfg.SanitizeConfig);
  if (!payloads) {
    return failedUpload("config upload failed (" + why + "): " + payloads.error().message());
  }
  ConfigPayload& sent = payloads->Sent;
  ConfigPayload& raw = payloads->Raw;
  // buildConfigPayload leaves the metadata empty, and an empty map is left out of the JSON, so it
  // has to be set before either payload is turned into text.
  sent.Metadata = payloadMetadata(deviceID);
  raw.Metadata = payloadMetadata(deviceID);

  // Saved before the post, so the local copy is there even when the service refuses the snapshot
  // or when there is neither a secret nor a token. A failed save does not stop the upload.
  if (auto saved = saveRawConfigPayload(cfg.RawConfigPayloadFile, raw); !saved) {
    logLine("failed to save last raw config payload (" + why + "): " + saved.error().message());
  }

  // The shared secret takes precedence; the enrollment token is used only while there is no
  // secret.
  if (!sharedSecret.empty()) {
    auto posted = postSignedWebhook(cfg, deviceID, sharedSecret, "inventory", sent);
    if (!posted) {
      // Certain errors mean that the approval no longer holds. It is then cleared through the
      // caller's cred, and this cycle still counts as failed; there is no second attempt with the
      // token here.
      if (shouldClearApproval(posted.error())) {
        clearIssuedApproval(cfg, cred, "inventory webhook unauthorized");
      }
      return failedUpload("config webhook failed (" + why + "): " + posted.error().message());
    }
  } else {
    // Without a secret or a token nothing can be posted, which counts as skipped, not failed.
    if (enrollmentToken.empty()) return {};
    auto posted = postPendingInventoryWebhook(cfg, deviceID, enrollmentToken, sent);
    if (!posted) {
      return failedUpload("pending config webhook failed (" + why +
                          "): " + posted.error().message());
    }
  }

  // Relies on buildConfigPayload having added exactly one file. Size and digest in the log line
  // are those of the content sent, masked or not.
  const UploadedFile& f = sent.Files.front();
  logLine("config sent (" + why + "): path=" + f.Path + " size=" + std::to_string(f.SizeBytes) +
          " sha256=" + f.SHA256);
  return {ConfigUploadResult::Outcome::kSent, ""};
}

}  // namespace quorvel
