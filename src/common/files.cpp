/*
 * Replaces files through a flushed temporary file and a rename, and reads files whole under a byte
 * limit. Every replacement goes through replaceFile; the writers that go through writeAndRecord
 * also leave a LastWrite in a process-wide map. That record later decides whether an equal write
 * can be skipped and whether the last one is still in place. The readers share readToEnd and
 * differ in how they open the file and what kinds they accept.
 */
#include "common/files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <optional>
#include <unordered_map>
#include <utility>

#include "common/fast_hash.hpp"
#include "common/text.hpp"

namespace quorvel {
namespace {

// Works on the text alone: "a/b" gives "a", "/x" gives "/", "x" gives "." and "a/b/" gives "a/b".
std::string parentDirectory(const std::string& path) {
  size_t slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

// Flushes a directory entry change to disk; file systems that cannot sync a
// directory (EINVAL) are not an error.
void syncDirectory(const std::string& dir) {
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  // Best effort: the rename has already taken effect by now, so a failure here is not reported.
  if (fd < 0) return;
  ::fsync(fd);
  ::close(fd);
}

}  // namespace

bool writeAll(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    // Without this stop, a write that takes nothing would be repeated for ever.
    if (n == 0) {
      errno = EIO;
      return false;
    }
    // After a short write only the rest is offered again: with 4 of 10 bytes taken, the next call
    // gets the last 6.
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

std::string errnoText(int err) {
  return lowerInitial(std::strerror(err));
}

Error systemError(std::string_view op, std::string_view path, int err) {
  std::string reason = errnoText(err);
  std::string msg;
  // The 3 extra bytes are the blank after `op` and the ": " before the reason.
  msg.reserve(op.size() + path.size() + reason.size() + 3);
  msg.append(op).append(" ").append(path).append(": ").append(reason);
  return Error(std::move(msg), err);
}

Status makeDirectories(const std::string& dir) {
  if (dir.empty()) return {};
  struct stat st {};
  // stat follows symbolic links, so a link to a directory counts as a directory.
  if (::stat(dir.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return fail(systemError("mkdir", dir, ENOTDIR));
  }
  std::string parent = parentDirectory(dir);
  // Parents come first, since mkdir makes one level only. For "a/b/c" the recursion visits "a/b",
  // then "a", and ends there because the parent of "a" is ".".
  if (parent != dir && parent != "." && parent != "/") {
    if (auto s = makeDirectories(parent); !s) return s;
  }
  // EEXIST is accepted because another process may create the directory between the stat and this
  // call.
  if (::mkdir(dir.c_str(), 0755) != 0 && errno != EEXIST) {
    return fail(systemError("mkdir", dir, errno));
  }
  return {};
}

namespace {

// Steps 2 and 3 of writeFileAtomically; on success `written` holds what fstat said
// of the new file after its flush, which the rename does not change.
Status replaceFile(const std::string& path, const std::string& dir, std::string_view contents,
                   mode_t mode, struct stat& written) {
  const std::string tmp = path + ".tmp";
  if (::unlink(tmp.c_str()) != 0 && errno != ENOENT) {
    return fail(systemError("remove", tmp, errno));
  }
  // O_EXCL makes the open fail if something has appeared at this name since the unlink, so the
  // bytes go only into a file created here.
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
  if (fd < 0) return fail(systemError("open", tmp, errno));

  // Holds the first failure: each later step runs only while it is still a success, except close,
  // which must run in any case to release the descriptor.
  Status status;
  if (!writeAll(fd, contents)) status = fail(systemError("write", tmp, errno));
  // The mode is exact whatever the umask says.
  if (status && ::fchmod(fd, mode) != 0) status = fail(systemError("chmod", tmp, errno));
  // The data must reach the disk before the rename; otherwise a power cut could leave the new name
  // on a file with missing contents.
  if (status && ::fsync(fd) != 0) status = fail(systemError("sync", tmp, errno));
  if (status && ::fstat(fd, &written) != 0) status = fail(systemError("stat", tmp, errno));
  if (::close(fd) != 0 && status) status = fail(systemError("close", tmp, errno));
  if (!status) return status;

  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    // Names both paths, so it is worded here instead of by systemError, and the Error carries no
    // errno.
    return fail("rename " + tmp + " " + path + ": " + errnoText(errno));
  }
  syncDirectory(dir);
  return {};
}

// What this process last wrote to a path, and the file that write made.
struct LastWrite {
  std::optional<uint64_t> hash;  // none for a write whose caller knew that it changed
  dev_t device = 0;
  ino_t inode = 0;
  off_t size = 0;
  struct timespec modified {};
  mode_t mode = 0;
};

// Keyed by the path string as given, so "a" and "./a" have separate records. There is no lock.
std::unordered_map<std::string, LastWrite>& lastWrites() {
  static std::unordered_map<std::string, LastWrite> records;
  return records;
}

// The mask 07777 keeps the permission, set-id and sticky bits and drops the file type, which
// S_ISREG tests separately. Stored modes are masked the same way.
bool stillThatWrite(const LastWrite& w, const struct stat& st) {
  return S_ISREG(st.st_mode) && st.st_dev == w.device && st.st_ino == w.inode &&
         st.st_size == w.size && st.st_mtim.tv_sec == w.modified.tv_sec &&
         st.st_mtim.tv_nsec == w.modified.tv_nsec && (st.st_mode & 07777) == w.mode;
}

}  // namespace

Status writeFileAtomically(const std::string& path, std::string_view contents, mode_t mode) {
  const std::string dir = parentDirectory(path);
  if (auto s = makeDirectories(dir); !s) return s;
  struct stat written {};
  // Leaves lastWrites alone: the file details fetched into `written` are dropped.
  return replaceFile(path, dir, contents, mode, written);
}

namespace {

// Writes and records the write for writeFileAtomicallyIfChanged and lastWriteInPlace.
Status writeAndRecord(const std::string& path, std::string_view contents, mode_t mode,
                      std::optional<uint64_t> hash) {
  auto& records = lastWrites();
  // Forgotten before the first step that can fail, so that no failure leaves a record behind. The
  // new one is stored only after the rename.
  records.erase(path);
  const std::string dir = parentDirectory(path);
  if (auto s = makeDirectories(dir); !s) return s;
  struct stat written {};
  if (auto s = replaceFile(path, dir, contents, mode, written); !s) return s;
  records[path] = LastWrite{hash,
                            written.st_dev,
                            written.st_ino,
                            written.st_size,
                            written.st_mtim,
                            static_cast<mode_t>(written.st_mode & 07777)};
  return {};
}

}  // namespace

Status writeFileAtomicallyIfChanged(const std::string& path, std::string_view contents,
                                    mode_t mode) {
  auto& records = lastWrites();
  const uint64_t hash = fastHash64(contents);
  if (auto it = records.find(path); it != records.end()) {
    const LastWrite& last = it->second;
    struct stat st {};
    // The comparisons in memory come first, so lstat runs only when they all match. A record
    // without a hash never equals `hash`, which forces the write after
    // writeFileAtomicallyAsChanged. lstat does not follow links, so a symbolic link now at `path`
    // fails the regular-file test and is replaced.
    if (last.hash == hash && static_cast<off_t>(contents.size()) == last.size &&
        (mode & 07777) == last.mode && ::lstat(path.c_str(), &st) == 0 &&
        stillThatWrite(last, st)) {
      return {};
    }
  }
  return writeAndRecord(path, contents, mode, hash);
}

Status writeFileAtomicallyAsChanged(const std::string& path, std::string_view contents,
                                    mode_t mode) {
  return writeAndRecord(path, contents, mode, std::nullopt);
}

bool lastWriteInPlace(const std::string& path) {
  const auto& records = lastWrites();
  const auto it = records.find(path);
  struct stat st {};
  // `st` is filled by lstat before stillThatWrite reads it; the order of the operands matters.
  return it != records.end() && ::lstat(path.c_str(), &st) == 0 && stillThatWrite(it->second, st);
}

namespace {

// Reads `fd` to its end; `sizeHint` (0 for none) saves the string's regrowth.
Result<std::string> readToEnd(int fd, const std::string& path, size_t maxBytes, off_t sizeHint) {
  std::string out;
  // The hint only sizes the buffer: the loop reads until end of file, whether the file has grown
  // or shrunk since. Capping it at maxBytes avoids a huge reservation for a file that will be
  // refused.
  if (sizeHint > 0) out.reserve(std::min(static_cast<size_t>(sizeHint), maxBytes) + 1);
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(systemError("read", path, errno));
    }
    if (n == 0) break;
    // Checked before appending, so `out` never exceeds the bound. With maxBytes 10, a file of
    // exactly 10 bytes passes and one of 11 fails.
    if (out.size() + static_cast<size_t>(n) > maxBytes) {
      return fail(path + ": file is larger than " + std::to_string(maxBytes) + " bytes");
    }
    out.append(buf, static_cast<size_t>(n));
  }
  return out;
}

}  // namespace

Result<std::string> readWholeFile(const std::string& path, size_t maxBytes) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return fail(systemError("open", path, errno));
  struct stat st {};
  // Only a regular file's size foretells its length; for a pipe, or when fstat fails, 0 means no
  // hint and reading goes on.
  const off_t hint = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) ? st.st_size : 0;
  Result<std::string> out = readToEnd(fd, path, maxBytes, hint);
  ::close(fd);
  return out;
}

