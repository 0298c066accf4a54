#include "common/log.hpp"

#include <unistd.h>

#include <cstdlib>
#include <ctime>

#include "common/files.hpp"
#include "common/journal.hpp"
#include "common/text.hpp"

namespace quorvel {
namespace {

std::vector<std::string>* captureTarget = nullptr;

}  // namespace

std::string formatLogTimestamp(long long unixSeconds) {
  time_t t = static_cast<time_t>(unixSeconds);
  struct tm local {};
  localtime_r(&t, &local);
  char buf[32];
  size_t n = strftime(buf, sizeof buf, "%Y/%m/%d %H:%M:%S", &local);
  return std::string(buf, n);
}

void logLine(std::string_view message) {
  // Text from outside (answers, issued values, file contents, paths) may hold a line
  // break that would end this line early and make the rest look like another event.
  std::string text = escapeControls(message);
  // Nor may it make the line long: the journal splits a line at 48 KiB and takes a
  // "<N>" at the start of the rest as the priority of an entry of its own.
  if (text.size() > kMaxLogMessageBytes) cutToLength(text, kMaxLogMessageBytes);
  if (captureTarget != nullptr) {
    captureTarget->push_back(text);
    return;
  }
  // Decided at the first line: standard error stays where it is for the whole run.
  static const bool toJournal = isJournalStream(getenv("JOURNAL_STREAM"), STDERR_FILENO);
  std::string line;
  if (toJournal) {
    line += '<';
    line += static_cast<char>('0' + static_cast<int>(logPriority(message)));
    line += '>';
  }
  line += formatLogTimestamp(static_cast<long long>(time(nullptr)));
  line.reserve(line.size() + text.size() + 2);
  line += ' ';
  line += text;
  line += '\n';
  // Nowhere is left to report a failing standard error.
  (void)writeAll(STDERR_FILENO, line);
}

LogCapture::LogCapture() {
  captureTarget = &lines_;
}

LogCapture::~LogCapture() {
  captureTarget = nullptr;
}

}  // namespace quorvel
