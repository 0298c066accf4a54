#include "common/files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace quorvel {
namespace {

std::string parentDirectory(const std::string& path) {
  size_t slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

Status writeAll(int fd, std::string_view data, const std::string& path) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(systemError("write", path, errno));
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

// Flushes a directory entry change to disk; file systems that cannot sync a
// directory (EINVAL) are not an error.
void syncDirectory(const std::string& dir) {
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  ::fsync(fd);
  ::close(fd);
}

}  // namespace

std::string errnoText(int err) {
  std::string reason = std::strerror(err);
  if (!reason.empty() && reason[0] >= 'A' && reason[0] <= 'Z' &&
      !(reason.size() > 1 && reason[1] >= 'A' && reason[1] <= 'Z')) {
    reason[0] = static_cast<char>(reason[0] + 32);
  }
  return reason;
}

Error systemError(std::string_view op, std::string_view path, int err) {
  std::string reason = errnoText(err);
  std::string msg;
  msg.reserve(op.size() + path.size() + reason.size() + 3);
  msg.append(op).append(" ").append(path).append(": ").append(reason);
  return Error(std::move(msg));
}

Status makeDirectories(const std::string& dir) {
  if (dir.empty()) return {};
  struct stat st {};
  if (::stat(dir.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return fail(systemError("mkdir", dir, ENOTDIR));
  }
  std::string parent = parentDirectory(dir);
  if (parent != dir && parent != "." && parent != "/") {
    if (auto s = makeDirectories(parent); !s) return s;
  }
  if (::mkdir(dir.c_str(), 0755) != 0 && errno != EEXIST) {
    return fail(systemError("mkdir", dir, errno));
  }
  return {};
}

Status writeFileAtomically(const std::string& path, std::string_view contents, mode_t mode) {
  const std::string dir = parentDirectory(path);
  if (auto s = makeDirectories(dir); !s) return s;

  const std::string tmp = path + ".tmp";
  if (::unlink(tmp.c_str()) != 0 && errno != ENOENT) {
    return fail(systemError("remove", tmp, errno));
  }
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
  if (fd < 0) return fail(systemError("open", tmp, errno));

  Status status = writeAll(fd, contents, tmp);
  // The mode is exact whatever the umask says.
  if (status && ::fchmod(fd, mode) != 0) status = fail(systemError("chmod", tmp, errno));
  if (status && ::fsync(fd) != 0) status = fail(systemError("sync", tmp, errno));
  if (::close(fd) != 0 && status) status = fail(systemError("close", tmp, errno));
  if (!status) return status;

  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    return fail("rename " + tmp + " " + path + ": " + errnoText(errno));
  }
  syncDirectory(dir);
  return {};
}

Result<std::string> readWholeFile(const std::string& path, size_t maxBytes) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return fail(systemError("open", path, errno));
  std::string out;
  struct stat st {};
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0) {
    out.reserve(std::min(static_cast<size_t>(st.st_size), maxBytes) + 1);
  }
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      int err = errno;
      ::close(fd);
      return fail(systemError("read", path, err));
    }
    if (n == 0) break;
    if (out.size() + static_cast<size_t>(n) > maxBytes) {
      ::close(fd);
      return fail(path + ": file is larger than " + std::to_string(maxBytes) + " bytes");
    }
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return out;
}

}  // namespace quorvel
