// The INI reader behind loadConfig: sections of keys, multi-line and quoted values,
// comments, and %(name)s references resolved when a value is read.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.hpp"

namespace quorvel {

class IniFile {
 public:
  // The section that holds the key lines before the first header and those
  // under [DEFAULT]; it serves only references.
  static constexpr std::string_view kDefaultSection = "DEFAULT";

  // A value whose references would make it longer than this fails to read.
  static constexpr size_t kMaxExpandedValue = 1 << 20;

  // Parses INI text. The errors name the offending line (without its line break
  // and surrounding white space), e.g. "unclosed section: [cbridge". A line whose
  // first word is the key shared_secret (in any letter case, with "-" for "_",
  // behind any quotes and byte-order marks) is shown up to the key, followed by
  // " <redacted>"; the lines of such a key's unclosed multi-line value, and a line
  // without a key-value delimiter that follows such a line (blank lines and
  // comments between aside), are shown as "<redacted>".
  static Result<IniFile> parse(std::string_view text);

  // The value of `key` in `section` with its references replaced; empty text when
  // the key is absent. A reference to a key that the file does not define stays as
  // written. Fails when the replacement would grow the value beyond
  // kMaxExpandedValue bytes.
  Result<std::string> value(std::string_view section, std::string_view key) const;
  // The same as written, references not replaced.
  std::string_view writtenValue(std::string_view section, std::string_view key) const;

  // Where the file says things, in lines counted from 1: the first header of each
  // section, and the line of each key's occurrence that counts (its last).
  struct Place {
    std::string_view section;
    std::string_view key;  // empty for a section's header
    size_t line = 0;
  };
  // Every section but the default one, and every key in them, in name order.
  std::vector<Place> places() const;
  // The line of `key` in `section`, or 0 when the file does not set it.
  size_t lineOf(std::string_view section, std::string_view key) const;
  // The names that the values of `section` and of the default section reference
  // (%(name)s): keys of `section` by these names may serve them. A name that holds
  // "%(" itself is left out. Linear in the size of the values.
  std::set<std::string, std::less<>> referencedNames(std::string_view section) const;

 private:
  struct Entry {
    std::string value;  // as written, references not yet replaced
    size_t line = 0;
  };
  using Keys = std::map<std::string, Entry, std::less<>>;
  struct Section {
    Keys keys;
    size_t line = 0;  // of its first header; 0 for the default section
  };

  Section& section(std::string_view name, size_t line);
  const std::string* find(std::string_view section, std::string_view key) const;

  std::map<std::string, Section, std::less<>> sections_;
};

// The boolean words: "1", "t", "T", "y", "true", "TRUE", "True", "YES", "yes", "Yes",
// "ON", "on", "On" and their false counterparts, exactly; anything else is nullopt.
std::optional<bool> parseBoolWord(std::string_view text);

// A signed 64-bit integer with optional sign, base prefix 0x/0b/0o (either case) or
// a bare leading 0 for octal, and single underscores between digits or after a
// prefix. Anything else, or a number out of range, is nullopt.
std::optional<int64_t> parseInteger(std::string_view text);

}  // namespace quorvel
