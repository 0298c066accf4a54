/*
 * Checks how INI text turns into a Config: which keys are read, how values are converted,
 * corrected or replaced by defaults, and which inputs are refused. Most tests hand text to
 * parseConfig, and a few go through loadConfig to cover reading from disk. Single values run
 * through a table of FieldCase rows, whose accessors turn a field into a string for comparison.
 * Separate tests cover the ConfigIssue list, which reports oddities without failing the parse, and
 * the size bound on expanded references, which does fail it.
 */
#include "settings/config.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

#include "support/files.hpp"

namespace quorvel {
namespace {

using quorvel::testing::TempDir;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// A minimal valid text. It ends inside [quorvel], so a key appended directly lands in that
// section, while keys of other sections need their header first. Text put in front of it comes
// before the first header and supplies values for references.
const std::string kURL = "[quorvel]\nwebhook_base_url = https://h\n";

// Every field but WebhookBaseURL holds its default.
void expectDefaults(const Config& c) {
  EXPECT_EQ(c.DeviceID, "");
  EXPECT_EQ(c.SharedSecret, "");
  EXPECT_EQ(c.CredentialFile, "/var/lib/quorvel-cbridge/quorvel-cbridge.credential.json");
  EXPECT_FALSE(c.InsecureTLS);
  EXPECT_FALSE(c.SendConfig);
  EXPECT_TRUE(c.SanitizeConfig);
  EXPECT_EQ(c.BaseURL, "http://127.0.0.1:42420");
  EXPECT_EQ(c.RNCPINI, "/ravennet/rncp.ini");
  EXPECT_EQ(c.PollSeconds, 2);
  EXPECT_EQ(c.ConfigUploadMinutes, 60);
  EXPECT_EQ(c.EnrollmentPollSeconds, 60);
  EXPECT_EQ(c.CallMode, "netwatchfile");
  EXPECT_EQ(c.ProgressFile, "./quorvel-cbridge.state.json");
  EXPECT_EQ(c.RawConfigPayloadFile,
            "/var/lib/quorvel-cbridge/quorvel-cbridge.last-config-upload.raw.json");
  EXPECT_EQ(c.LogLevel, "info");
  EXPECT_EQ(c.BridgeLabel, "");
  EXPECT_EQ(c.NetworkName, "");
  EXPECT_EQ(c.AdminCallsign, "");
  EXPECT_EQ(c.AdminEmail, "");
  EXPECT_FALSE(c.RetryFailedRows);
  EXPECT_EQ(c.ProgressSaveSeconds, 0);
  EXPECT_TRUE(c.LogIdlePolls);
}

TEST(ParseConfig, OnlyTheURLGivesEveryDefault) {
  Result<Config> c = parseConfig("[quorvel]\nwebhook_base_url = https://h/\n");
  ASSERT_TRUE(c) << c.error().message();
  EXPECT_EQ(c->WebhookBaseURL, "https://h");
  expectDefaults(*c);
}

// Ties the packaged example to the built-in defaults: changing one without the other fails here.
// QUORVEL_SOURCE_DIR has to be a string literal, since it is joined with the path by literal
// concatenation.
TEST(ParseConfig, ExampleConfigurationShowsTheDefaults) {
  std::vector<ConfigIssue> issues;
  Result<Config> c =
      loadConfig(QUORVEL_SOURCE_DIR "/packaging/quorvel-cbridge.ini.example", &issues);
  ASSERT_TRUE(c) << c.error().message();
  EXPECT_EQ(c->WebhookBaseURL, "https://api.quorvel.net");
  EXPECT_THAT(issues, IsEmpty());
  // Set for the packaged service: a path that does not depend on the working
  // directory, and no line for an idle poll.
  EXPECT_EQ(c->ProgressFile, "/var/lib/quorvel-cbridge/quorvel-cbridge.state.json");
  EXPECT_FALSE(c->LogIdlePolls);
  // The two fields that differ were checked above and are set back, so expectDefaults can compare
  // the rest.
  c->ProgressFile = "./quorvel-cbridge.state.json";
  c->LogIdlePolls = true;
  expectDefaults(*c);
}

TEST(ParseConfig, NamesWhatIsNotUsedAsWrittenWithItsLine) {
  const std::string text =
      "\xEF\xBB\xBFhost = 192.0.2.1\r\n"             // 1: before the first header
      "[quorvel]\n"                                  // 2
      "webhook_base_url = https://%(host)s/%(p)s\n"  // 3
      "p = hooks\n"                                  // 4: serves a reference
      "shared_secret = \"\"\"\nx\n\"\"\"\n"          // 5-7
      "insecure_tls = maybe\n"                       // 8
      "[cbrigde]\n"                                  // 9
      "poll_seconds = 3\n"                           // 10: in an unknown section
      "[cbridge]\n"                                  // 11
      "poll_second = 30\n"                           // 12
      "poll_seconds = 30s\n"                         // 13
      "send_inventory = yes\n"                       // 14
      "send_config = Y\n"                            // 15
      "sanitize_config =\n"                          // 16: empty is not invalid
      "config_upload_minutes = 1\n"                  // 17: corrected, not invalid
      "[DEFAULT]\n"                                  // 18
      "anything = s3cr3t\n"                          // 19
      "[cbridge]\n"                                  // 20: continues [cbridge]
      "enrollment_poll_seconds = 0x1g\n"             // 21
      "Retry_Failed_Rows = yes\n"                    // 22
      "[state]\n"                                    // 23
      "progress_save_seconds = 1_000\n"              // 24
      "[Quorvel]\n"                                  // 25
      "[logging]\n"                                  // 26
      "idle_polls = %(anything)s\n";                 // 27: quoted as written
  std::vector<ConfigIssue> issues;
  Result<Config> c = parseConfig(text, &issues);
  ASSERT_TRUE(c) << c.error().message();
  EXPECT_EQ(c->WebhookBaseURL, "https://192.0.2.1/hooks");
  EXPECT_EQ(c->PollSeconds, 2);
  EXPECT_TRUE(c->SendConfig);
  // ElementsAre demands these entries in this order and no others, so silence is checked too: the
  // empty sanitize_config, the raised 1 minute and 1_000 with its underscore give no report. The
  // last entry quotes the reference unexpanded, so the text s3cr3t behind it does not appear in
  // the message.
  EXPECT_THAT(
      issues,
      ElementsAre(
          ConfigIssue{8,
                      "[quorvel] insecure_tls = \"maybe\" is not a boolean (true or false); "
                      "false is used instead"},
          ConfigIssue{9, "unknown section [cbrigde], not read (did you mean [cbridge]?)"},
          ConfigIssue{12,
                      "unknown key poll_second in [cbridge], not read (did you mean "
                      "poll_seconds?)"},
          ConfigIssue{13,
                      "[cbridge] poll_seconds = \"30s\" is not a whole number; 2 is used "
                      "instead"},
          ConfigIssue{15,
                      "[cbridge] send_config = \"Y\" is not a boolean (true or false); true "
                      "is used instead"},
          ConfigIssue{21,
                      "[cbridge] enrollment_poll_seconds = \"0x1g\" is not a whole number; "
                      "60 is used instead"},
          ConfigIssue{22,
                      "unknown key Retry_Failed_Rows in [cbridge], not read (did you mean "
                      "retry_failed_rows?)"},
          ConfigIssue{25, "unknown section [Quorvel], not read (did you mean [quorvel]?)"},
          ConfigIssue{27,
                      "[logging] idle_polls = \"%(anything)s\" is not a boolean (true or "
                      "false); true is used instead"}));
}

// Texts that might look suspicious but must stay silent: default values without a reference to
// them, helper keys, an empty value, an arbitrary log level. In the chain, poll_seconds refers to
// p in the default section, and p's own reference to q is resolved in [cbridge], giving 5.
TEST(ParseConfig, NamesNothingInAFileOfKnownKeysAndReferences) {
  for (const std::string& text : {
           kURL,
           "k = 1\n[DEFAULT]\nz = 2\n" + kURL,
           kURL + "[cbridge]\nb = off\nsanitize_config = %(b)s\n",
           // A chain: the default section's value refers to a key of [cbridge].
           "p = %(q)s\n" + kURL + "[cbridge]\nq = 5\npoll_seconds = %(p)s\n",
           kURL + "[bridge]\nbridge_label =\n[logging]\nidle_polls = off\nlevel = x\n",
       }) {
    // The stale entry makes the empty result meaningful: parseConfig has to clear the caller's
    // list, not append to it.
    std::vector<ConfigIssue> issues{{1, "left over"}};
    ASSERT_TRUE(parseConfig(text, &issues)) << text;
    EXPECT_THAT(issues, IsEmpty()) << text;
  }
}

// A URL that is missing, misplaced or empty once its trailing slashes are gone gives the same
// error. Section and key names must match exactly, including case and blanks inside the brackets.
// Values in [DEFAULT] or before the first header can be referred to, but do not stand in for a
// missing key.
TEST(ParseConfig, URLRequired) {
  for (const std::string text : {
           "",
           "[cbridge]\nbase_url = http://x\n",
           "[quorvel]\nwebhook_base_url = /\n",
           "[quorvel]\nwebhook_base_url = ///\n",
           "[quorvel]\nwebhook_base_url =\n",
           "[Quorvel]\nwebhook_base_url = https://h\n",
           "[ quorvel ]\nwebhook_base_url = https://h\n",
           "[quorvel]\nWebhook_Base_URL = https://h\n",
           "webhook_base_url = https://h\n[quorvel]\n",
           "[DEFAULT]\nwebhook_base_url = https://h\n",
       }) {
    Result<Config> c = parseConfig(text);
    ASSERT_FALSE(c) << text;
    EXPECT_EQ(c.error().message(), "quorvel.webhook_base_url is required") << text;
  }
}

// One table row: text is parsed, field picks the value as a string, and want is compared with it.
// The name becomes part of the test's name, so it must be unique and consist of letters, digits or
// underscores.
struct FieldCase {
  const char* name;
  std::string text;
  std::string (*field)(const Config&);
  std::string want;
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of
// FieldCase. Failures then show the row's name instead of a dump of its bytes.
void PrintTo(const FieldCase& c, std::ostream* os) {
  *os << c.name;
}

// All slashes at the end are removed, not just one. Blanks kept by backticks are not trimmed here,
// and a slash in front of such a blank stays because it is not the last character.
std::string webhook(const Config& c) {
  return c.WebhookBaseURL;
}
std::string baseURL(const Config& c) {
  return c.BaseURL;
}
// The prefix sets the base: 010 gives 8, 0x10 gives 16, and 08 is no valid octal, so the default 2
// is used. Underscores may separate digits, as in 1_0 for 10. The upper limit is that of a signed
// 64-bit integer; one more no longer converts and gives 2.
std::string poll(const Config& c) {
  return std::to_string(c.PollSeconds);
}
std::string upload(const Config& c) {
  return std::to_string(c.ConfigUploadMinutes);
}
std::string enrollment(const Config& c) {
  return std::to_string(c.EnrollmentPollSeconds);
}
std::string flag(bool b) {
  return b ? "true" : "false";
}
// send_inventory is a fallback that counts when send_config is missing or not a boolean, such as
// maybe. A valid send_config wins even when it says the opposite.
std::string sendConfig(const Config& c) {
  return flag(c.SendConfig);
}
// Lower-case n is accepted but N is not, so N ends as the default true. Booleans are not trimmed
// after unquoting either: backticks keep the blank in front of no, the word is not recognised, and
// the result is true again.
std::string sanitize(const Config& c) {
  return flag(c.SanitizeConfig);
}
std::string insecure(const Config& c) {
  return flag(c.InsecureTLS);
}
std::string retry(const Config& c) {
  return flag(c.RetryFailedRows);
}
std::string idlePolls(const Config& c) {
  return flag(c.LogIdlePolls);
}
std::string progressSave(const Config& c) {
  return std::to_string(c.ProgressSaveSeconds);
}
// Lower-casing reaches beyond ASCII: the bytes C3 84 become C3 A4. A mode that is empty or
// consists of blanks gives the default.
std::string callMode(const Config& c) {
  return c.CallMode;
}
// Quoting decides what survives. Without quotes # starts a comment, so abc#def gives abc;
// backticks keep it whole; double quotes do not protect it and the opening one stays in the value.
// Trimming follows unquoting, so blanks at the ends are lost even inside backticks or triple
// quotes.
std::string secret(const Config& c) {
  return c.SharedSecret;
}
std::string deviceID(const Config& c) {
  return c.DeviceID;
}
// Unlike call_mode, blanks in backticks do not give the default: the value ends as an empty path.
// A value that is empty as written does take the default path.
std::string credentialFile(const Config& c) {
  return c.CredentialFile;
}
// A reference to a key that the text does not set stays as written, even if that key has a
// built-in default, so %(base_url)s is not replaced.
std::string rncpINI(const Config& c) {
  return c.RNCPINI;
}
std::string logLevel(const Config& c) {
  return c.LogLevel;
}
std::string progressFile(const Config& c) {
  return c.ProgressFile;
}
std::string rawPayloadFile(const Config& c) {
  return c.RawConfigPayloadFile;
}
std::string label(const Config& c) {
  return c.BridgeLabel;
}
std::string email(const Config& c) {
  return c.AdminEmail;
}

class ConfigFieldTest : public ::testing::TestWithParam<FieldCase> {};

TEST_P(ConfigFieldTest, Reads) {
  Result<Config> c = parseConfig(GetParam().text);
  ASSERT_TRUE(c) << c.error().message();
  EXPECT_EQ(GetParam().field(*c), GetParam().want);
}

// Two kinds of unusable value end differently: one that does not convert gives the default, as abc
// gives 2 for poll_seconds, while one below the minimum is raised to it, as -5 gives 1. The
// minimum itself passes, as 5 minutes and 15 seconds show. When a section appears twice the later
// line wins, so 3 and then 7 gives 7. References are expanded before conversion: 0x1f behind p
// reaches poll_seconds as 31.
INSTANTIATE_TEST_SUITE_P(
    Keys, ConfigFieldTest,
    ::testing::Values(
        FieldCase{"URLLosesTrailingSlashes",
                  "[quorvel]\nwebhook_base_url = https://192.0.2.1/hooks///", webhook,
                  "https://192.0.2.1/hooks"},
        FieldCase{"URLLosesOnlySlashes", "[quorvel]\nwebhook_base_url = ` https://h/ `\n", webhook,
                  " https://h/ "},
        FieldCase{"BaseURLSlash", kURL + "[cbridge]\nbase_url = http://127.0.0.1:8080/\n", baseURL,
                  "http://127.0.0.1:8080"},
        FieldCase{"PollZero", kURL + "[cbridge]\npoll_seconds = 0\n", poll, "1"},
        FieldCase{"PollNegative", kURL + "[cbridge]\npoll_seconds = -5\n", poll, "1"},
        FieldCase{"PollNotANumber", kURL + "[cbridge]\npoll_seconds = abc\n", poll, "2"},
        FieldCase{"PollOctal", kURL + "[cbridge]\npoll_seconds = 010\n", poll, "8"},
        FieldCase{"PollHex", kURL + "[cbridge]\npoll_seconds = 0x10\n", poll, "16"},
        FieldCase{"PollBadOctal", kURL + "[cbridge]\npoll_seconds = 08\n", poll, "2"},
        FieldCase{"PollUnderscore", kURL + "[cbridge]\npoll_seconds = 1_0\n", poll, "10"},
        FieldCase{"PollNoUpperBound", kURL + "[cbridge]\npoll_seconds = 9223372036854775807\n",
                  poll, "9223372036854775807"},
        FieldCase{"PollOutOfRange", kURL + "[cbridge]\npoll_seconds = 9223372036854775808\n", poll,
                  "2"},
        FieldCase{"PollLastLineCounts",
                  kURL + "[cbridge]\npoll_seconds = 3\n[state]\n[cbridge]\npoll_seconds = 7\n",
                  poll, "7"},
        FieldCase{"UploadBelowFive", kURL + "[cbridge]\nconfig_upload_minutes = 1\n", upload, "5"},
        FieldCase{"UploadFive", kURL + "[cbridge]\nconfig_upload_minutes = 5\n", upload, "5"},
        FieldCase{"EnrollmentBelow", kURL + "[cbridge]\nenrollment_poll_seconds = 10\n", enrollment,
                  "15"},
        FieldCase{"EnrollmentFifteen", kURL + "[cbridge]\nenrollment_poll_seconds = 15\n",
                  enrollment, "15"},
        FieldCase{"InventoryAlone", kURL + "[cbridge]\nsend_inventory = yes\n", sendConfig, "true"},
        FieldCase{"SendConfigDecides", kURL + "[cbridge]\nsend_inventory = yes\nsend_config = no\n",
                  sendConfig, "false"},
        FieldCase{"SendConfigUnknownWord",
                  kURL + "[cbridge]\nsend_config = maybe\nsend_inventory = true\n", sendConfig,
                  "true"},
        FieldCase{"SendConfigAlone", kURL + "[cbridge]\nsend_config = On\n", sendConfig, "true"},
        FieldCase{"SanitizeCapitalY", kURL + "[cbridge]\nsanitize_config = Y\n", sanitize, "true"},
        FieldCase{"SanitizeCapitalN", kURL + "[cbridge]\nsanitize_config = N\n", sanitize, "true"},
        FieldCase{"SanitizeSmallN", kURL + "[cbridge]\nsanitize_config = n\n", sanitize, "false"},
        FieldCase{"BooleanNotTrimmedInBackticks", kURL + "[cbridge]\nsanitize_config = ` no`\n",
                  sanitize, "true"},
        FieldCase{"InsecureTLS", kURL + "insecure_tls = TRUE\n", insecure, "true"},
        FieldCase{"RetryOn", kURL + "[cbridge]\nretry_failed_rows = yes\n", retry, "true"},
        FieldCase{"RetryUnknownWord", kURL + "[cbridge]\nretry_failed_rows = yES\n", retry,
                  "false"},
        FieldCase{"RetryOnlyInCbridge", kURL + "retry_failed_rows = true\n", retry, "false"},
        FieldCase{"IdlePollsDefault", kURL, idlePolls, "true"},
        FieldCase{"IdlePollsOff", kURL + "[logging]\nidle_polls = false\n", idlePolls, "false"},
        FieldCase{"ProgressSaveDefault", kURL, progressSave, "0"},
        FieldCase{"ProgressSaveSet", kURL + "[state]\nprogress_save_seconds = 60\n", progressSave,
                  "60"},
        FieldCase{"ProgressSaveNegative", kURL + "[state]\nprogress_save_seconds = -1\n",
                  progressSave, "0"},
        FieldCase{"ProgressSaveOnlyInState", kURL + "[cbridge]\nprogress_save_seconds = 60\n",
                  progressSave, "0"},
        FieldCase{"CallModeLowered", kURL + "[cbridge]\ncall_mode = NetWatchFile\n", callMode,
                  "netwatchfile"},
        FieldCase{"CallModeUnicodeLowered", kURL + "[cbridge]\ncall_mode = ` \xC3\x84X `\n",
                  callMode, "\xC3\xA4x"},
        FieldCase{"CallModeEmpty", kURL + "[cbridge]\ncall_mode =\n", callMode, "netwatchfile"},
        FieldCase{"CallModeBlanks", kURL + "[cbridge]\ncall_mode = `   `\n", callMode,
                  "netwatchfile"},
        FieldCase{"SecretComment", kURL + "shared_secret = abc#def\n", secret, "abc"},
        FieldCase{"SecretBackticks", kURL + "shared_secret = `abc#def`\n", secret, "abc#def"},
        FieldCase{"SecretDoubleQuotes", kURL + "shared_secret = \"abc#def\"\n", secret, "\"abc"},
        FieldCase{"SecretSingleQuotes", kURL + "shared_secret = 'abc'\n", secret, "abc"},
        FieldCase{"SecretTrimmedAfterQuotes", kURL + "shared_secret = ` s e `\n", secret, "s e"},
        FieldCase{"SecretMultiLineTrimmed", kURL + "shared_secret = \"\"\"\n  abc\n\"\"\"\n",
                  secret, "abc"},
        FieldCase{"DeviceIDBlanks", kURL + "device_id = `  `\n", deviceID, ""},
        FieldCase{"CredentialFileBlanks", kURL + "credential_file = `   `\n", credentialFile, ""},
        FieldCase{"CredentialFileEmpty", kURL + "credential_file =\n", credentialFile,
                  "/var/lib/quorvel-cbridge/quorvel-cbridge.credential.json"},
        FieldCase{"RNCPTrimmed", kURL + "[cbridge]\nrncp_ini = ` /etc/rncp.ini `\n", rncpINI,
                  "/etc/rncp.ini"},
        FieldCase{"LogLevelLowered", kURL + "[logging]\nlevel = DEBUG\n", logLevel, "debug"},
        FieldCase{"ProgressFile", kURL + "[state]\nprogress_file = /tmp/p.json\n", progressFile,
                  "/tmp/p.json"},
        FieldCase{"RawPayloadFile", kURL + "[state]\nraw_config_payload_file = `  r.json `\n",
                  rawPayloadFile, "r.json"},
        FieldCase{"BridgeLabel", kURL + "[bridge]\nbridge_label = ` Hill top `\n", label,
                  "Hill top"},
        FieldCase{"AdminEmail", kURL + "[bridge]\nadmin_email = a@example.org\n", email,
                  "a@example.org"},
        FieldCase{"KeysCaseSensitive", kURL + "[cbridge]\nPoll_Seconds = 9\n", poll, "2"},
        FieldCase{"ReferenceToDefaultSection",
                  "host = 192.0.2.1\n[quorvel]\nwebhook_base_url = https://%(host)s/hooks\n",
                  webhook, "https://192.0.2.1/hooks"},
        FieldCase{"ReferenceInInteger", "p = 0x1f\n" + kURL + "[cbridge]\npoll_seconds = %(p)s\n",
                  poll, "31"},
        FieldCase{"ReferenceInBoolean", kURL + "[cbridge]\nb = off\nsanitize_config = %(b)s\n",
                  sanitize, "false"},
        FieldCase{"ReferenceToUnsetKeyWithDefault",
                  kURL + "[cbridge]\nrncp_ini = %(base_url)s/rncp.ini\n", rncpINI,
                  "%(base_url)s/rncp.ini"}),
    [](const ::testing::TestParamInfo<FieldCase>& p) { return std::string(p.param.name); });

// [DEFAULT] v0..v17 where v17 expands to 2^17 copies of `seed`.
std::string doublingDefaults(const std::string& seed) {
  std::string text = "[DEFAULT]\nv0 = " + seed + "\n";
  // Each line refers twice to the one before, so v1 holds two seeds, v2 four and v17 131072. The
  // text itself stays short; the growth happens during expansion.
  for (int i = 1; i <= 17; ++i) {
    // Appended piece by piece: `"..." + std::to_string(...)` trips a false -Wrestrict
    // of g++ 12 at -O3.
    std::string prev = "%(v";
    prev.append(std::to_string(i - 1)).append(")s");
    text.append("v").append(std::to_string(i)).append(" = ").append(prev).append(prev).append("\n");
  }
  return text;
}

TEST(ParseConfig, ExpansionBoundAppliesToTheKeysRead) {
  // Nine bytes are enough to cross the bound: 9 times 131072 is 1179648, while eight bytes would
  // give exactly 1048576.
  const std::string bomb = doublingDefaults("abcdefghi");
  // The oversized reference hangs on a key the configuration does not read, so it must not fail
  // the parse.
  Result<Config> unread = parseConfig(bomb + kURL + "[cbridge]\nunused = %(v17)s\n");
  ASSERT_TRUE(unread) << unread.error().message();

  Result<Config> read = parseConfig(bomb + "[quorvel]\nwebhook_base_url = %(v17)s\n");
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error().message(),
            "value of [quorvel] webhook_base_url grows beyond 1048576 bytes while expanding "
            "references");

