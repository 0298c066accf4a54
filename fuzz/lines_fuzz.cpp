// Splitting and de-duplication of the netwatch report: lines come out trimmed and
// non-empty, each line is taken once, and a second pass over the same report takes
// nothing.
#include <cstddef>
#include <cstdint>
#include <set>
#include <string>
#include <string_view>

#include "collect/lastheard.hpp"
#include "common/text.hpp"

namespace {

void check(bool ok) {
  if (!ok) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace quorvel;
  const std::string_view raw(reinterpret_cast<const char*>(data), size);

  const std::vector<std::string> lines = splitNonEmptyLines(raw);
  for (const auto& line : lines) {
    check(!line.empty() && trimSpace(line) == line && line.find('\n') == std::string::npos);
  }

  State state;
  const std::vector<std::string> fresh = dedupeLines(state, lines);
  const std::set<std::string> distinct(lines.begin(), lines.end());
  // One entry per distinct line: the cap never cuts a line the report holds.
  check(state.HashesPresent && state.Hashes.size() == distinct.size());
  check(fresh.size() == distinct.size());
  check(std::set<std::string>(fresh.begin(), fresh.end()).size() == fresh.size());
  check(dedupeLines(state, lines).empty());
  return 0;
}
