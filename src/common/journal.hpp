// Log lines for the systemd journal. When standard error is a stream that the
// journal reads, every line starts with the sd-daemon priority prefix ("<3>",
// "<4>" or "<6>"), which the journal takes as the entry's priority and removes, so
// that `journalctl -p err` shows the failures. Anywhere else nothing is added.
#pragma once

#include <string_view>

namespace quorvel {

// Syslog priorities. The levels above Error are never used: the journal writes
// those to disk at once.
enum class LogPriority { Error = 3, Warning = 4, Info = 6 };

// The priority of a log message, by its leading words: the lower-case letters and
// blanks before the first other character. A message whose leading words begin
// with "cannot" or "failed", end with "failed" or are "config error" is an Error;
// one whose leading word is "warning" is a Warning; every other is Info. The values
// a message carries (a reason, a path, the service's answer) always follow a
// punctuation mark, so they never change its priority.
LogPriority logPriority(std::string_view message);

// Whether `fd` is the stream that JOURNAL_STREAM names: the variable's value is
// "DEVICE:INODE" in decimal, as the service manager writes it, and must equal the
// device and inode of `fd`. A null, malformed or different value gives false: the
// variable is inherited by children whose standard error is somewhere else.
bool isJournalStream(const char* journalStream, int fd);

}  // namespace quorvel
