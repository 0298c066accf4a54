/*
 * Checks how a Credential is written to and read from its JSON file, and how device ID and shared
 * secret are chosen between that record and the Config. Saving stamps the time and creates parent
 * directories, while loading ignores the case of member names and gives an empty record for absent
 * or malformed content. A file that exists but cannot be read is an error instead, so an issued
 * secret is not mistaken for a missing one. Those error cases run in a child process, because a
 * wrong read could block for ever and one case gives up root rights.
 */
#include "settings/credential.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>

#include "support/child_call.hpp"
#include "support/files.hpp"

namespace quorvel {
namespace {

using quorvel::testing::callInChild;
using quorvel::testing::readFileOrEmpty;
using quorvel::testing::TempDir;
using namespace std::chrono_literals;
using ::testing::MatchesRegex;

// A UTC time in whole seconds. MatchesRegex has to match the entire string, so longer patterns
// embed this one, and fractions or a numeric offset would not pass.
constexpr const char* kTimestamp = "[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}Z";

TEST(CredentialFile, TextForm) {
  // Members with an empty value are left out, so an empty record is a bare pair of braces.
  EXPECT_EQ(credentialFileText(Credential{}), "{}");
  Credential c;
  c.DeviceID = "dev-1";
  c.ApprovedAt = "2026-01-02T03:04:05+01:00";
  c.UpdatedAt = "u";
  EXPECT_EQ(credentialFileText(c),
            "{\n"
            "  \"device_id\": \"dev-1\",\n"
            "  \"approved_at\": \"2026-01-02T03:04:05+01:00\",\n"
            "  \"updated_at\": \"u\"\n"
            "}");
  // Positional initialisation follows the member order device ID, enrollment token, shared secret,
  // approved, issued, updated. The tests below rely on that order.
  Credential all{"d", "e", "s", "a", "i", "u"};
  EXPECT_EQ(credentialFileText(all),
            "{\n  \"device_id\": \"d\",\n  \"enrollment_token\": \"e\",\n  \"shared_secret\": "
            "\"s\",\n  \"approved_at\": \"a\",\n  \"issued_at\": \"i\",\n  \"updated_at\": "
            "\"u\"\n}");
  Credential odd;
  odd.SharedSecret = "q\"b\\<\n\xFF";
  odd.DeviceID = "a>b&c\xE2\x80\xA8\xE2\x80\xA9\b\f\t";
  EXPECT_EQ(credentialFileText(odd),
            "{\n  \"device_id\": \"a\\u003eb\\u0026c\\u2028\\u2029\\u0008\\u000c\\t\",\n"
            "  \"shared_secret\": \"q\\\"b\\\\\\u003c\\n\xEF\xBF\xBD\"\n}");
}

TEST(CredentialFile, SaveWritesStampedFileWithMode0600) {
  TempDir dir;
  ASSERT_FALSE(dir.path().empty());
  const std::string path = dir.file("a/b/credential.json");
  Credential c;
  c.EnrollmentToken = "tok";
  // The stale stamp must be replaced in the file but left alone in the caller's object, which the
  // check after the save confirms.
  c.UpdatedAt = "stale";
  ASSERT_TRUE(saveCredential(path, c));
  EXPECT_EQ(c.UpdatedAt, "stale");

  const std::string text = readFileOrEmpty(path);
  EXPECT_THAT(text, MatchesRegex("\\{\n  \"enrollment_token\": \"tok\",\n  \"updated_at\": \"" +
                                 std::string(kTimestamp) + "\"\n\\}"));
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  // The mask 07777 drops the file type bits and keeps the set-ID and sticky bits, so an unexpected
  // one of those fails as well.
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  ASSERT_EQ(::stat((dir.path() + "/a").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0755u);
  EXPECT_FALSE(std::filesystem::exists(path + ".tmp"));
}

TEST(CredentialFile, SameTextIsNotWrittenAgainWhileTheFileIsIntact) {
  TempDir dir;
  const std::string path = dir.file("credential.json");
  // Replacing a file by renaming another over it changes the inode at the path, so an equal number
  // after the second save shows that no such replacement took place.
  auto inode = [&] {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 ? st.st_ino : 0;
  };
  Credential c;
  c.EnrollmentToken = "tok";
  // The stamp has whole seconds, so two saves in the same second make the same text;
  // a second that turns between them makes another text and another try.
  for (int attempt = 0; attempt < 5; ++attempt) {
    ASSERT_TRUE(saveCredential(path, c));
    const std::string text = readFileOrEmpty(path);
    const ino_t first = inode();
    ASSERT_TRUE(saveCredential(path, c));
    if (readFileOrEmpty(path) != text) continue;
    EXPECT_EQ(inode(), first);
    return;
  }
  FAIL() << "no two saves within one second";
}

TEST(CredentialFile, RoundTrip) {
  TempDir dir;
  ASSERT_FALSE(dir.path().empty());
  const std::string path = dir.file("credential.json");
  const Credential c{" dev ", "tok", "s\xC3\xA9\"cret", "2026-01-01T00:00:00Z", "", ""};
  ASSERT_TRUE(saveCredential(path, c));
  // Saving sets UpdatedAt, so it is checked by pattern and cleared before the comparison. The
  // blanks around dev must survive: trimming belongs to effectiveDeviceID, not to storage.
  Credential loaded = loadCredential(path).value();
  EXPECT_THAT(loaded.UpdatedAt, MatchesRegex(kTimestamp));
  loaded.UpdatedAt.clear();
  EXPECT_EQ(loaded, c);
}

// Loading and saving again normalises the file: Shared_Secret returns as shared_secret, and
// members that Credential has no field for are gone.
TEST(CredentialFile, SaveDropsUnknownMembers) {
  TempDir dir;
  ASSERT_FALSE(dir.path().empty());
  const std::string path =
      dir.write("c.json", "{\"Shared_Secret\": \"s\", \"extra\": {\"a\": [1]}, \"n\": 5}");
  ASSERT_TRUE(saveCredential(path, loadCredential(path).value()));
  EXPECT_THAT(readFileOrEmpty(path),
              MatchesRegex("\\{\n  \"shared_secret\": \"s\",\n  \"updated_at\": \"" +
                           std::string(kTimestamp) + "\"\n\\}"));
}

TEST(CredentialFile, BlankPathRefused) {
  TempDir dir;
  ASSERT_FALSE(dir.path().empty());
  const std::string previous = std::filesystem::current_path();
  // Blanks form a valid relative file name. Working inside an empty directory means that a file
  // created by mistake would show up in the is_empty check.
  ASSERT_EQ(::chdir(dir.path().c_str()), 0);
  for (const char* path : {"", "   ", "\t\n"}) {
    Status s = saveCredential(path, Credential{"d", "", "", "", "", ""});
    ASSERT_FALSE(s) << '"' << path << '"';
    EXPECT_EQ(s.error().message(), "credential path is required");
  }
  EXPECT_TRUE(std::filesystem::is_empty(dir.path()));
  ASSERT_EQ(::chdir(previous.c_str()), 0);
}

TEST(CredentialFile, SaveFailureReturned) {
  TempDir dir;
  ASSERT_FALSE(dir.path().empty());
  const std::string blocker = dir.write("file", "x");
  // A regular file stands where a directory is needed, so the save cannot succeed, and the message
  // has to name the path concerned.
  Status s = saveCredential(blocker + "/credential.json", Credential{});
  ASSERT_FALSE(s);
  EXPECT_NE(s.error().message().find(blocker), std::string::npos) << s.error().message();
}

struct LoadCase {
  const char* name;
  std::string text;
  Credential want;
};

void PrintTo(const LoadCase& c, std::ostream* os) {
  *os << c.name;
}

class LoadCredentialTest : public ::testing::TestWithParam<LoadCase> {};

TEST_P(LoadCredentialTest, Decodes) {
  TempDir dir;
  ASSERT_FALSE(dir.path().empty());
  EXPECT_EQ(loadCredential(dir.write("c.json", GetParam().text)).value(), GetParam().want);
}

// Expected wherever the content is malformed or a known member has the wrong type. The whole
// record is dropped then, including members that were valid, such as shared_secret next to a
// numeric device_id.
const Credential kEmpty{};

// Name matching folds case beyond ASCII: U+0131 and U+0130 count as i and U+017F as s, but an a
// with diaeresis is not a, so that updated_at is ignored. Of several members with the same name
// the last wins, yet a wrongly typed earlier one still spoils the record. null is not a wrong
// type; it leaves the field empty. Names inside unknown members do not count, whatever their type.
INSTANTIATE_TEST_SUITE_P(
    Files, LoadCredentialTest,
    ::testing::Values(
        LoadCase{"Full",
                 "{\"device_id\":\"d\",\"enrollment_token\":\"e\",\"shared_secret\":\"s\","
                 "\"approved_at\":\"a\",\"issued_at\":\"i\",\"updated_at\":\"u\"}",
                 Credential{"d", "e", "s", "a", "i", "u"}},
        LoadCase{"StoredAsWritten", "{\"device_id\": \"  d \\u00e9 \"}",
                 Credential{"  d \xC3\xA9 ", "", "", "", "", ""}},
        LoadCase{"NamesIgnoreCase", "{\"Device_ID\": \"d\", \"SHARED_SECRET\": \"s\"}",
                 Credential{"d", "", "s", "", "", ""}},
        LoadCase{"NamesIgnoreCaseBeyondASCII",
                 "{\"dev\\u0131ce_id\": \"d\", \"\\u017Fhared_\\u017Fecret\": \"s\", "
                 "\"\\u0130ssued_at\": \"i\", \"upd\\u00e4ted_at\": \"u\"}",
                 Credential{"d", "", "s", "", "i", ""}},
        LoadCase{"LastMemberWins",
                 "{\"device_id\": \"a\", \"DEVICE_ID\": \"b\", \"device_id\": \"c\"}",
                 Credential{"c", "", "", "", "", ""}},
        LoadCase{"NullLeavesEmpty", "{\"device_id\": null, \"issued_at\": \"i\"}",
                 Credential{"", "", "", "", "i", ""}},
        LoadCase{"UnknownMembersIgnored",
                 "{\"x\": 1, \"y\": [true, {\"device_id\": 5}], \"z\": {\"device_id\": {}}, "
                 "\"updated_at\": \"u\"}",
                 Credential{"", "", "", "", "", "u"}},
        LoadCase{"InvalidUTF8Replaced", "{\"device_id\": \"a\xFFz\"}",
                 Credential{"a\xEF\xBF\xBDz", "", "", "", "", ""}},
        LoadCase{"TopLevelNull", "null", kEmpty}, LoadCase{"EmptyObject", " { } \n", kEmpty},
        LoadCase{"NumberMember", "{\"shared_secret\": \"s\", \"device_id\": 12}", kEmpty},
        LoadCase{"BooleanMember", "{\"Issued_At\": false, \"shared_secret\": \"s\"}", kEmpty},
        LoadCase{"ObjectMember", "{\"shared_secret\": \"s\", \"device_id\": {}}", kEmpty},
        LoadCase{"ArrayMember", "{\"shared_secret\": \"s\", \"device_id\": [\"d\"]}", kEmpty},
        LoadCase{"BadDuplicate", "{\"device_id\": 1, \"device_id\": \"d\"}", kEmpty},
        LoadCase{"TopLevelArray", "[{\"device_id\": \"d\"}]", kEmpty},
        LoadCase{"TopLevelString", "\"d\"", kEmpty}, LoadCase{"TopLevelNumber", "7", kEmpty},
        LoadCase{"EmptyFile", "", kEmpty}, LoadCase{"Truncated", "{\"device_id\": \"d\"", kEmpty},
        LoadCase{"TrailingText", "{\"device_id\": \"d\"} x", kEmpty},
        LoadCase{"NotJSON", "device_id = d", kEmpty}),
    [](const ::testing::TestParamInfo<LoadCase>& p) { return std::string(p.param.name); });

TEST(LoadCredential, NothingAtThePathGivesTheEmptyRecord) {
  TempDir dir;
  // A path that cannot exist (a regular file on the way) and a dangling link hold
  // no record either: nothing there can hold an issued secret.
  const std::string underAFile = dir.write("plain", "{\"device_id\": \"d\"}") + "/credential.json";
  ASSERT_EQ(::symlink(dir.file("nowhere").c_str(), dir.file("dangling").c_str()), 0);
  // The empty path belongs here too: loading from it gives an empty record, whereas saveCredential
  // refuses it with an error.
  for (const std::string& path : {dir.file("missing.json"), dir.file("missing/credential.json"),
                                  underAFile, dir.file("dangling"), std::string()}) {
    Result<Credential> loaded = loadCredential(path);
    ASSERT_TRUE(loaded) << path << ": " << loaded.error().message();
    EXPECT_EQ(*loaded, kEmpty) << path;
  }
  // The bound is inclusive: a file of exactly 1 MiB is read.
  std::string padded = "{\"device_id\": \"d\"}";
  // Blanks after the closing brace are legal JSON, so the padding changes the size without
  // changing the record.
  padded.resize(kMaxCredentialFileBytes, ' ');
  EXPECT_EQ(loadCredential(dir.write("padded.json", padded)).value().DeviceID, "d");
}

// In a forked child run as root: becomes nobody, for whom a root-owned file of mode
// 0600 is as unreadable as for the service's own user.
void becomeNobody() {
  if (::geteuid() != 0) return;
  // The group has to change first, because after setuid the process no longer has the right to
  // change it. _exit ends the child without running the exit handlers it inherited from the test
  // process.
  if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(3);
}

// The counterpart to the test above: something is at the path, so loadCredential must return an
// error with the path and the reason, not an empty record. The files hold a valid token where they
// can, so a read that wrongly succeeds shows in the message.
TEST(LoadCredential, AFileThatExistsButCannotBeReadFailsWithItsReason) {
  TempDir dir;
  const std::string token = "{\"device_id\": \"issued\", \"shared_secret\": \"s\"}";
  struct Case {
    std::string name;
    std::function<std::string()> arrange;  // makes the file, returns its path
    std::string reason;
    bool asNobody = false;
  } cases[] = {
      {"directory", [&] { return dir.path(); }, "Is a directory"},
      {"symbolic link loop",
       [&] {
         const std::string a = dir.file("loop-a");
         EXPECT_EQ(::symlink(dir.file("loop-b").c_str(), a.c_str()), 0);
         EXPECT_EQ(::symlink(a.c_str(), dir.file("loop-b").c_str()), 0);
         return a;
       },
       "Too many levels of symbolic links"},
      // Nobody writes to the FIFO: a plain open of it would wait for ever.
      {"fifo",
       [&] {
         const std::string fifo = dir.file("credential.fifo");
         EXPECT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
         return fifo;
       },
       "not a regular file"},
      {"device", [] { return std::string("/dev/zero"); }, "not a regular file"},
      {"over 1 MiB",
       [&] {
         std::string big = token;
         big.resize(kMaxCredentialFileBytes + 1, ' ');
         return dir.write("big.json", big);
       },
       "file is larger than 1048576 bytes"},
      // Its size does not fit a 32-bit off_t: still a size, not an overflow.
      {"over 4 GiB",
       [&] {
         const std::string path = dir.write("huge.json", token);
         // Extends the file to 5 GiB without writing the data. The shift is done in 64 bits
         // because the result does not fit an int.
         EXPECT_EQ(::truncate(path.c_str(), static_cast<off_t>(int64_t{5} << 30)), 0);
         return path;
       },
       "file is larger than 1048576 bytes"},
      {"root's file, read by another user",
       [&] {
         // The state directory is the other user's; the file in it is not.
         const std::string state = dir.file("state");
         EXPECT_EQ(::mkdir(state.c_str(), 0700), 0);
         // Others need search permission on the outer directory; without it the refusal would come
         // from the path and not from the file.
         EXPECT_EQ(::chmod(dir.path().c_str(), 0711), 0);
         if (::geteuid() == 0) {
           EXPECT_EQ(::chown(state.c_str(), 65534, 65534), 0);
         }
         const std::string path = dir.write("state/credential.json", token);
         // Run as root, mode 0600 already shuts out the other user. Otherwise the reader owns the
         // file, and it takes mode 0 to refuse the read.
         EXPECT_EQ(::chmod(path.c_str(), ::geteuid() == 0 ? 0600 : 0), 0);
         return path;
       },
       "Permission denied", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = c.arrange();
    // The file is arranged in the parent, with its rights, and just the load runs in the child.
    // Dropping root there does not affect later cases, and the limit turns a read that hangs into
    // a failure.
    auto message = callInChild(
        [&] {
          if (c.asNobody) becomeNobody();
          Result<Credential> loaded = loadCredential(path);
          return loaded ? "loaded " + credentialFileText(*loaded) : loaded.error().message();
        },
        10s);
    ASSERT_TRUE(message) << "the read did not return";
    EXPECT_EQ(*message, "cannot read credential file " + path + ": " + c.reason);
  }
}

TEST(RandomHex, LowerCaseHexOfTheLengthAsked) {
  Result<std::string> a = randomHex(32);
  Result<std::string> b = randomHex(32);
  ASSERT_TRUE(a);
  ASSERT_TRUE(b);
  // The argument counts random bytes, and one byte makes two digits: 32 give 64, 3 give 6 and 0
  // gives an empty string.
  EXPECT_THAT(*a, MatchesRegex("[0-9a-f]{64}"));
  EXPECT_NE(*a, *b);
  EXPECT_EQ(randomHex(0).value(), "");
  EXPECT_THAT(randomHex(3).value(), MatchesRegex("[0-9a-f]{6}"));
}

// The ID is trimmed first, and then exactly bridge-test-1 counts as not configured. Another case
// or a longer name, such as bridge-test-12, is kept.
TEST(Identity, ConfiguredDeviceID) {
  const std::pair<const char*, const char*> cases[] = {
      {"", ""},
      {"bridge-test-1", ""},
      {" \tbridge-test-1\n", ""},
      {"Bridge-Test-1", "Bridge-Test-1"},
      {"bridge-test-12", "bridge-test-12"},
      {"  abc ", "abc"},
  };
  for (const auto& [configured, want] : cases) {
    Config cfg;
    cfg.DeviceID = configured;
    EXPECT_EQ(configuredDeviceID(cfg), want) << configured;
  }
}

// The cached ID wins over the configured one unless it is blank. bridge-test-1 still counts as not
// configured, so without a cached ID the result is empty.
TEST(Identity, EffectiveDeviceID) {
  const struct {
    const char* configured;
    const char* cached;
    const char* want;
  } cases[] = {
      {"abc", "", "abc"},     {"abc", "   ", "abc"},       {"abc", " srv-1 ", "srv-1"},
      {"", "srv-1", "srv-1"}, {" bridge-test-1 ", "", ""}, {"bridge-test-1", "srv-1", "srv-1"},
      {"", "", ""},
  };
  for (const auto& c : cases) {
    Config cfg;
    cfg.DeviceID = c.configured;
    Credential cred;
    cred.DeviceID = c.cached;
    EXPECT_EQ(effectiveDeviceID(cfg, cred), c.want) << c.configured << " / " << c.cached;
  }
}

// The order is the reverse of the device ID: a configured secret wins, and the issued one is used
// when the configured one is blank. Both are trimmed.
TEST(Identity, EffectiveSharedSecret) {
  const struct {
    const char* configured;
    const char* cached;
    const char* want;
  } cases[] = {
      {"", "", ""},
      {"", " issued ", "issued"},
      {"   ", " issued\t", "issued"},
      {" mine ", "issued", "mine"},
      {"mine", "", "mine"},
  };
  for (const auto& c : cases) {
    Config cfg;
    cfg.SharedSecret = c.configured;
    Credential cred;
    cred.SharedSecret = c.cached;
    EXPECT_EQ(effectiveSharedSecret(cfg, cred), c.want) << c.configured << " / " << c.cached;
  }
}

}  // namespace
}  // namespace quorvel
