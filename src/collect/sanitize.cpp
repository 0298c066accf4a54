/*
 * Rewrites INI text line by line in a single pass. sanitizeRNCPINI remembers the current section
 * from the last header it met and asks shouldMaskRNCPValue, with that section and the line's key,
 * whether maskINIValue must replace the value. Lines that are not masked are copied without their
 * trailing CRs.
 */
#include "collect/sanitize.hpp"

#include "common/text.hpp"

namespace quorvel {
namespace {

// One fixed length, so that the mask does not show how long the value was.
constexpr std::string_view kMask = "xxxxxxxx";

}  // namespace

std::optional<std::string_view> parseINISectionHeader(std::string_view trimmedLine) {
  if (trimmedLine.size() < 3 || trimmedLine.front() != '[' || trimmedLine.back() != ']') {
    return std::nullopt;
  }
  std::string_view name = trimSpace(trimmedLine.substr(1, trimmedLine.size() - 2));
  if (name.empty()) return std::nullopt;
  return name;
}

std::optional<std::string_view> parseINIKeyName(std::string_view line) {
  size_t eq = line.find('=');
  if (eq == std::string_view::npos || eq == 0) return std::nullopt;
  return line.substr(0, eq);
}

// The section is judged first: inside a matching section every key is masked, whatever its name.
bool shouldMaskRNCPValue(std::string_view section, std::string_view key) {
  if (toLower(trimSpace(section)).starts_with("password")) return true;
  const std::string k = toLower(trimSpace(key));
  return k == "password" || k == "packet authentication";
}

std::string maskINIValue(std::string_view line) {
  // The first "=" ends the key, so a value that holds "=" itself is replaced whole: "password=a=b"
  // becomes "password=xxxxxxxx".
  size_t eq = line.find('=');
  if (eq == std::string_view::npos) return std::string(line);
  std::string out(line.substr(0, eq + 1));
  out += kMask;
  return out;
}

std::string sanitizeRNCPINI(std::string_view raw, size_t* maskedLines) {
  size_t masked = 0;
  std::string out;
  out.reserve(raw.size() + 1);
  std::string section;
  size_t start = 0;
  for (;;) {
    // Splitting at LF and then dropping the CRs at each piece's end also turns
    // every CR LF pair into LF.
    size_t lf = raw.find('\n', start);
    std::string_view line =
        raw.substr(start, lf == std::string_view::npos ? std::string_view::npos : lf - start);
    while (!line.empty() && line.back() == '\r') line.remove_suffix(1);

    std::string_view trimmed = trimSpace(line);
    if (auto header = parseINISectionHeader(trimmed)) {
      section.assign(*header);
      out += line;
    } else if (trimmed.empty() || trimmed.front() == '#' || trimmed.front() == ';') {
      out += line;
    } else if (auto key = parseINIKeyName(line); key && shouldMaskRNCPValue(section, *key)) {
      // The untrimmed line is passed on, so indentation and the spacing before "=" survive.
      out += maskINIValue(line);
      ++masked;
    } else {
      out += line;
    }
    out += '\n';

    // The piece after the last LF is a line as well, even when empty, so "a\n" comes out as
    // "a\n\n".
    if (lf == std::string_view::npos) break;
    start = lf + 1;
  }
  if (maskedLines != nullptr) *maskedLines = masked;
  return out;
}

}  // namespace quorvel
