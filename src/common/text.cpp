/*
 * Decodes, compares, cleans, escapes and shortens text that may hold invalid UTF-8. Much of it
 * rests on decodeUTF8, which needs at least one byte of input and returns 0 for a bad sequence;
 * the caller then takes a single byte, which it keeps, replaces or escapes, and goes on after it.
 * Shortening goes through boundaryAtMost, which avoids splitting a character, and cutMarker, which
 * says how much is gone. The one piece of lasting state is the locale used for letters outside
 * ASCII.
 */
#include "common/text.hpp"

#include <locale.h>
#include <wctype.h>

#include <algorithm>
#include <cstdio>

namespace quorvel {
namespace {
std::span<const uint8_t> asBytes(std::string_view text) {
  return {reinterpret_cast<const uint8_t*>(text.data()), text.size()};
}

locale_t utf8Locale() {
  // Made at the first call and kept for the rest of the process. If newlocale fails the handle is
  // zero, and the callers then leave letters outside ASCII as they are.
  static locale_t loc = [] {
    locale_t l = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(0));
    return l;
  }();
  return loc;
}

char32_t lowerCodePoint(char32_t c) {
  if (c < 0x80) return (c >= 'A' && c <= 'Z') ? c + 32 : c;
  locale_t loc = utf8Locale();
  if (loc == static_cast<locale_t>(0)) return c;
  return static_cast<char32_t>(towlower_l(static_cast<wint_t>(c), loc));
}

// The code point that stands for `c`'s letter case class.
char32_t foldCodePoint(char32_t c) {
  if (c < 0x80) return (c >= 'A' && c <= 'Z') ? c + 32 : c;
  locale_t loc = utf8Locale();
  if (loc == static_cast<locale_t>(0)) return c;
  // Going up and then down joins letters that share a capital: the Greek final sigma U+03C2 and
  // the plain one U+03C3 both go to U+03A3 and come back as U+03C3. Lowering alone would keep them
  // apart.
  const auto upper = towupper_l(static_cast<wint_t>(c), loc);
  return static_cast<char32_t>(towlower_l(upper, loc));
}

// Code point or invalid byte at the start of `text`, folded, and its length. An
// invalid byte is given a value above every code point so it matches only itself.
char32_t nextFolded(std::string_view text, size_t& length) {
  const auto b = static_cast<uint8_t>(text[0]);
  if (b < 0x80) {
    length = 1;
    return foldCodePoint(b);
  }
  char32_t c;
  length = decodeUTF8(text, c);
  if (length == 0) {
    length = 1;
    // Code points end at 0x10FFFF, so the byte 0xFF, as 0x1100FF, cannot equal one.
    return 0x110000 + b;
  }
  return foldCodePoint(c);
}

}  // namespace

bool equalsIgnoringCase(std::string_view a, std::string_view b) {
  while (!a.empty() && !b.empty()) {
    size_t lengthA = 0;
    size_t lengthB = 0;
    // The two lengths are tracked apart because equal letters can differ in size: the Kelvin sign
    // U+212A takes three bytes and folds to the one-byte "k".
    if (nextFolded(a, lengthA) != nextFolded(b, lengthB)) return false;
    a.remove_prefix(lengthA);
    b.remove_prefix(lengthB);
  }
  return a.empty() && b.empty();
}

bool isUnicodeSpace(char32_t c) {
  switch (c) {
    case 0x09:
    case 0x0A:
    case 0x0B:
    case 0x0C:
    case 0x0D:
    case 0x20:
    case 0x85:
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000:
      return true;
    default:
      return c >= 0x2000 && c <= 0x200A;
  }
}