Result<ReadOnlyFile> ReadOnlyFile::open(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return fail(systemError("open", path, errno));
  struct stat info {};
  if (::fstat(fd, &info) != 0) {
    // Saved first, because close may overwrite errno.
    int err = errno;
    ::close(fd);
    return fail(systemError("stat", path, err));
  }
  return ReadOnlyFile(fd, path, info);
}

ReadOnlyFile::ReadOnlyFile(int fd, std::string path, const struct stat& info)
    : fd_(fd), path_(std::move(path)), info_(info) {}

// The source is left with -1, which its destructor skips, so the descriptor is closed once.
ReadOnlyFile::ReadOnlyFile(ReadOnlyFile&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), path_(std::move(other.path_)), info_(other.info_) {}

ReadOnlyFile::~ReadOnlyFile() {
  if (fd_ >= 0) ::close(fd_);
}

bool ReadOnlyFile::isRegular() const {
  return S_ISREG(info_.st_mode);
}

bool ReadOnlyFile::isDirectory() const {
  return S_ISDIR(info_.st_mode);
}

Result<std::string> ReadOnlyFile::readAll(size_t maxBytes) {
  return readToEnd(fd_, path_, maxBytes, isRegular() ? info_.st_size : 0);
}

Result<std::string> readRegularFile(const std::string& path, size_t maxBytes) {
  Result<ReadOnlyFile> file = ReadOnlyFile::open(path);
  if (!file) return fail(file.error());
  // The type comes from fstat on the open descriptor, so replacing the file at `path` after the
  // open cannot change what is judged or read.
  if (!file->isRegular()) return fail(path + ": not a regular file");
  return file->readAll(maxBytes);
}

}  // namespace quorvel
