#include "common/text.hpp"

#include <gtest/gtest.h>

namespace quorvel {
namespace {

TEST(TrimSpace, RemovesUnicodeWhiteSpaceAtBothEnds) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"", ""},
      {" \t\r\n\v\f", ""},
      {"  abc  ", "abc"},
      {"\xC2\x85x\xC2\xA0", "x"},                      // U+0085, U+00A0
      {"\xE1\x9A\x80x\xE2\x80\x8A", "x"},              // U+1680, U+200A
      {"\xE2\x80\xA8\xE2\x80\xA9x\xE2\x80\xAF", "x"},  // U+2028, U+2029, U+202F
      {"\xE2\x81\x9Fx\xE3\x80\x80", "x"},              // U+205F, U+3000
      {"\xE2\x80\x8Bx", "\xE2\x80\x8Bx"},              // U+200B is not space
      {"a b", "a b"},
      {"\xFF abc \xFE", "\xFF abc \xFE"},  // invalid bytes are not space
      {" \xE2\x80", "\xE2\x80"},           // truncated sequence kept
      {"\xA0x", "\xA0x"},                  // lone continuation byte
  };
  for (const auto& c : cases) {
    EXPECT_EQ(trimSpace(c.in), c.want) << quoted(c.in);
  }
}

TEST(ToLower, MapsUnicodeAndKeepsInvalidBytes) {
  EXPECT_EQ(toLower("NetWatchFile"), "netwatchfile");
  EXPECT_EQ(toLower("\xC3\x84PFEL"), "\xC3\xA4pfel");  // Ä -> ä
  EXPECT_EQ(toLower("A\xFFZ"), "a\xFFz");
}

TEST(ToLowerASCII, FoldsOnlyTheASCIICapitals) {
  EXPECT_EQ(toLowerASCII("HTTPS://Proxy.EXAMPLE:8080/@[Z]"), "https://proxy.example:8080/@[z]");
  // Letters that toLower maps (Ä, the Kelvin sign, dotted I) and invalid bytes stay.
  const std::string others = "\xC3\x84 \xE2\x84\xAA \xC4\xB0 \xFF";
  EXPECT_EQ(toLowerASCII(others), others);
  EXPECT_NE(toLower(others), others);
}

