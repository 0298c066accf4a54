// File-system helpers: durable atomic replacement and bounded whole-file reads.
#pragma once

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

// Reads the whole file. A file larger than `maxBytes` fails with
// "<path>: file is larger than <maxBytes> bytes" and nothing beyond the bound is read.
Result<std::string> readWholeFile(const std::string& path,
                                  size_t maxBytes = static_cast<size_t>(-1));

// strerror(err) with its first letter lower-cased ("no such file or directory").
std::string errnoText(int err);

// "<op> <path>: <lower-case strerror(err)>", the wording used for file-system errors.
Error systemError(std::string_view op, std::string_view path, int err);

// Creates `dir` and every missing parent with mode 0755. An existing directory is fine.
Status makeDirectories(const std::string& dir);

}  // namespace quorvel
