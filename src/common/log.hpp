// The one process-wide logger: every line goes to standard error as
// "YYYY/MM/DD HH:MM:SS message" in local time, with no level word. When standard
// error is the journal's stream, each line starts with the message's priority
// prefix (common/journal.hpp).
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace quorvel {

// The longest line written, its time stamp, priority prefix and line feed
// included.
inline constexpr size_t kMaxLogLineBytes = 8192;
// The longest message in such a line, once escaped: room is left for the prefix.
inline constexpr size_t kMaxLogMessageBytes = kMaxLogLineBytes - 64;

// Writes one line. Control characters in `message` are escaped (escapeControls),
// so one call is one line however the message came to hold them; an escaped
// message over kMaxLogMessageBytes is cut to that length, ending in
// "... [N bytes cut]" (cutToLength). Callers clip each outside text they quote
// (clipped), so that a line shows something of every part. The line is written
// with a single write(2), so lines from several processes sharing a terminal do
// not interleave.
void logLine(std::string_view message);

// Test seam: while a LogCapture lives, messages (escaped, without the time stamp)
// are collected instead of written to standard error.
class LogCapture {
 public:
  LogCapture();
  ~LogCapture();
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  const std::vector<std::string>& lines() const { return lines_; }
  void clear() { lines_.clear(); }

 private:
  std::vector<std::string> lines_;
};

// Renders the time stamp prefix for a Unix time in local time: "YYYY/MM/DD HH:MM:SS".
std::string formatLogTimestamp(long long unixSeconds);

}  // namespace quorvel