  // With a valid URL the failure has to come from a later, optional key. It does not fall back to
  // a default, and the message names that key.
  Result<Config> later = parseConfig(bomb + kURL + "[bridge]\nadmin_email = %(v17)s\n");
  ASSERT_FALSE(later);
  EXPECT_EQ(later.error().message(),
            "value of [bridge] admin_email grows beyond 1048576 bytes while expanding references");
}

TEST(LoadConfig, ReadsFile) {
  TempDir dir;
  ASSERT_FALSE(dir.path().empty());
  // The byte order mark and the CRLF line ends must not reach the names or values; a kept carriage
  // return would also shield the trailing slash from removal.
  const std::string path =
      dir.write("c.ini", "\xEF\xBB\xBF[quorvel]\r\nwebhook_base_url = https://h/x/\r\n");
  Result<Config> c = loadConfig(path);
  ASSERT_TRUE(c) << c.error().message();
  EXPECT_EQ(c->WebhookBaseURL, "https://h/x");
}

TEST(LoadConfig, Failures) {
  TempDir dir;
  ASSERT_FALSE(dir.path().empty());
  const std::string missing = dir.file("missing.ini");
  Result<Config> c = loadConfig(missing);
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error().message(), "open " + missing + ": no such file or directory");

  // A directory can be opened for reading and fails at the read itself, hence the other first word
  // in the message.
  c = loadConfig(dir.path());
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error().message(), "read " + dir.path() + ": is a directory");

  // A syntax error, unlike a value that does not convert, fails the whole load. Its message quotes
  // the offending line without the file's path.
  c = loadConfig(dir.write("bad.ini", kURL + "[cbridge]\npoll_seconds 5\n"));
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error().message(), "key-value delimiter not found: poll_seconds 5");
}

}  // namespace
}  // namespace quorvel
