#include "settings/ini.hpp"

#include <limits>
#include <utility>
#include <vector>

#include "common/text.hpp"

namespace quorvel {
namespace {

// References are replaced at most this many times in one value.
constexpr int kMaxReferencePasses = 99;

struct Line {
  std::string_view text;  // without the line feed
  bool hadBreak = false;
};

class LineReader {
 public:
  explicit LineReader(std::string_view text) : text_(text) {}

  bool next(Line& line) {
    if (pos_ >= text_.size()) return false;
    ++number_;
    size_t end = text_.find('\n', pos_);
    line.hadBreak = end != std::string_view::npos;
    if (!line.hadBreak) end = text_.size();
    line.text = text_.substr(pos_, end - pos_);
    pos_ = line.hadBreak ? end + 1 : end;
    return true;
  }

  // The number of the line that next() gave last, counted from 1.
  size_t number() const { return number_; }

 private:
  std::string_view text_;
  size_t pos_ = 0;
  size_t number_ = 0;
};

std::string_view skipByteOrderMark(std::string_view text) {
  if (text.starts_with("\xEF\xBB\xBF")) return text.substr(3);
  if (text.starts_with("\xFE\xFF") || text.starts_with("\xFF\xFE")) return text.substr(2);
  return text;
}

std::string_view trimLeft(std::string_view text) {
  while (!text.empty()) {
    char32_t c;
    size_t n = decodeUTF8(text, c);
    if (n == 0 || !isUnicodeSpace(c)) break;
    text.remove_prefix(n);
  }
  return text;
}

// The key whose value must never reach an error message, and what stands for it.
constexpr std::string_view kSecretKey = "shared_secret";
constexpr std::string_view kRedacted = "<redacted>";

// The length of the secret key's name at the start of `text`, or 0 when `text`
// does not start with it: compared without regard to letter case (one code point
// against one letter), with "-" read as "_", as a mistyped key would be written.
size_t leadingSecretKey(std::string_view text) {
  size_t length = 0;
  for (const char& letter : kSecretKey) {
    if (length >= text.size()) return 0;
    char32_t c;
    const size_t n = decodeUTF8(text.substr(length), c);
    if (n == 0) return 0;
    const std::string_view got = c == '-' ? std::string_view("_") : text.substr(length, n);
    if (!equalsIgnoringCase(got, std::string_view(&letter, 1))) return 0;
    length += n;
  }
  return length;
}

bool isKeyQuote(char c) {
  return c == '"' || c == '\'' || c == '`';
}

// The length of what may stand before a key's first letter on a line that names
// it, quoted or mistyped: quotes, byte-order marks (UTF-8, or the two bytes of
// UTF-16's) and white space, in any order.
size_t keyLead(std::string_view line) {
  size_t at = 0;
  while (at < line.size()) {
    const std::string_view rest = line.substr(at);
    if (isKeyQuote(rest[0])) {
      ++at;
    } else if (rest.starts_with("\xEF\xBB\xBF")) {
      at += 3;
    } else if (rest.starts_with("\xFE\xFF") || rest.starts_with("\xFF\xFE")) {
      at += 2;
    } else if (const size_t spaces = rest.size() - trimLeft(rest).size(); spaces > 0) {
      at += spaces;
    } else {
      break;
    }
  }
  return at;
}

// The part of a trimmed line that may be shown when the line's first word is the
// secret key (however quoted, in any case, "-" for "_", behind a byte-order mark),
// or nullopt when it is not: up to the key and the quotes that close it.
std::optional<std::string_view> secretKeyLinePrefix(std::string_view line) {
  const size_t keyAt = keyLead(line);
  const size_t keyLength = leadingSecretKey(line.substr(keyAt));
  if (keyLength == 0) return std::nullopt;
  size_t end = keyAt + keyLength;
  while (end < line.size() && isKeyQuote(line[end])) ++end;
  return line.substr(0, end);
}

// How a line is shown in an error message: trimmed, and, on a line of the secret
// key, with everything after the key replaced by "<redacted>". The message still
// names the line; the secret stays out of the log.
std::string shown(std::string_view line) {
  const std::string_view text = trimSpace(line);
  if (auto prefix = secretKeyLinePrefix(text)) {
    return std::string(*prefix) + " " + std::string(kRedacted);
  }
  return clipped(text);
}

// How a line in which no key-value delimiter was found is shown. Right after a
// line of the secret key (`previousKeyLine`, the last key line read) it may be
// that secret wrapped onto a line of its own, and is not shown at all.
std::string shownWithoutDelimiter(std::string_view line, std::string_view previousKeyLine) {
  if (secretKeyLinePrefix(trimSpace(previousKeyLine))) return std::string(kRedacted);
  return shown(line);
}

struct KeyName {
  std::string name;
  size_t valueStart;  // index just past the delimiter
};

Result<KeyName> readKeyName(std::string_view line, std::string_view previousKeyLine) {
  std::string_view quote;
  if (line.starts_with("\"\"\"")) {
    quote = "\"\"\"";
  } else if (line[0] == '"') {
    quote = "\"";
  } else if (line[0] == '`') {
    quote = "`";
  }
  size_t nameEnd = 0;
  size_t delimFrom = 0;
  if (!quote.empty()) {
    nameEnd = line.find(quote, quote.size());
    if (nameEnd == std::string_view::npos) {
      return fail("missing closing key quote: " + shownWithoutDelimiter(line, previousKeyLine));
    }
    delimFrom = nameEnd + quote.size();
  }
  const size_t delim = line.find_first_of("=:", delimFrom);
  if (delim == std::string_view::npos) {
    return fail("key-value delimiter not found: " + shownWithoutDelimiter(line, previousKeyLine));
  }
  if (quote.empty()) {
    if (delim == 0) return fail("empty key name: " + shown(line));
    return KeyName{std::string(trimSpace(line.substr(0, delim))), delim + 1};
  }
  return KeyName{std::string(line.substr(quote.size(), nameEnd - quote.size())), delim + 1};
}

// A value opened by `quote` (""" or `): up to the last closing quote of the first
// line that has one, line breaks included, taken exactly.
Result<std::string> readQuotedValue(std::string_view rest, std::string_view quote,
                                    std::string_view openingLine, LineReader& lines) {
  size_t close = rest.rfind(quote);
  if (close != std::string_view::npos) return std::string(rest.substr(0, close));
  std::string value(rest);
  std::string_view lastLine = openingLine;
  bool continued = false;
  Line next;
  while (lines.next(next)) {
    value += '\n';
    lastLine = next.text;
    continued = true;
    close = next.text.rfind(quote);
    if (close != std::string_view::npos) {
      value.append(next.text.substr(0, close));
      return value;
    }
    value.append(next.text);
  }
  // The lines after the opening one are all value: of the secret key, none is shown.
  const bool secret = secretKeyLinePrefix(trimSpace(openingLine)).has_value();
  const std::string last = secret && continued ? std::string(kRedacted) : shown(lastLine);
  return fail("missing closing key quote from " + quoted(shown(openingLine)) + " to " +
              quoted(last));
}

// `value` ends in a backslash: joins the following lines, each trimmed, until the
// joined text no longer ends in a backslash or an empty line comes.
std::string readContinuedValue(std::string value, LineReader& lines) {
  value.pop_back();
  Line next;
  while (lines.next(next)) {
    std::string_view part = trimSpace(next.text);
    if (part.empty()) break;
    value.append(part);
    if (value.back() != '\\') break;
    value.pop_back();
  }
  return value;
}

std::string stripComment(std::string_view value) {
  const size_t cut = value.find_first_of("#;");
  if (cut != std::string_view::npos) value = trimSpace(value.substr(0, cut));
  if (value.size() >= 2 && (value[0] == '"' || value[0] == '\'') && value.back() == value[0] &&
      value.find(value[0], 1) == value.size() - 1) {
    value = value.substr(1, value.size() - 2);
  }
  return std::string(value);
}

Result<std::string> readValue(std::string_view line, const Line& raw, size_t valueStart,
                              LineReader& lines) {
  const std::string_view value = trimLeft(line.substr(valueStart));
  for (std::string_view quote : {std::string_view("\"\"\""), std::string_view("`")}) {
    if (value.starts_with(quote) && (value.size() > quote.size() || raw.hadBreak)) {
      return readQuotedValue(value.substr(quote.size()), quote, line, lines);
    }
  }
  std::string_view trimmed = trimSpace(value);
  if (trimmed.ends_with('\\')) return readContinuedValue(std::string(trimmed), lines);
  return stripComment(trimmed);
}

// The first %(name)s in `text`: its position and length.
std::optional<std::pair<size_t, size_t>> findReference(std::string_view text) {
  size_t from = 0;
  for (;;) {
    const size_t start = text.find('%', from);
    if (start == std::string_view::npos) return std::nullopt;
    if (start + 1 >= text.size() || text[start + 1] != '(') {
      from = start + 1;
      continue;
    }
    const size_t close = text.find(')', start + 2);
    if (close == std::string_view::npos) return std::nullopt;
    if (close > start + 2 && close + 1 < text.size() && text[close + 1] == 's') {
      return std::pair{start, close + 2 - start};
    }
    // Any "%(" before `close` would end at the same ")" and fail the same way.
    from = close + 1;
  }
}

// Where the reference `ref` ("%(name)s", first seen at `first`) occurs in `text`.
// An occurrence ends at the first ")" after its "%(", so each ")" is compared
// against at most one candidate and the scan stays linear.
std::vector<size_t> occurrences(std::string_view text, size_t first, std::string_view ref) {
  std::vector<size_t> found{first};
  const size_t nameSize = ref.size() - 4;
  size_t close = std::string_view::npos;
  size_t at = first + ref.size();
  while ((at = text.find('%', at)) != std::string_view::npos) {
    if (at + 1 >= text.size() || text[at + 1] != '(') {
      ++at;
      continue;
    }
    if (close == std::string_view::npos || close < at + 2) close = text.find(')', at + 2);
    if (close == std::string_view::npos) break;
    if (close - (at + 2) == nameSize && text.substr(at, ref.size()) == ref) {
      found.push_back(at);
      at += ref.size();
    } else {
      ++at;
    }
  }
  return found;
}

// `text` with `ref` at each of `positions` replaced by `with`; nullopt when the
// result would be longer than `limit` and longer than `text`.
std::optional<std::string> replaceAt(const std::string& text, const std::vector<size_t>& positions,
                                     size_t refSize, std::string_view with, size_t limit) {
  const size_t count = positions.size();
  const size_t kept = text.size() - count * refSize;
  if (!with.empty() && count > (std::numeric_limits<size_t>::max() - kept) / with.size()) {
    return std::nullopt;
  }
  const size_t size = kept + count * with.size();
  if (size > limit && size > text.size()) return std::nullopt;
  std::string out;
  out.reserve(size);
  size_t done = 0;
  for (size_t at : positions) {
    out.append(text, done, at - done);
    out.append(with);
    done = at + refSize;
  }
  out.append(text, done, std::string::npos);
  return out;
}

}  // namespace

IniFile::Section& IniFile::section(std::string_view name, size_t line) {
  auto it = sections_.find(name);
  if (it == sections_.end()) it = sections_.emplace(std::string(name), Section{{}, line}).first;
  return it->second;
}

const std::string* IniFile::find(std::string_view section, std::string_view key) const {
  auto s = sections_.find(section);
  if (s == sections_.end()) return nullptr;
  auto k = s->second.keys.find(key);
  return k == s->second.keys.end() ? nullptr : &k->second.value;
}

std::string_view IniFile::writtenValue(std::string_view section, std::string_view key) const {
  const std::string* v = find(section, key);
  return v == nullptr ? std::string_view() : std::string_view(*v);
}

std::vector<IniFile::Place> IniFile::places() const {
  std::vector<Place> out;
  for (const auto& [name, s] : sections_) {
    if (name == kDefaultSection) continue;
    out.push_back({name, {}, s.line});
    for (const auto& [key, entry] : s.keys) out.push_back({name, key, entry.line});
  }
  return out;
}

size_t IniFile::lineOf(std::string_view section, std::string_view key) const {
  auto s = sections_.find(section);
  if (s == sections_.end()) return 0;
  auto k = s->second.keys.find(key);
  return k == s->second.keys.end() ? 0 : k->second.line;
}

std::set<std::string, std::less<>> IniFile::referencedNames(std::string_view section) const {
  std::set<std::string, std::less<>> names;
  for (std::string_view from : {section, kDefaultSection}) {
    auto s = sections_.find(from);
    if (s == sections_.end()) continue;
    for (const auto& [key, entry] : s->second.keys) {
      const std::string_view text = entry.value;
      // Each ")" closes at most one name: the one after the last "%(" before it.
      size_t close = std::string_view::npos;
      for (size_t at = text.find("%("); at != std::string_view::npos;
           at = text.find("%(", at + 1)) {
        if (close == std::string_view::npos || close < at + 2) close = text.find(')', at + 2);
        if (close == std::string_view::npos) break;
        const std::string_view name = text.substr(at + 2, close - at - 2);
        if (!name.empty() && close + 1 < text.size() && text[close + 1] == 's' &&
            name.find("%(") == std::string_view::npos) {
          names.emplace(name);
        }
      }
    }
  }
  return names;
}

Result<IniFile> IniFile::parse(std::string_view text) {
  IniFile ini;
  Keys* current = &ini.section(kDefaultSection, 0).keys;
  LineReader lines(skipByteOrderMark(text));
  Line raw;
  // The last key line read in the current section (blank lines and comments do not
  // count); only looked at when a line fails.
  std::string_view previousKeyLine;
  while (lines.next(raw)) {
    const std::string_view line = trimLeft(raw.text);
    if (line.empty() || line[0] == '#' || line[0] == ';') continue;
    if (line[0] == '[') {
      const size_t close = line.rfind(']');
      if (close == std::string_view::npos) {
        return fail("unclosed section: " + shownWithoutDelimiter(line, previousKeyLine));
      }
      const std::string_view name = line.substr(1, close - 1);
      if (name.empty()) return fail("empty section name");
      current = &ini.section(name, lines.number()).keys;
      previousKeyLine = {};
      continue;
    }
    Result<KeyName> key = readKeyName(line, previousKeyLine);
    if (!key) return fail(key.error());
    const size_t keyLine = lines.number();
    Result<std::string> value = readValue(line, raw, key->valueStart, lines);
    if (!value) return fail(value.error());
    current->insert_or_assign(std::move(key->name), Entry{std::move(*value), keyLine});
    previousKeyLine = line;
  }
  return ini;
}

Result<std::string> IniFile::value(std::string_view section, std::string_view key) const {
  const std::string* raw = find(section, key);
  if (raw == nullptr) return std::string();
  std::string text = *raw;
  if (text.find('%') == std::string::npos) return text;
  for (int pass = 0; pass < kMaxReferencePasses; ++pass) {
    auto ref = findReference(text);
    if (!ref) break;
    const std::string whole = text.substr(ref->first, ref->second);
    const std::string_view name = std::string_view(whole).substr(2, whole.size() - 4);
    const std::string* target = name != key ? find(section, name) : nullptr;
    if (target == nullptr) target = find(kDefaultSection, name);
    if (target == nullptr) break;
    auto replaced = replaceAt(text, occurrences(text, ref->first, whole), whole.size(), *target,
                              kMaxExpandedValue);
    if (!replaced) {
      return fail("value of [" + std::string(section) + "] " + std::string(key) + " grows beyond " +
                  std::to_string(kMaxExpandedValue) + " bytes while expanding references");
    }
    text = std::move(*replaced);
  }
  return text;
}

std::optional<bool> parseBoolWord(std::string_view text) {
  static constexpr std::string_view kTrue[] = {"1",   "t",   "T",   "y",  "true", "TRUE", "True",
                                               "YES", "yes", "Yes", "ON", "on",   "On"};
  static constexpr std::string_view kFalse[] = {"0",  "f",  "F",  "n",   "false", "FALSE", "False",
                                                "NO", "no", "No", "OFF", "off",   "Off"};
  for (std::string_view word : kTrue) {
    if (text == word) return true;
  }
  for (std::string_view word : kFalse) {
    if (text == word) return false;
  }
  return std::nullopt;
}

std::optional<int64_t> parseInteger(std::string_view text) {
  bool negative = false;
  if (!text.empty() && (text[0] == '+' || text[0] == '-')) {
    negative = text[0] == '-';
    text.remove_prefix(1);
  }
  unsigned base = 10;
  bool prefixed = false;
  if (text.size() >= 2 && text[0] == '0') {
    switch (text[1] | 0x20) {
      case 'x':
        base = 16, prefixed = true;
        break;
      case 'b':
        base = 2, prefixed = true;
        break;
      case 'o':
        base = 8, prefixed = true;
        break;
      default:
        base = 8;
        break;  // the leading 0 is itself a digit
    }
    if (prefixed) text.remove_prefix(2);
  }
  // What came just before: the start, a prefix, a digit or an underscore.
  enum { kStart, kPrefix, kDigit, kUnderscore } last = prefixed ? kPrefix : kStart;
  uint64_t n = 0;
  for (char c : text) {
    if (c == '_') {
      if (last != kDigit && last != kPrefix) return std::nullopt;
      last = kUnderscore;
      continue;
    }
    unsigned digit;
    if (c >= '0' && c <= '9') {
      digit = static_cast<unsigned>(c - '0');
    } else if ((c | 0x20) >= 'a' && (c | 0x20) <= 'f') {
      digit = static_cast<unsigned>((c | 0x20) - 'a' + 10);
    } else {
      return std::nullopt;
    }
    if (digit >= base) return std::nullopt;
    if (n > (std::numeric_limits<uint64_t>::max() - digit) / base) return std::nullopt;
    n = n * base + digit;
    last = kDigit;
  }
  if (last != kDigit) return std::nullopt;
  constexpr uint64_t kMaxMagnitude = uint64_t{1} << 63;
  if (negative) {
    if (n > kMaxMagnitude) return std::nullopt;
    return n == kMaxMagnitude ? std::numeric_limits<int64_t>::min() : -static_cast<int64_t>(n);
  }
  if (n >= kMaxMagnitude) return std::nullopt;
  return static_cast<int64_t>(n);
}

}  // namespace quorvel
