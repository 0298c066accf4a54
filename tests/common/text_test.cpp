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

TEST(HexLower, TwoCharactersPerByteHighNibbleFirst) {
  EXPECT_EQ(hexLower(std::string_view("\x00\x0f\xa5\xff", 4)), "000fa5ff");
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

TEST(Quoted, EscapesLikeAGoQuotedString) {
  EXPECT_EQ(quoted("a\"b\\c\n\t"), "\"a\\\"b\\\\c\\n\\t\"");
  EXPECT_EQ(quoted("x\x01\xFF"), "\"x\\x01\\xff\"");
  EXPECT_EQ(quoted("\xC3\xA9"), "\"\xC3\xA9\"");
}

}  // namespace
}  // namespace quorvel