TEST(LowerInitial, LowersOneCapitalThatStartsAWord) {
  struct Case {
    const char* text;
    const char* want;
  } cases[] = {
      {"No such file or directory", "no such file or directory"},
      {"Couldn't connect", "couldn't connect"},
      {"SSL certificate problem", "SSL certificate problem"},
      {"URL rejected", "URL rejected"},
      {"already lower", "already lower"},
      {"\xC3\x84rger", "\xC3\x84rger"},
      {"X", "x"},
      {"", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(lowerInitial(c.text), c.want) << quoted(c.text);
}

TEST(EqualsIgnoringCase, OneRuleForAsciiAndTheSurprisingLetters) {
  struct Case {
    const char* a;
    const char* b;
    bool equal;
  } cases[] = {
      {"", "", true},
      {"device_id", "DEVICE_ID", true},
      {"Force_Inventory_Upload", "force_inventory_upload", true},
      {"device_id", "device_ic", false},
      {"device_id", "device_id_", false},
      {"device_id", "device-id", false},
      {"dev\u0131ce_id", "device_id", true},  // dotless i: upper case I
      {"DEV\u0130CE_ID", "device_id", true},  // dotted I: lower case i
      {"\u0131", "\u0130", true},             // both reach i
      {"\u017Ftatus", "STATUS", true},        // long s: upper case S
      {"\u212Aey", "key", true},              // Kelvin sign: lower case k
      {"\u212A", "K", true},                  // ... and so the capital too
      {"\u212B", "\u00E5", true},             // angstrom sign and a with ring
      {"\u03C2", "\u03A3", true},             // final sigma and capital sigma
      {"\u03C2", "\u03C3", true},             // final sigma and sigma
      {"\u00B5", "\u039C", true},             // micro sign and capital mu
      {"\u01C5", "\u01C4", true},             // title-case digraph and its upper case
      {"\u01C5", "\u01C6", true},             // ... and its lower case
      {"\u1E9E", "\u00DF", true},             // capital sharp s and sharp s
      {"\u00DF", "ss", false},                // never one letter for two
      {"\u1E9E", "SS", false},
      {"\u00C4PFEL", "\u00E4pfel", true},
      {"\u00E9", "e", false},    // accents matter
      {"a\xFF", "A\xFF", true},  // invalid bytes match themselves
      {"a\xFF", "a\xFE", false},
      {"\xE9", "\u00E9", false},  // a Latin-1 byte is not the letter
      {"\xC4", "\xC4", true},     // truncated sequence
      {"\xC4\xB1", "i", true},    // the same dotless i, as bytes
  };
  for (const Case& c : cases) {
    EXPECT_EQ(equalsIgnoringCase(c.a, c.b), c.equal) << quoted(c.a) << " vs " << quoted(c.b);
    EXPECT_EQ(equalsIgnoringCase(c.b, c.a), c.equal) << quoted(c.b) << " vs " << quoted(c.a);
  }
}

TEST(HexLower, TwoCharactersPerByteHighNibbleFirst) {
  const std::string_view bytes("\x00\x0f\xa5\xff", 4);
  EXPECT_EQ(hexLower(bytes), "000fa5ff");

  std::string appended = "\\x";
  appendHexLower(appended, bytes);
  EXPECT_EQ(appended, "\\x000fa5ff");

  const uint8_t raw[] = {0xde, 0xad, 0x01};
  char written[8] = "-------";
  writeHexLower(raw, written);
  EXPECT_EQ(std::string_view(written, 7), "dead01-");
}

TEST(ToValidUTF8, OneReplacementPerInvalidByte) {
  EXPECT_EQ(toValidUTF8("ok \xC3\xA9"), "ok \xC3\xA9");
  EXPECT_EQ(toValidUTF8("a\xFF"
                        "b"),
            "a\xEF\xBF\xBD"
            "b");
  // A truncated three-byte sequence is two invalid bytes.
  EXPECT_EQ(toValidUTF8("\xE2\x82"
                        "A"),
            "\xEF\xBF\xBD\xEF\xBF\xBD"
            "A");
  // Surrogates and overlong forms are invalid.
  EXPECT_EQ(toValidUTF8("\xED\xA0\x80"), "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD");
  EXPECT_EQ(toValidUTF8("\xC0\xAF"), "\xEF\xBF\xBD\xEF\xBF\xBD");
}

TEST(EscapeControls, OneLineWhateverTheTextHolds) {
  const std::pair<std::string, std::string> cases[] = {
      {"oops\n2026/01/01 00:00:00 lastheard sent rows=999",
       "oops\\n2026/01/01 00:00:00 lastheard sent rows=999"},
      {"a\r\nb\tc", "a\\r\\nb\\tc"},
      {std::string("\0\x01\x0b\x0c\x1b[2J\x1f\x7f", 10), "\\x00\\x01\\x0b\\x0c\\x1b[2J\\x1f\\x7f"},
      // Without control characters nothing changes: backslashes, quotes, UTF-8 (line
      // separators included) and invalid bytes stay byte for byte.
      {"C:\\path \"q\" \\n \xC3\xA9 \xE2\x80\xA8 \xC2\x85 \xFF \x80",
       "C:\\path \"q\" \\n \xC3\xA9 \xE2\x80\xA8 \xC2\x85 \xFF \x80"},
      {"", ""},
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(escapeControls(text), want) << quoted(text);
}

TEST(Clipped, CutsOutsideTextWithAVisibleMarker) {
  const std::string max(kMaxQuotedBytes, 'a');
  const std::string e = "\xC3\xA9";  // two bytes
  struct Case {
    std::string name, text;
    bool wentOn;
    std::string want;
  } cases[] = {
      {"short", "answer", false, "answer"},
      {"at the bound", max, false, max},
      {"one byte over", max + "b", false, max + "... [1 bytes cut]"},
      {"64 KiB", max + std::string(61440, 'z'), false, max + "... [61440 bytes cut]"},
      // The character across the bound goes whole.
      {"no split character", std::string(kMaxQuotedBytes - 1, 'a') + e + "z", false,
       std::string(kMaxQuotedBytes - 1, 'a') + "... [3 bytes cut]"},
      {"read up to a limit", "cut short", true, "cut short... [the rest cut]"},
      {"read up to a limit, over the bound", max + "bc", true,
       max + "... [2 bytes and the rest cut]"},
  };
  for (const Case& c : cases) EXPECT_EQ(clipped(c.text, c.wentOn), c.want) << c.name;
}

TEST(CutToLength, AWholeLineEndsInItsMarkerWithinTheLength) {
  std::string fits(100, 'x');
  cutToLength(fits, 100);
  EXPECT_EQ(fits, std::string(100, 'x'));

  std::string line = std::string(70000, 'x');
  cutToLength(line, 8000);
  EXPECT_EQ(line.size(), 8000u);
  const std::string marker = "... [62021 bytes cut]";  // 7979 bytes kept
  EXPECT_EQ(line.substr(line.size() - marker.size()), marker);
  EXPECT_EQ(line.find_first_not_of('x'), 8000u - marker.size());

  // Cut before a character whose bytes would be split.
  std::string utf8;
  while (utf8.size() < 9000) utf8 += "\xE2\x82\xAC";  // three bytes each
  cutToLength(utf8, 8000);
  EXPECT_LE(utf8.size(), 8000u);
  EXPECT_TRUE(isValidUTF8(utf8));
}

TEST(Quoted, EscapesLikeAGoQuotedString) {
  EXPECT_EQ(quoted("a\"b\\c\n\t"), "\"a\\\"b\\\\c\\n\\t\"");
  EXPECT_EQ(quoted("x\x01\x7f\xFF"), "\"x\\x01\\x7f\\xff\"");
  EXPECT_EQ(quoted("\xC3\xA9"), "\"\xC3\xA9\"");
}

}  // namespace
}  // namespace quorvel
