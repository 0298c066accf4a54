// Text helpers shared by every subsystem. All of them accept arbitrary bytes:
// invalid UTF-8 never makes them fail or read out of bounds.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace quorvel {

// True for the code points that count as white space: U+0009..U+000D, U+0020,
// U+0085, U+00A0, U+1680, U+2000..U+200A, U+2028, U+2029, U+202F, U+205F, U+3000.
bool isUnicodeSpace(char32_t c);

// Removes leading and trailing Unicode white space. Invalid UTF-8 is never space.
std::string_view trimSpace(std::string_view text);

// Lower-cases every character with Unicode simple case mapping; bytes that are
// not valid UTF-8 are copied unchanged.
std::string toLower(std::string_view text);

// Lower-cases the ASCII letters A to Z and copies every other byte as it is. For
// what the protocols define in ASCII (URL schemes, host names, header names and
// values, libcurl's messages); names and words that people write use toLower.
std::string toLowerASCII(std::string_view text);

// `text` with its first character lower-cased when that is an ASCII capital not
// followed by another one, as messages are quoted inside an error: "No such file"
// becomes "no such file", "SSL certificate problem" stays.
std::string lowerInitial(std::string_view text);

// Whether `a` and `b` are equal without regard to letter case: code point by code
// point, after each is replaced by the simple lower-case mapping of its simple
// upper-case mapping (Unicode's one-to-one mappings). Every name that is matched
// "without regard to letter case" uses this one rule. Consequences worth knowing:
//   - the case variants that Unicode folds together match: long s U+017F and "s",
//     Kelvin sign U+212A and "k", angstrom sign U+212B and U+00E5, final sigma and
//     sigma, micro sign and mu, the title-case digraphs and their pairs;
//   - dotless i U+0131 (upper case I) and dotted I U+0130 (lower case i) match "i";
//   - no character matches two: U+00DF and U+1E9E match each other, not "ss";
//   - bytes that are not valid UTF-8 match only the same bytes.
bool equalsIgnoringCase(std::string_view a, std::string_view b);

// Lower-case hex, two characters per byte, high nibble first: the one hex encoding
// of digests, tokens and escaped bytes.
std::string hexLower(std::span<const uint8_t> bytes);
std::string hexLower(std::string_view bytes);
// The same, appended to `out`.
void appendHexLower(std::string& out, std::string_view bytes);
// The same, written to out[0, 2 * bytes.size()) without allocating. Inline: the
// de-duplication writes a digest's key this way for every line of a report.
inline void writeHexLower(std::span<const uint8_t> bytes, char* out) {
  static constexpr char kDigits[] = "0123456789abcdef";
  for (size_t i = 0; i < bytes.size(); ++i) {
    out[2 * i] = kDigits[bytes[i] >> 4];
    out[2 * i + 1] = kDigits[bytes[i] & 0x0F];
  }
}

// Returns `text` with every byte that does not begin a valid UTF-8 sequence
// replaced by U+FFFD (one replacement per invalid byte).
std::string toValidUTF8(std::string_view text);
bool isValidUTF8(std::string_view text);

// Decodes one UTF-8 sequence at the start of `text`. On success returns its
// length and stores the code point; on an invalid or truncated sequence returns
// 0. `text` must not be empty.
size_t decodeUTF8(std::string_view text, char32_t& out);

// Appends the UTF-8 encoding of `c`.
void appendUTF8(std::string& out, char32_t c);

// The length of the longest start of `text` of at most `maxBytes` bytes that ends on
// a character boundary: before a byte that is not a continuation byte, or where the
// bound says when more than three continuation bytes (invalid text) stand there.
// Never 0 for a `maxBytes` of 4 or more.
size_t boundaryAtMost(std::string_view text, size_t maxBytes);

// `text` with its control characters written out, so that it stays one line
// wherever it is shown: line feed, carriage return and tab as \n, \r and \t, the
// other C0 controls and DEL as \xNN (lower-case hex). Every other byte, backslash
// and invalid UTF-8 included, is copied as it is, so text without control
// characters comes back unchanged.
std::string escapeControls(std::string_view text);

// The most of one outside text (an answer, an issued value, a file's content, a
// name) that a log line, an error or a line of -check quotes.
inline constexpr size_t kMaxQuotedBytes = 4096;

// `outside` as a message quotes it: whole when it holds at most kMaxQuotedBytes
// bytes, otherwise its first kMaxQuotedBytes bytes (fewer when that would split a
// UTF-8 character) followed by "... [N bytes cut]", N the bytes left out. With
// `wentOn` (the text is the start of a longer one, cut where it was read) the
// marker is always there: "... [N bytes and the rest cut]", or "... [the rest cut]"
// when all of `outside` is kept.
std::string clipped(std::string_view outside, bool wentOn = false);

// Cuts `text` in place to at most `maxBytes` bytes, the marker included: when it
// is longer, its start (cut before a UTF-8 continuation byte) followed by
// "... [N bytes cut]". For whole lines, whose quoted parts were clipped already;
// `maxBytes` must leave room for the marker (at least 64 bytes).
void cutToLength(std::string& text, size_t maxBytes);

// Double-quoted text with escapes: \" \\ \a \b \f \n \r \t \v, other control
// characters and invalid bytes as \xNN, unprintable code points as \uNNNN.
std::string quoted(std::string_view text);

}  // namespace quorvel
