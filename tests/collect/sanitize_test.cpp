/*
 * Checks that password values in INI text are masked and the rest of the text is left readable.
 * The text is handled line by line: a header sets the section for the lines after it, and the
 * section and the key together decide whether a value is masked. One test runs whole texts through
 * sanitizeRNCPINI, the other calls the helpers for single lines.
 */
#include "collect/sanitize.hpp"

#include <gtest/gtest.h>

#include "common/text.hpp"

namespace quorvel {
namespace {

constexpr std::string_view kMask = "=xxxxxxxx";

// Each line is written with a line feed, the empty one after a final line feed too, so "a=1\n"
// becomes "a=1\n\n" and empty text becomes "\n".
TEST(SanitizeRNCPINI, MasksOnlyWhatItShould) {
  struct Case {
    const char* name;
    std::string in, want;
  } cases[] = {
      {"empty text", "", "\n"},
      {"no final line feed", "a=1", "a=1\n"},
      {"final line feed gives an empty last line", "a=1\n", "a=1\n\n"},
      {"password key in any case and spacing", "  PassWord\t = s3cret = x\n",
       "  PassWord\t =xxxxxxxx\n\n"},
      {"value is replaced with the blanks after =", "password=  a b ", "password=xxxxxxxx\n"},
      {"packet authentication with one blank", "Packet Authentication=abc",
       "Packet Authentication=xxxxxxxx\n"},
      {"two blanks or an underscore are other keys",
       "packet  authentication=abc\npacket_authentication=abc",
       "packet  authentication=abc\npacket_authentication=abc\n"},
      {"keys that merely contain the word", "password1=a\nadmin password=b\npasswords=c",
       "password1=a\nadmin password=b\npasswords=c\n"},
      {"every key in a password section until the next header",
       "[Passwords]\nuser=a\n  = b\n=c\nuser: d\n[Other]\nuser=e",
       "[Passwords]\nuser=xxxxxxxx\n  =xxxxxxxx\n=c\nuser: d\n[Other]\nuser=e\n"},
      {"section name is trimmed and lower-cased", "[ \xC2\xA0PASSWORD store ]\nk=v",
       "[ \xC2\xA0PASSWORD store ]\nk=xxxxxxxx\n"},
      {"header with trailing text keeps the previous section",
       "[Passwords]\na=1\n[Other] ; note\nb=2",
       "[Passwords]\na=xxxxxxxx\n[Other] ; note\nb=xxxxxxxx\n"},
      {"blank brackets are no header", "[password]\n[ ]\n[]\nb=2",
       "[password]\n[ ]\n[]\nb=xxxxxxxx\n"},
      {"header of another section ends the password section", "[password]\n[x]\nb=2",
       "[password]\n[x]\nb=2\n"},
      {"comments are never masked", "# password=a\n  ; password = b\n[Passwords]\n#k=v",
       "# password=a\n  ; password = b\n[Passwords]\n#k=v\n"},
      {"line without = stays", "password\n[Passwords]\nuser secret",
       "password\n[Passwords]\nuser secret\n"},
      {"CR LF becomes LF, CRs at the end go, a CR inside stays",
       "a=1\r\nb=2\r\r\nc\rd\r\npassword=x\r", "a=1\nb=2\nc\rd\npassword=xxxxxxxx\n"},
      {"blank lines keep their white space", " \t\npassword=1\n", " \t\npassword=xxxxxxxx\n\n"},
      {"header with CR LF is recognised", "[Passwords]\r\nk=v\r\n", "[Passwords]\nk=xxxxxxxx\n\n"},
      {"invalid UTF-8 passes through", "k=\xFF\npassword=\xFE", "k=\xFF\npassword=xxxxxxxx\n"},
  };
  for (const auto& c : cases) {
    // No input holds the mask itself, so every mask in the output is one masked line.
    size_t wantMasked = 0;
    for (size_t at = c.want.find(kMask); at != std::string::npos; at = c.want.find(kMask, at + 1)) {
      ++wantMasked;
    }
    // No case expects 99, so a call that left the count untouched would fail even where nothing is
    // masked.
    size_t masked = 99;
    EXPECT_EQ(sanitizeRNCPINI(c.in, &masked), c.want) << c.name << ": " << quoted(c.in);
    EXPECT_EQ(masked, wantMasked) << c.name;
  }
}

TEST(SanitizeRNCPINI, LineHelpers) {
  EXPECT_EQ(parseINISectionHeader("[ a b ]"), "a b");
  EXPECT_EQ(parseINISectionHeader("[x] #"), std::nullopt);
  // The first = ends the key and the key keeps its blanks. With nothing before the = there is no
  // key, which is why "=c" stays unmasked in a password section.
  EXPECT_EQ(parseINIKeyName(" key =v=w"), " key ");
  EXPECT_EQ(parseINIKeyName("=v"), std::nullopt);
  EXPECT_EQ(parseINIKeyName("key"), std::nullopt);
  // The key "x" is harmless, so the section alone decides: trimmed and in any case, it has to
  // begin with "password", which "my passwords" does not.
  EXPECT_TRUE(shouldMaskRNCPValue(" Password-Store ", "x"));
  EXPECT_FALSE(shouldMaskRNCPValue("my passwords", "x"));
  EXPECT_EQ(maskINIValue("no equals"), "no equals");
}

}  // namespace
}  // namespace quorvel
