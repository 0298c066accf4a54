/*
 * Checks how INI text is parsed, how values are read with their %(name)s references expanded, and
 * how words turn into booleans and integers. Table rows carry a text and the expected result; a
 * parameterised test parses the text, then compares either one value or the whole error message.
 * Syntax errors come from IniFile::parse, whereas references are expanded when value() is called,
 * so a file can parse and still fail on reading one key. Helper functions build files whose
 * references form a long chain or double at each level, which reaches the limits on passes and on
 * size.
 */
#include "settings/ini.hpp"

#include <gtest/gtest.h>

#include <string>

namespace quorvel {
namespace {

// One file text and one key to read from it; want is the value once quotes, comments and
// references have been dealt with.
struct ValueCase {
  // Becomes part of the test name, so GoogleTest needs it unique within its instantiation and made
  // of letters, digits and underscores.
  const char* name;
  std::string text;
  // "DEFAULT" stands for keys above the first header as well as for those under a [DEFAULT]
  // header.
  const char* section;
  const char* key;
  std::string want;
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of
// ValueCase. Without it a failing case would be shown as the raw bytes of the struct.
void PrintTo(const ValueCase& c, std::ostream* os) {
  *os << c.name;
}

class IniValueTest : public ::testing::TestWithParam<ValueCase> {};

// Both results are asserted before they are dereferenced, so a failed parse or read ends the case
// with its own message.
TEST_P(IniValueTest, ReadsValue) {
  const ValueCase& c = GetParam();
  Result<IniFile> ini = IniFile::parse(c.text);
  ASSERT_TRUE(ini) << ini.error().message();
  // An absent key reads as empty text and not as an error, so a row that wants "" cannot tell a
  // missing key from an empty one.
  Result<std::string> got = ini->value(c.section, c.key);
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(*got, c.want);
}

// Gives names such as Syntax/IniValueTest.ReadsValue/CrLfLineEnds in place of a bare index.
std::string caseName(const ::testing::TestParamInfo<ValueCase>& info) {
  return info.param.name;
}

// In a plain value the comment is cut first and the enclosing quotes are removed afterwards, so
// "abc#def" in double quotes becomes "abc with its opening quote left. Backtick and triple-quoted
// values keep their content exactly, comment marks and line ends included, and run to the last
// closing mark on the line that closes them. A trailing backslash joins the next line without its
// leading blanks, and a comment mark there is ordinary text: "a \", "   b\" and " c # d" give "a
// bc # d". A repeated header continues its section, and the last occurrence of a key wins.
INSTANTIATE_TEST_SUITE_P(
    Syntax, IniValueTest,
    ::testing::Values(
        ValueCase{"Utf8ByteOrderMark", "\xEF\xBB\xBF[s]\nk = v\n", "s", "k", "v"},
        ValueCase{"Utf16BigEndianMark", "\xFE\xFF[s]\nk = v\n", "s", "k", "v"},
        ValueCase{"Utf16LittleEndianMark", "\xFF\xFEk = v\n", "DEFAULT", "k", "v"},
        ValueCase{"CrLfLineEnds", "[s]\r\nk = v\r\nj = w\r\n", "s", "k", "v"},
        ValueCase{"LeadingUnicodeSpace", "\xC2\xA0 \t[s]\n\xE3\x80\x80 k = v\n", "s", "k", "v"},
        ValueCase{"BlankAndCommentLines", "\n   \n[s]\n# k = no\n  ; k = no\nk = v\n\n", "s", "k",
                  "v"},
        ValueCase{"HeaderTakenExactly", "[ s ]\nk = v\n", " s ", "k", "v"},
        ValueCase{"HeaderEndsAtLastBracket", "[a]b] trailing\nk = v\n", "a]b", "k", "v"},
        ValueCase{"HeaderTextAfterBracketIgnored", "[s] ; comment\nk = v\n", "s", "k", "v"},
        ValueCase{"LinesBeforeHeaderAreDefault", "k = v\n[s]\n", "DEFAULT", "k", "v"},
        ValueCase{"DefaultHeader", "[s]\n[DEFAULT]\nk = v\n", "DEFAULT", "k", "v"},
        ValueCase{"SectionNamesCaseSensitive", "[S]\nk = upper\n[s]\nk = lower\n", "S", "k",
                  "upper"},
        ValueCase{"RepeatedHeaderContinues", "[s]\nk = v\n[t]\nj = w\n[s]\nj = x\n", "s", "k", "v"},
        ValueCase{"LastOccurrenceWins", "[s]\nk = 1\nk = 2\n[t]\n[s]\nk = 3\n", "s", "k", "3"},
        ValueCase{"KeyNameTrimmed", "[s]\n  k \t=  v  \n", "s", "k", "v"},
        ValueCase{"ColonDelimiter", "[s]\nk: v\n", "s", "k", "v"},
        ValueCase{"FirstDelimiterCounts", "[s]\nk:a=b\n", "s", "k", "a=b"},
        ValueCase{"DoubleQuotedKey", "[s]\n\"a=b:c\" = v\n", "s", "a=b:c", "v"},
        ValueCase{"BacktickKey", "[s]\n`a:b` junk = v\n", "s", "a:b", "v"},
        ValueCase{"TripleQuotedKey", "[s]\n\"\"\"a\"b\"\"\": v\n", "s", "a\"b", "v"},
        ValueCase{"EmptyValue", "[s]\nk =\n", "s", "k", ""},
        ValueCase{"AbsentKeyIsEmpty", "[s]\nk = v\n", "s", "other", ""},
        ValueCase{"InlineHashComment", "[s]\nk = abc # note\n", "s", "k", "abc"},
        ValueCase{"InlineSemicolonComment", "[s]\nk = abc;def\n", "s", "k", "abc"},
        ValueCase{"SingleQuotesRemoved", "[s]\nk = 'abc'\n", "s", "k", "abc"},
        ValueCase{"DoubleQuotesRemoved", "[s]\nk = \" abc \"\n", "s", "k", " abc "},
        ValueCase{"CommentCutBeforeQuotes", "[s]\nk = \"abc#def\"\n", "s", "k", "\"abc"},
        ValueCase{"InnerQuoteKeepsQuotes", "[s]\nk = 'a'b'\n", "s", "k", "'a'b'"},
        ValueCase{"OtherQuoteInsideRemoved", "[s]\nk = \"it's\"\n", "s", "k", "it's"},
        ValueCase{"LoneQuoteStays", "[s]\nk = '\n", "s", "k", "'"},
        ValueCase{"ThreeQuotesNotAtEnds", "[s]\nk = a\"\"\"b\n", "s", "k", "a\"\"\"b"},
        ValueCase{"TripleQuotedExact", "[s]\nk = \"\"\" a # b ; c \"\"\"  \n", "s", "k",
                  " a # b ; c "},
        ValueCase{"TripleQuotedToLastClosing", "[s]\nk = \"\"\"a\"\"\"b\"\"\" x\n", "s", "k",
                  "a\"\"\"b"},
        ValueCase{"TripleQuotedMultiLine",
                  "[s]\nk = \"\"\"one\n  two # x\n\"\"\"three\"\"\" tail\nj = 1\n", "s", "k",
                  "one\n  two # x\n\"\"\"three"},
        ValueCase{"TripleQuotedOpenLineBreak", "[s]\nk = \"\"\"\nline\n\"\"\"\n", "s", "k",
                  "\nline\n"},
        ValueCase{"TripleQuotesAloneAtEnd", "[s]\nk = \"\"\"", "s", "k", "\"\"\""},
        ValueCase{"LinesAfterMultiLineValue", "[s]\nk = `a\nb`\nj = after\n", "s", "j", "after"},
        ValueCase{"BacktickExact", "[s]\nk = `abc#def`\n", "s", "k", "abc#def"},
        ValueCase{"BacktickBlanks", "[s]\nk = `   `\n", "s", "k", "   "},
        ValueCase{"BacktickMultiLine", "[s]\nk = `a\r\nb;c`\n", "s", "k", "a\r\nb;c"},
        ValueCase{"BacktickAloneAtEnd", "[s]\nk = `", "s", "k", "`"},
        ValueCase{"Continuation", "[s]\nk = a \\\n   b\\\n c # d\nj = 1\n", "s", "k", "a bc # d"},
        ValueCase{"ContinuationEndsAtEmptyLine", "[s]\nk = a\\\n\nk2 = b\n", "s", "k", "a"},
        ValueCase{"ContinuationTakesCommentLine", "[s]\nk = a\\\n# b\n", "s", "k", "a# b"},
        ValueCase{"ContinuationAtEndOfFile", "[s]\nk = 'a'\\", "s", "k", "'a'"},
        ValueCase{"ContinuationLineNotAKey", "[s]\nk = a\\\nj = b\n", "s", "j", ""}),
    caseName);

// A name is looked up in the section of the key being read, then in DEFAULT; a key that refers to
// itself goes straight to DEFAULT. One pass replaces all occurrences of the first reference, and
// expansion stops at the first undefined one. With a = 1, "%(a)s %(zz)s %(a)s" therefore gives "1
// %(zz)s 1", while "%(zz)s %(a)s" stays as written. Inserted text is scanned again and still
// resolved from the section of the key being read, not from the section it came from.
INSTANTIATE_TEST_SUITE_P(
    References, IniValueTest,
    ::testing::Values(
        ValueCase{"FromDefaultSection", "host = 192.0.2.1\n[q]\nu = https://%(host)s/hooks\n", "q",
                  "u", "https://192.0.2.1/hooks"},
        ValueCase{"SameSectionFirst", "[DEFAULT]\nh = d\n[s]\nh = s\nk = %(h)s\n", "s", "k", "s"},
        ValueCase{"SelfGoesToDefault", "[DEFAULT]\nk = base\n[s]\nk = %(k)s/x\n", "s", "k",
                  "base/x"},
        ValueCase{"SelfWithoutDefaultStays", "[s]\nk = %(k)s/x\n", "s", "k", "%(k)s/x"},
        ValueCase{"AllOccurrences", "[s]\na = 1\nk = %(a)s-%(a)s-%(a)s\n", "s", "k", "1-1-1"},
        ValueCase{"OnlyThatReferenceReplaced", "[s]\na = 1\nab = 2\nk = %(a)s%(ab)s%(a)s%(%(a)s\n",
                  "s", "k", "121%(1"},
        ValueCase{"Nested", "[s]\na = <%(b)s>\nb = %(c)s\nc = 2\nk = %(a)s%(c)s\n", "s", "k",
                  "<2>2"},
        ValueCase{"InsertedResolvedInKeySection", "[DEFAULT]\nd = %(a)s\n[s]\na = s\nk = %(d)s\n",
                  "s", "k", "s"},
        ValueCase{"StopsAtFirstUndefined", "[s]\na = 1\nk = %(a)s %(zz)s %(a)s\n", "s", "k",
                  "1 %(zz)s 1"},
        ValueCase{"LaterReferencesStayAfterUndefined", "[s]\na = 1\nk = %(zz)s %(a)s\n", "s", "k",
                  "%(zz)s %(a)s"},
        ValueCase{"OtherSectionsNotSearched", "[t]\na = 1\n[s]\nk = %(a)s\n", "s", "k", "%(a)s"},
        ValueCase{"NotReferences", "[s]\na = 1\nk = %a %(a) %()s %(a)x 100%\n", "s", "k",
                  "%a %(a) %()s %(a)x 100%"},
        ValueCase{"NameUpToFirstParen", "[s]\n% (a = 1\nk = %(a)x %(% (a)s\n", "s", "k", "%(a)x 1"},
        ValueCase{"ValueOfReferencedKeyAsWritten", "[s]\na = `x#y`\nk = %(a)s\n", "s", "k", "x#y"}),
    caseName);

// Needs at least one link. With 3 links the file holds k = %(a1)s, a1 = %(a2)s, a2 = %(a3)s and a3
// = end, so reading k takes exactly as many passes as there are links.
std::string referenceChain(int links) {
  // k -> a1 -> a2 -> ... -> a<links> = end
  std::string text = "[s]\nk = %(a1)s\n";
  // Appended piece by piece: `"..." + std::to_string(...)` trips a false -Wrestrict
  // of g++ 12 at -O3.
  for (int i = 1; i < links; ++i) {
    text.append("a").append(std::to_string(i)).append(" = %(a");
    text.append(std::to_string(i + 1)).append(")s\n");
  }
  text.append("a").append(std::to_string(links)).append(" = end\n");
  return text;
}

// Pass n turns k into the text of a<n>. A chain of 99 links reaches "end" on the last pass
// allowed.
TEST(IniReferences, AtMostNinetyNinePasses) {
  Result<IniFile> ini = IniFile::parse(referenceChain(99));
  ASSERT_TRUE(ini);
  EXPECT_EQ(ini->value("s", "k").value(), "end");

  // One link more leaves the reference to a100 after 99 passes. Running out of passes is not an
  // error: the value comes back with that reference unexpanded.
  ini = IniFile::parse(referenceChain(100));
  ASSERT_TRUE(ini);
  EXPECT_EQ(ini->value("s", "k").value(), "%(a100)s");
}

// The k in [s] takes the k of DEFAULT, whose text is the same reference, so each replacement
// leaves the value unchanged. The read must still end and return the reference as it stands.
TEST(IniReferences, SelfFeedingValueTerminates) {
  Result<IniFile> ini = IniFile::parse("[DEFAULT]\nk = %(k)s\n[s]\nk = %(k)s\n");
  ASSERT_TRUE(ini);
  EXPECT_EQ(ini->value("s", "k").value(), "%(k)s");
}

// Each level doubles the text: level n expands to 2^n copies of the seed.
std::string doublingFile(const std::string& seed, int levels, const std::string& target) {
  std::string text = "[s]\nv0 = " + seed + "\n";
  // With 2 levels this writes v1 = %(v0)s%(v0)s and v2 = %(v1)s%(v1)s, so the file grows by one
  // short line per level while its expansion doubles.
  for (int i = 1; i <= levels; ++i) {
    std::string prev = "%(v";
    prev.append(std::to_string(i - 1)).append(")s");
    text.append("v").append(std::to_string(i)).append(" = ").append(prev).append(prev).append("\n");
  }
  text.append(target).append(" = %(v").append(std::to_string(levels)).append(")s\n");
  return text;
}

TEST(IniReferences, ExpansionBoundedToOneMebibyte) {
  // 2^17 copies of eight bytes are exactly 1048576 bytes: allowed.
  Result<IniFile> ini = IniFile::parse(doublingFile("abcdefgh", 17, "k"));
  ASSERT_TRUE(ini);
  Result<std::string> fits = ini->value("s", "k");
  ASSERT_TRUE(fits) << fits.error().message();
  EXPECT_EQ(fits->size(), IniFile::kMaxExpandedValue);

  // One byte more in the seed makes 9 * 131072 = 1179648 bytes, which is over the limit.
  ini = IniFile::parse(doublingFile("abcdefghi", 17, "k"));
  ASSERT_TRUE(ini);
  // The file itself is short and parses; the error appears only when the value is read, and it
  // names the section and the key.
  Result<std::string> grows = ini->value("s", "k");
  ASSERT_FALSE(grows);
  EXPECT_EQ(grows.error().message(),
            "value of [s] k grows beyond 1048576 bytes while expanding references");

  // Sixty levels would be far beyond memory: the bound stops it early.
  ini = IniFile::parse(doublingFile("x", 60, "k"));
  ASSERT_TRUE(ini);
  EXPECT_FALSE(ini->value("s", "k"));
  // Only the value read is expanded.
  EXPECT_EQ(ini->value("s", "v0").value(), "x");
}

// The limit applies to growth, not to size. The value starts 15 bytes above it, and replacing the
// five bytes of %(e)s with nothing leaves it 10 bytes above, yet it is returned whole because the
// replacement made it shorter.
TEST(IniReferences, LargeValueThatShrinksIsFine) {
  const std::string big(IniFile::kMaxExpandedValue + 10, 'x');
  Result<IniFile> ini = IniFile::parse("[s]\nk = " + big + "%(e)s\ne = `` \n");
  ASSERT_TRUE(ini);
  EXPECT_EQ(ini->value("s", "k").value(), big);
}

// A file text that must not parse; want is the complete message, so any change of wording in the
// parser shows up here.
struct ErrorCase {
  const char* name;
  std::string text;
  std::string want;
};

void PrintTo(const ErrorCase& c, std::ostream* os) {
  *os << c.name;
}

class IniErrorTest : public ::testing::TestWithParam<ErrorCase> {};

// The failed parse is asserted first, because error() is meaningful only on a result that holds no
// file.
TEST_P(IniErrorTest, Fails) {
  Result<IniFile> ini = IniFile::parse(GetParam().text);
  ASSERT_FALSE(ini);
  EXPECT_EQ(ini.error().message(), GetParam().want);
}

// Messages quote the offending line without its outer blanks and line end. An unclosed multi-line
// value names its first and last line, with quotes and tabs escaped, and names the same line twice
// when nothing follows. Where the key is shared_secret, also in other case, in quotes or with a
// hyphen, the key stays and the rest is redacted. A later line without a delimiter is hidden
// whole, since it may be the rest of that value; blank and comment lines between do not change
// this, but another key does.
INSTANTIATE_TEST_SUITE_P(
    Errors, IniErrorTest,
    ::testing::Values(
        ErrorCase{"UnclosedSection", "[quorvel]\nk = v\n  [cbridge  \r\n",
                  "unclosed section: [cbridge"},
        ErrorCase{"EmptySectionName", "[]\n", "empty section name"},
        ErrorCase{"NoDelimiter", "[cbridge]\n  poll_seconds 5\r\n",
                  "key-value delimiter not found: poll_seconds 5"},
        ErrorCase{"NoDelimiterAfterQuotedKey", "[s]\n\"a=b\" c\n",
                  "key-value delimiter not found: \"a=b\" c"},
        ErrorCase{"EmptyKeyName", "[s]\n = v\n", "empty key name: = v"},
        ErrorCase{"EmptyKeyNameColon", ": v\n", "empty key name: : v"},
        ErrorCase{"UnclosedDoubleQuoteKey", "\"key = v\n", "missing closing key quote: \"key = v"},
        ErrorCase{"UnclosedBacktickKey", "`key = v\n", "missing closing key quote: `key = v"},
        ErrorCase{"UnclosedTripleQuoteKey", "\"\"\"key\" = v\n",
                  "missing closing key quote: \"\"\"key\" = v"},
        ErrorCase{"UnclosedTripleQuotedValue", "[s]\n k = \"\"\"abc\nmore\t\"\"\n",
                  "missing closing key quote from \"k = \\\"\\\"\\\"abc\" to \"more\\t\\\"\\\"\""},
        ErrorCase{"UnclosedBacktickValueOnLastLine", "[s]\nk = `abc",
                  "missing closing key quote from \"k = `abc\" to \"k = `abc\""},
        ErrorCase{"UnclosedBacktickValueAtLineEnd", "k = `\n",
                  "missing closing key quote from \"k = `\" to \"k = `\""},
        ErrorCase{"ErrorAfterMultiLineValue", "[s]\nk = `a\nb`\nbad line\n",
                  "key-value delimiter not found: bad line"},
        // A line of the secret key keeps the key, so that it can be found, but never
        // what follows it.
        ErrorCase{"SecretLineWithoutDelimiter", "[quorvel]\nshared_secret topsecret\n",
                  "key-value delimiter not found: shared_secret <redacted>"},
        ErrorCase{"SecretLineInAnyCaseAndSpace", "[quorvel]\n  SHARED_Secret\ttop secret \r\n",
                  "key-value delimiter not found: SHARED_Secret <redacted>"},
        ErrorCase{"SecretLineUnicodeCase", "\xC5\xBFhared_secret topsecret\n",
                  "key-value delimiter not found: \xC5\xBFhared_secret <redacted>"},
        ErrorCase{"SecretLineQuotedKeyWithoutDelimiter", "\"shared_secret\" topsecret\n",
                  "key-value delimiter not found: \"shared_secret\" <redacted>"},
        ErrorCase{"SecretLineUnclosedKeyQuote", "\"shared_secret = topsecret\n",
                  "missing closing key quote: \"shared_secret <redacted>"},
        ErrorCase{"SecretLineUnclosedTripleKeyQuote", "\"\"\"Shared_Secret = topsecret\n",
                  "missing closing key quote: \"\"\"Shared_Secret <redacted>"},
        ErrorCase{"SecretLineUnclosedBacktickKey", "` shared_secret: topsecret\n",
                  "missing closing key quote: ` shared_secret <redacted>"},
        ErrorCase{"SecretValueUnclosedOverLines",
                  "[quorvel]\nshared_secret = \"\"\"top\nsecret\nmore secret\n",
                  "missing closing key quote from \"shared_secret <redacted>\" to \"<redacted>\""},
        ErrorCase{"SecretValueUnclosedOnLastLine", "[quorvel]\nshared_secret = `topsecret",
                  "missing closing key quote from \"shared_secret <redacted>\" to "
                  "\"shared_secret <redacted>\""},
        // A secret wrapped or continued onto a line of its own, and keys that are
        // the secret's mistyped.
        ErrorCase{"SecretWrappedOntoTheNextLine", "[quorvel]\nshared_secret =\nS3CR3T\n",
                  "key-value delimiter not found: <redacted>"},
        ErrorCase{"SecretWrappedIndented", "[quorvel]\nshared_secret = S3CR\n    3T\r\n",
                  "key-value delimiter not found: <redacted>"},
        ErrorCase{"SecretContinuedPastABlankLine",
                  "[quorvel]\nshared_secret = S3\\\nCR\\\n\n# the rest\n3T\n",
                  "key-value delimiter not found: <redacted>"},
        ErrorCase{"SecretWrappedBehindAQuote", "[quorvel]\nShared_Secret:\n\"S3CR3T\n",
                  "missing closing key quote: <redacted>"},
        ErrorCase{"SecretWrappedLikeASection", "[quorvel]\nshared_secret =\n[S3CR3T\n",
                  "unclosed section: <redacted>"},
        ErrorCase{"LineAfterAnotherKeyIsShown",
                  "[quorvel]\nshared_secret = s\ndevice_id = d\nbad line\n",
                  "key-value delimiter not found: bad line"},
        ErrorCase{"LineWithADelimiterIsShown", "[quorvel]\nshared_secret = s\n= v\n",
                  "empty key name: = v"},
        ErrorCase{"SecretKeyWithAHyphen", "[quorvel]\nshared-secret S3CR3T\n",
                  "key-value delimiter not found: shared-secret <redacted>"},
        ErrorCase{"SecretKeyInSingleQuotes", "[quorvel]\n'shared_secret' S3CR3T\n",
                  "key-value delimiter not found: 'shared_secret' <redacted>"},
        ErrorCase{"SecretKeyBehindAByteOrderMark", "[quorvel]\n\xEF\xBB\xBFSHARED-secret S3CR3T\n",
                  "key-value delimiter not found: \xEF\xBB\xBFSHARED-secret <redacted>"},
        ErrorCase{
            "MistypedSecretKeyUnclosedValue", "[quorvel]\n'Shared-Secret' = `S3CR\n3T\n",
            "missing closing key quote from \"'Shared-Secret' <redacted>\" to \"<redacted>\""},
        ErrorCase{"SecretLineInsideAnotherUnclosedValue",
                  "[bridge]\nbridge_label = `x\n[quorvel]\nshared_secret = topsecret\n",
                  "missing closing key quote from \"bridge_label = `x\" to "
                  "\"shared_secret <redacted>\""}),
    [](const ::testing::TestParamInfo<ErrorCase>& p) { return std::string(p.param.name); });

// Matching goes by listed spelling, not by ignoring case: "y" is accepted but "Y" is not, and
// "True" is but "tRUE" is not.
TEST(IniBoolean, AcceptsExactlyTheWords) {
  for (const char* word :
       {"1", "t", "T", "y", "true", "TRUE", "True", "YES", "yes", "Yes", "ON", "on", "On"}) {
    EXPECT_EQ(parseBoolWord(word), std::optional<bool>(true)) << word;
  }
  for (const char* word :
       {"0", "f", "F", "n", "false", "FALSE", "False", "NO", "no", "No", "OFF", "off", "Off"}) {
    // Comparing with an engaged optional keeps a recognised false apart from nullopt, which means
    // the word was not recognised.
    EXPECT_EQ(parseBoolWord(word), std::optional<bool>(false)) << word;
  }
  for (const char* word : {"", "Y", "N", "yES", "tRUE", "oN", "2", " true", "true ", "enabled"}) {
    EXPECT_EQ(parseBoolWord(word), std::nullopt) << '"' << word << '"';
  }
}

// The prefix picks the base, and a leading zero alone means octal, so "010" is 8. An underscore
// may stand between digits or right after the prefix: "0b_1_0" is binary 10, which is 2. The
// magnitude of INT64_MIN is one above INT64_MAX, so it is accepted only with a minus sign.
TEST(IniInteger, Reads) {
  const std::pair<const char*, int64_t> cases[] = {
      {"0", 0},
      {"42", 42},
      {"+7", 7},
      {"-5", -5},
      {"010", 8},
      {"00", 0},
      {"0x10", 16},
      {"0X1f", 31},
      {"-0xA", -10},
      {"0b101", 5},
      {"0B11", 3},
      {"0o17", 15},
      {"0O17", 15},
      {"1_000_000", 1000000},
      {"0x_ff", 255},
      {"0b_1_0", 2},
      {"0_7", 7},
      {"9223372036854775807", INT64_MAX},
      {"-9223372036854775808", INT64_MIN},
      {"0x7fffffffffffffff", INT64_MAX},
      {"-0x8000000000000000", INT64_MIN},
  };
  for (const auto& [text, want] : cases) {
    EXPECT_EQ(parseInteger(text), std::optional<int64_t>(want)) << text;
  }
}

// Input is taken whole or not at all: blanks, trailing text, a prefix without digits and a
// leading, trailing or doubled underscore all give nullopt. "08" fails because the zero makes it
// octal. Values out of range are refused and not wrapped: "0x8000000000000000" is one above
// INT64_MAX and does not turn negative.
TEST(IniInteger, RejectsEverythingElse) {
  for (const char* text : {"",
                           "+",
                           "-",
                           "abc",
                           "08",
                           "09",
                           "0b2",
                           "0o8",
                           "0xg",
                           "0x",
                           "0b",
                           "0o",
                           "0x_",
                           "_1",
                           "1_",
                           "1__0",
                           "0x__1",
                           "+-1",
                           "--1",
                           " 1",
                           "1 ",
                           "1.0",
                           "1e3",
                           "12a",
                           "9223372036854775808",
                           "-9223372036854775809",
                           "0x8000000000000000",
                           "99999999999999999999999"}) {
    EXPECT_EQ(parseInteger(text), std::nullopt) << '"' << text << '"';
  }
}

}  // namespace
}  // namespace quorvel