size_t decodeUTF8(std::string_view s, char32_t& out) {
  const auto b0 = static_cast<uint8_t>(s[0]);
  if (b0 < 0x80) {
    out = b0;
    return 1;
  }
  size_t len;
  char32_t cp;
  char32_t min;
  // 0xC0 and 0xC1 could start nothing but overlong forms, and bytes above 0xF4 would lead past
  // U+10FFFF, so they are refused along with stray continuation bytes.
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    len = 2, cp = b0 & 0x1F, min = 0x80;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    len = 3, cp = b0 & 0x0F, min = 0x800;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    len = 4, cp = b0 & 0x07, min = 0x10000;
  } else {
    return 0;
  }
  if (s.size() < len) return 0;
  for (size_t i = 1; i < len; ++i) {
    const auto b = static_cast<uint8_t>(s[i]);
    if ((b & 0xC0) != 0x80) return 0;
    // Each byte adds six bits: E2 82 AC goes from 0x2 to 0x82 to 0x20AC.
    cp = (cp << 6) | (b & 0x3F);
  }
  // `min` refuses a value written in more bytes than it needs: E0 80 AF gives 0x2F, below 0x800.
  // `out` is left unset on every failure.
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
  out = cp;
  return len;
}

void appendUTF8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

std::string_view trimSpace(std::string_view text) {
  // Leading: decode forwards.
  size_t start = 0;
  while (start < text.size()) {
    char32_t c;
    size_t n = decodeUTF8(text.substr(start), c);
    if (n == 0 || !isUnicodeSpace(c)) break;
    start += n;
  }
  text.remove_prefix(start);
  // Trailing: every space code point is 1 to 3 bytes; try the candidate
  // lengths that end exactly at the end of the text.
  while (!text.empty()) {
    size_t matched = 0;
    // A length counts just when the decoder uses up the whole tail. For a text ending in E3 80 80
    // (U+3000), the last one and two bytes are continuation bytes and fail; three bytes match.
    for (size_t len = 1; len <= 3 && len <= text.size(); ++len) {
      char32_t c;
      std::string_view tail = text.substr(text.size() - len);
      if (decodeUTF8(tail, c) == len && isUnicodeSpace(c)) {
        matched = len;
        break;
      }
    }
    if (matched == 0) break;
    text.remove_suffix(matched);
  }
  return text;
}

std::string toLower(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  size_t i = 0;
  while (i < text.size()) {
    const auto b = static_cast<uint8_t>(text[i]);
    if (b < 0x80) {
      out += static_cast<char>((b >= 'A' && b <= 'Z') ? b + 32 : b);
      ++i;
      continue;
    }
    char32_t c;
    size_t n = decodeUTF8(text.substr(i), c);
    if (n == 0) {
      out += text[i];
      ++i;
      continue;
    }
    // The lower-case form may take a different number of bytes, so the result need not be as long
    // as the input.
    appendUTF8(out, lowerCodePoint(c));
    i += n;
  }
  return out;
}

std::string toLowerASCII(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + ('a' - 'A'));
  }
  return out;
}

std::string lowerInitial(std::string_view text) {
  std::string out(text);
  const auto isCapital = [](char c) { return c >= 'A' && c <= 'Z'; };
  // "Cannot open" becomes "cannot open", but "HTTP error" stays, since a second capital suggests
  // an abbreviation.
  if (!out.empty() && isCapital(out[0]) && !(out.size() > 1 && isCapital(out[1]))) {
    out[0] = static_cast<char>(out[0] + ('a' - 'A'));
  }
  return out;
}

std::string hexLower(std::span<const uint8_t> bytes) {
  std::string out(bytes.size() * 2, '\0');
  writeHexLower(bytes, out.data());
  return out;
}

std::string hexLower(std::string_view bytes) {
  return hexLower(asBytes(bytes));
}

void appendHexLower(std::string& out, std::string_view bytes) {
  const size_t at = out.size();
  out.resize(at + bytes.size() * 2);
  writeHexLower(asBytes(bytes), out.data() + at);
}

