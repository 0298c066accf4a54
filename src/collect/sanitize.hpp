// Masking of the bridge's RNCP INI text before it leaves the host: passwords and
// packet-authentication values become "xxxxxxxx". Every line is kept, in order.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace quorvel {

// Returns the sanitised text: CR LF becomes LF, CRs at a line's end are dropped,
// masked lines are rewritten by maskINIValue, every other line is kept as it is,
// and the lines are joined with LF followed by one final LF (so "" gives "\n").
// With `maskedLines`, also stores how many lines were masked.
std::string sanitizeRNCPINI(std::string_view raw, size_t* maskedLines = nullptr);

// The section name (trimmed, letter case kept) when `trimmedLine` is "[name]"
// with a name that is not blank; nullopt otherwise. A header followed by a
// comment is not a header.
std::optional<std::string_view> parseINISectionHeader(std::string_view trimmedLine);

// Everything before the first "=", untrimmed, when that "=" is not the first
// character; nullopt when there is no "=" or the line starts with it.
std::optional<std::string_view> parseINIKeyName(std::string_view line);

// True inside a section whose trimmed, lower-cased name begins with "password",
// and for the keys "password" and "packet authentication" (trimmed, any case).
bool shouldMaskRNCPValue(std::string_view section, std::string_view key);

// Keeps the line up to and including its first "=" and appends "xxxxxxxx"; a line
// without "=" comes back unchanged.
std::string maskINIValue(std::string_view line);

}  // namespace quorvel
