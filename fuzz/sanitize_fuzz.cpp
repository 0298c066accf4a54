// Masking of the bridge's INI text: any input is sanitised without fault, every line
// survives, masked lines keep their key, and a second pass changes nothing but the
// extra final line feed.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "collect/sanitize.hpp"
#include "common/text.hpp"

namespace {

void check(bool ok) {
  if (!ok) __builtin_trap();
}

size_t countLF(std::string_view s) {
  size_t n = 0;
  for (char c : s) n += c == '\n' ? 1 : 0;
  return n;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace quorvel;
  const std::string_view raw(reinterpret_cast<const char*>(data), size);

  const std::string once = sanitizeRNCPINI(raw);
  check(!once.empty() && once.back() == '\n');
  check(countLF(once) == countLF(raw) + 1);
  check(sanitizeRNCPINI(once) == once + "\n");

  // The line tests on the input taken as one line.
  const std::string_view trimmed = trimSpace(raw);
  if (auto section = parseINISectionHeader(trimmed)) {
    check(!section->empty() && trimmed.front() == '[' && trimmed.back() == ']');
  }
  if (auto key = parseINIKeyName(raw)) {
    check(!key->empty() && raw[key->size()] == '=');
    (void)shouldMaskRNCPValue(*key, *key);
  }
  const std::string masked = maskINIValue(raw);
  const size_t eq = raw.find('=');
  check(eq == std::string_view::npos ? masked == raw
                                     : masked == std::string(raw.substr(0, eq + 1)) + "xxxxxxxx");
  return 0;
}