bool isValidUTF8(std::string_view text) {
  size_t i = 0;
  while (i < text.size()) {
    if (static_cast<uint8_t>(text[i]) < 0x80) {
      ++i;
      continue;
    }
    char32_t c;
    size_t n = decodeUTF8(text.substr(i), c);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

std::string toValidUTF8(std::string_view text) {
  if (isValidUTF8(text)) return std::string(text);
  std::string out;
  out.reserve(text.size() + 16);
  size_t i = 0;
  while (i < text.size()) {
    char32_t c;
    size_t n = decodeUTF8(text.substr(i), c);
    if (n == 0) {
      out += "\xEF\xBF\xBD";
      ++i;
    } else {
      out.append(text.substr(i, n));
      i += n;
    }
  }
  return out;
}

std::string escapeControls(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    // Works on bytes, not characters: everything from 0x80 up passes through, valid UTF-8 or not.
    // Backslashes are not doubled, so the result cannot be turned back into the input without
    // doubt.
    if (byte >= 0x20 && byte != 0x7F) {
      out += c;
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c == '\t') {
      out += "\\t";
    } else {
      out += "\\x";
      appendHexLower(out, std::string_view(&c, 1));
    }
  }
  return out;
}

size_t boundaryAtMost(std::string_view text, size_t maxBytes) {
  size_t cut = std::min(maxBytes, text.size());
  if (cut == text.size()) return cut;
  // A UTF-8 character has at most three continuation bytes; invalid text may have
  // more, and is then cut where the bound says.
  for (size_t back = 0; back < 4 && cut > back; ++back) {
    // text[cut - back] is the first byte that would be left out, so a cut there is clean when it
    // starts a character. For 61 E2 82 AC and a bound of 3, AC and 82 are passed over and E2 gives
    // 1.
    if ((static_cast<unsigned char>(text[cut - back]) & 0xC0) != 0x80) return cut - back;
  }
  return cut;
}

namespace {

std::string cutMarker(size_t bytesCut, bool wentOn = false) {
  if (!wentOn) return "... [" + std::to_string(bytesCut) + " bytes cut]";
  if (bytesCut == 0) return "... [the rest cut]";
  return "... [" + std::to_string(bytesCut) + " bytes and the rest cut]";
}

}  // namespace

std::string clipped(std::string_view outside, bool wentOn) {
  // With `wentOn` even a short text gets a marker, as its source held more than was passed in. The
  // marker comes on top of kMaxQuotedBytes.
  if (outside.size() <= kMaxQuotedBytes && !wentOn) return std::string(outside);
  const size_t kept = boundaryAtMost(outside, kMaxQuotedBytes);
  std::string out(outside.substr(0, kept));
  out += cutMarker(outside.size() - kept, wentOn);
  return out;
}

void cutToLength(std::string& text, size_t maxBytes) {
  if (text.size() <= maxBytes) return;
  // Room for the marker of the longest count a string can have.
  const size_t room = maxBytes - std::min(maxBytes, cutMarker(text.size()).size());
  const size_t kept = boundaryAtMost(text, room);
  const size_t cut = text.size() - kept;
  text.resize(kept);
  text += cutMarker(cut);
}

std::string quoted(std::string_view text) {
  std::string out = "\"";
  size_t i = 0;
  while (i < text.size()) {
    char32_t c;
    size_t n = decodeUTF8(text.substr(i), c);
    if (n == 0) {
      // The bad byte stays readable as hex, where toValidUTF8 would replace it and lose its value.
      out += "\\x";
      appendHexLower(out, text.substr(i, 1));
      ++i;
      continue;
    }
    const std::string_view sequence = text.substr(i, n);
    // Moved on before the switch, because its cases continue the outer loop directly.
    i += n;
    switch (c) {
      case '"':
        out += "\\\"";
        continue;
      case '\\':
        out += "\\\\";
        continue;
      case '\a':
        out += "\\a";
        continue;
      case '\b':
        out += "\\b";
        continue;
      case '\f':
        out += "\\f";
        continue;
      case '\n':
        out += "\\n";
        continue;
      case '\r':
        out += "\\r";
        continue;
      case '\t':
        out += "\\t";
        continue;
      case '\v':
        out += "\\v";
        continue;
      default:
        break;
    }
    if (c < 0x20 || c == 0x7F) {
      out += "\\x";
      appendHexLower(out, sequence);
    } else if ((c >= 0x80 && c < 0xA0) || c == 0xAD || (c >= 0x2028 && c <= 0x202E) ||
               c == 0xFEFF || (c >= 0xD800 && c <= 0xDFFF)) {
      char buf[12];
      snprintf(buf, sizeof buf, "\\u%04x", static_cast<unsigned>(c));
      out += buf;
    } else {
      appendUTF8(out, c);
    }
  }
  out += '"';
  return out;
}

}  // namespace quorvel
