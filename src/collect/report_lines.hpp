// The lines of a netwatch report as the daemon reads them: CR LF becomes LF, and the
// pieces between LFs are trimmed of Unicode white space; the empty ones are skipped.
// Walked in place, one line at a time, without a list of them.
#pragma once

#include <cstdint>
#include <cstring>
#include <string_view>

#include "common/text.hpp"

namespace quorvel {

// `line` trimmed of Unicode white space: ASCII blanks here, and trimSpace when a
// byte from 0x80 up at either end may be part of a wider space.
inline std::string_view trimReportLine(std::string_view line) {
  const auto blank = [](char c) { return c == ' ' || (c >= '\t' && c <= '\r'); };
  while (!line.empty() && blank(line.front())) line.remove_prefix(1);
  while (!line.empty() && blank(line.back())) line.remove_suffix(1);
  if (!line.empty() &&
      (static_cast<uint8_t>(line.front()) >= 0x80 || static_cast<uint8_t>(line.back()) >= 0x80)) {
    return trimSpace(line);
  }
  return line;
}

// Calls `take(line)` for each trimmed, non-empty line of `report`, in order.
template <typename Take>
void forEachReportLine(std::string_view report, Take&& take) {
  if (report.empty()) return;
  const char* at = report.data();
  const char* const end = at + report.size();
  for (;;) {
    const auto* lf = static_cast<const char*>(std::memchr(at, '\n', static_cast<size_t>(end - at)));
    const char* stop = lf != nullptr ? lf : end;
    const std::string_view line =
        trimReportLine(std::string_view(at, static_cast<size_t>(stop - at)));
    if (!line.empty()) take(line);
    if (lf == nullptr) return;
    at = lf + 1;
  }
}

}  // namespace quorvel
