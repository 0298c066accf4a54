/*
 * Derives a log line's priority from its opening words, and tells whether a descriptor is the
 * stream that the journal's variable names. Neither function keeps state or writes anything.
 */
#include "common/journal.hpp"

#include <sys/stat.h>

#include <charconv>
#include <cstdint>
#include <string_view>
#include <system_error>

namespace quorvel {
namespace {

std::string_view leadingWords(std::string_view message) {
  // When no other character occurs, find_first_not_of gives npos and substr keeps the whole
  // message.
  std::string_view words =
      message.substr(0, message.find_first_not_of("abcdefghijklmnopqrstuvwxyz "));
  while (words.ends_with(' ')) words.remove_suffix(1);
  return words;
}

// A whole decimal number of the text, nothing before or after it.
bool parseDecimal(std::string_view text, uint64_t& value) {
  // from_chars stops at the first non-digit, so "12x" is caught by `stop == end`; a number too
  // large for 64 bits sets `error`.
  const char* end = text.data() + text.size();
  auto [stop, error] = std::from_chars(text.data(), end, value);
  return !text.empty() && error == std::errc() && stop == end;
}

}  // namespace

LogPriority logPriority(std::string_view message) {
  // "sync failed: disk full" yields "sync failed", an Error; "retry 3 failed" yields only "retry",
  // which is Info.
  const std::string_view words = leadingWords(message);
  if (words.starts_with("cannot ") || words.starts_with("failed ") || words.ends_with(" failed") ||
      words == "config error") {
    return LogPriority::Error;
  }
  if (words == "warning") return LogPriority::Warning;
  return LogPriority::Info;
}

bool isJournalStream(const char* journalStream, int fd) {
  if (journalStream == nullptr) return false;
  const std::string_view value(journalStream);
  const size_t colon = value.find(':');
  uint64_t device = 0;
  uint64_t inode = 0;
  if (colon == std::string_view::npos || !parseDecimal(value.substr(0, colon), device) ||
      !parseDecimal(value.substr(colon + 1), inode)) {
    return false;
  }
  struct stat st {};
  if (fstat(fd, &st) != 0) return false;
  return static_cast<uint64_t>(st.st_dev) == device && static_cast<uint64_t>(st.st_ino) == inode;
}

}  // namespace quorvel
