// File-system helpers: durable atomic replacement and bounded whole-file reads.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cstddef>
#include <string>
#include <string_view>

#include "common/error.hpp"

namespace quorvel {

// Replaces the file at `path` with `contents`, so that a reader (or a crash, or a
// power cut) sees either the old file or the new one, never a mix:
//   1. create the directory holding `path`, with every missing level, mode 0755;
//   2. write `contents` to `path` + ".tmp", created afresh with `mode` (a stale
//      file there is removed first and a symbolic link there is never followed),
//      and flush it to disk;
//   3. rename it over `path` and flush the directory.
// The first failure is returned; a temporary file left by a failed rename stays.
Status writeFileAtomically(const std::string& path, std::string_view contents, mode_t mode);

// writeFileAtomically, except that a write that would change nothing is left out:
// when `contents` are the bytes of this process's last successful call for the same
// `path` string, and the file at `path` (not followed through a symbolic link) is
// still that write, with the device, inode, size, modification time and mode it had
// right after it, nothing is done and the call succeeds. In every other case (the
// file was removed, replaced, edited or chmod-ed meanwhile, or the bytes differ) it
// is written whole. The process remembers one record per path, a 64-bit keyed hash
// of the bytes and the file's identity, and forgets it when a write fails. Not
// thread-safe. An edit by another program that keeps the inode, the size and the
// modification time (within the file system's time stamp resolution) goes unseen.
Status writeFileAtomicallyIfChanged(const std::string& path, std::string_view contents,
                                    mode_t mode);

// writeFileAtomically for a caller that knows by other means that `contents` differ
// from what it last wrote: no hash of the bytes is taken. The write is remembered
// for lastWriteInPlace as writeFileAtomicallyIfChanged's are; the next
// writeFileAtomicallyIfChanged to `path` writes whatever it is given.
Status writeFileAtomicallyAsChanged(const std::string& path, std::string_view contents,
                                    mode_t mode);

// True when this process's last successful writeFileAtomicallyIfChanged (or
// writeFileAtomicallyAsChanged) to `path` is
// still the file there, judged as that function judges it, without the bytes.
bool lastWriteInPlace(const std::string& path);

// Reads the whole file. A file larger than `maxBytes` fails with
// "<path>: file is larger than <maxBytes> bytes" and nothing beyond the bound is read.
// The open blocks like any other (a FIFO waits for its writer): for paths that the
// operator hands over, such as a configuration read from a pipe.
Result<std::string> readWholeFile(const std::string& path,
                                  size_t maxBytes = static_cast<size_t>(-1));

// A file opened for reading with O_NONBLOCK | O_NOCTTY | O_CLOEXEC, so that the open
// never waits (for a FIFO's writer, a device, a terminal), together with what fstat
// says of that very descriptor. Closed on destruction.
class ReadOnlyFile {
 public:
  // Fails with "open <path>: <reason>" or "stat <path>: <reason>".
  static Result<ReadOnlyFile> open(const std::string& path);

  ReadOnlyFile(ReadOnlyFile&& other) noexcept;
  ReadOnlyFile& operator=(ReadOnlyFile&&) = delete;
  ReadOnlyFile(const ReadOnlyFile&) = delete;
  ReadOnlyFile& operator=(const ReadOnlyFile&) = delete;
  ~ReadOnlyFile();

  const struct stat& info() const { return info_; }
  bool isRegular() const;
  bool isDirectory() const;

  // Reads from the current position to the end, with readWholeFile's bound and
  // messages. Meant for regular files, which never make a read wait.
  Result<std::string> readAll(size_t maxBytes = static_cast<size_t>(-1));

 private:
  ReadOnlyFile(int fd, std::string path, const struct stat& info);

  int fd_;
  std::string path_;
  struct stat info_;
};

// Reads the whole file at `path` if it is a regular file, without ever waiting on
// what the path names: anything else (a FIFO, a device, a socket, a directory)
// fails at once with "<path>: not a regular file". Bounds and other failures as
// readWholeFile.
Result<std::string> readRegularFile(const std::string& path,
                                    size_t maxBytes = static_cast<size_t>(-1));

// Writes all of `data` to `fd`, again after an interruption or a short write. False
// when a write fails (errno says why) or takes no byte at all (errno is then EIO).
bool writeAll(int fd, std::string_view data);

// strerror(err) with its first letter lower-cased ("no such file or directory").
std::string errnoText(int err);

// "<op> <path>: <lower-case strerror(err)>", the wording used for file-system errors;
// the error keeps `err` (Error::systemErrno).
Error systemError(std::string_view op, std::string_view path, int err);

// Creates `dir` and every missing parent with mode 0755. An existing directory is fine.
Status makeDirectories(const std::string& dir);

}  // namespace quorvel
