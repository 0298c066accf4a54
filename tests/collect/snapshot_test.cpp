/*
 * Checks how a config file gets from disk to its stored and sent forms. loadUploadedFile takes a
 * snapshot, sanitizeConfigFile normalizes its text, buildConfigPayload makes a raw and a sent
 * payload, and toJSON and saveRawConfigPayload write the same fields compactly and indented. The
 * tests work on real files in temporary directories, since links, FIFOs, sizes and inodes decide
 * the results.
 */
#include "collect/snapshot.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <nlohmann/json.hpp>

#include "common/crypto.hpp"
#include "common/files.hpp"
#include "support/child_call.hpp"
#include "support/files.hpp"

namespace quorvel {
namespace {

using quorvel::testing::callInChild;
using quorvel::testing::TempDir;
using quorvel::testing::writeTextFile;
using namespace std::chrono_literals;

// Flags of 0 make utimensat follow a link. A failed ASSERT leaves this helper only, so the calling
// test goes on.
void setModified(const std::string& path, time_t sec, long nsec) {
  struct timespec times[2] = {{sec, nsec}, {sec, nsec}};
  ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
}

// Switches the process time zone for one scope. localtime_r need not reread TZ, so tzset follows
// each change.
class ScopedTZ {
 public:
  explicit ScopedTZ(const char* tz) {
    if (const char* old = getenv("TZ")) old_ = old;
    setenv("TZ", tz, 1);
    tzset();
  }
  ~ScopedTZ() {
    if (old_.empty()) {
      unsetenv("TZ");
    } else {
      setenv("TZ", old_.c_str(), 1);
    }
    tzset();
  }

 private:
  // A copy, because setenv may overwrite what getenv points to. Empty means nothing to restore,
  // and TZ is unset.
  std::string old_;
};

// Kolkata is at UTC+5:30, so local time would read 17:30:05. Name and path must be those of the
// link, while time and content come from its target.
TEST(LoadUploadedFile, SnapshotFollowsLinksAndUsesUTC) {
  ScopedTZ tz("Asia/Kolkata");
  TempDir dir;
  const std::string target = dir.file("rncp.ini");
  writeTextFile(target, "[General]\r\npassword=x\r\n");
  // One nanosecond short of 12:00:06: the fraction is dropped, not rounded.
  setModified(target, 1774958405, 999999999);  // 2026-03-31T12:00:05.999999999Z
  ASSERT_EQ(symlink(target.c_str(), dir.file("link.ini").c_str()), 0);

  auto f = loadUploadedFile(dir.file("link.ini"));
  ASSERT_TRUE(f) << f.error().message();
  EXPECT_EQ(f->Name, "link.ini");
  EXPECT_EQ(f->Path, dir.file("link.ini"));
  EXPECT_EQ(f->SizeBytes, 23);
  EXPECT_EQ(f->ModifiedAt, "2026-03-31T12:00:05Z");
  EXPECT_EQ(f->Content, "[General]\r\npassword=x\r\n");
  EXPECT_EQ(f->SHA256, sha256Hex("[General]\r\npassword=x\r\n"));
}

TEST(LoadUploadedFile, SizeIsThatOfTheBytesRead) {
  // A regular file whose metadata says 0 bytes: the size sent must match the content.
  auto f = loadUploadedFile("/proc/self/status");
  ASSERT_TRUE(f) << f.error().message();
  EXPECT_GT(f->Content.size(), 0u);
  EXPECT_EQ(f->SizeBytes, static_cast<int64_t>(f->Content.size()));
}

TEST(LoadUploadedFile, Errors) {
  TempDir dir;
  struct Case {
    std::string path, want;
  } cases[] = {
      {"", "config path is required"},
      {" \t", "config path is required"},
      {dir.file("missing.ini"), "stat " + dir.file("missing.ini") + ": no such file or directory"},
      {dir.file(""), "config path is a directory: " + dir.file("")},
  };
  for (const auto& c : cases) {
    auto f = loadUploadedFile(c.path);
    ASSERT_FALSE(f) << c.path;
    EXPECT_EQ(f.error().message(), c.want);
  }
}

TEST(LoadUploadedFile, RefusesFilesOverSixteenMebibytes) {
  TempDir dir;
  const std::string path = dir.file("big.ini");
  writeTextFile(path, "");
  // One byte over 16 * 1024 * 1024 = 16777216.
  ASSERT_EQ(truncate(path.c_str(), kMaxConfigFileBytes + 1), 0);  // sparse
  auto big = loadUploadedFile(path);
  ASSERT_FALSE(big);
  EXPECT_EQ(big.error().message(), path + ": file is larger than 16777216 bytes");

  // The limit itself is allowed; the hole reads as zero bytes.
  ASSERT_EQ(truncate(path.c_str(), kMaxConfigFileBytes), 0);
  auto atLimit = loadUploadedFile(path);
  ASSERT_TRUE(atLimit) << atLimit.error().message();
  EXPECT_EQ(atLimit->Content.size(), kMaxConfigFileBytes);
}

TEST(LoadUploadedFile, WhatIsNotARegularFileFailsAtOnce) {
  TempDir dir;
  const std::string fifo = dir.file("rncp.ini");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0644), 0);
  const std::string linkToFifo = dir.file("link.ini");
  ASSERT_EQ(::symlink(fifo.c_str(), linkToFifo.c_str()), 0);
  struct Case {
    std::string path, want;
  } cases[] = {
      // Nobody writes to the FIFO: a plain open of it would wait for ever.
      {fifo, "config path is not a regular file: " + fifo},
      {linkToFifo, "config path is not a regular file: " + linkToFifo},
      // A device that never ends, and one that is always empty.
      {"/dev/zero", "config path is not a regular file: /dev/zero"},
      {"/dev/null", "config path is not a regular file: /dev/null"},
      {dir.path(), "config path is a directory: " + dir.path()},
  };
  for (const auto& c : cases) {
    // After 10 seconds a hanging read becomes an empty result. The string holds the error or the
    // byte count, so a file accepted by mistake shows in the comparison.
    auto got = callInChild(
        [&] {
          auto f = loadUploadedFile(c.path);
          return f ? "read " + std::to_string(f->Content.size()) + " bytes" : f.error().message();
        },
        10s);
    ASSERT_TRUE(got) << c.path << ": the read did not return";
    EXPECT_EQ(*got, c.want);
  }
}

// Empty text becomes a single newline, so the size goes from 0 to 1 and the digest follows. Name,
// path and time stay.
TEST(SanitizeConfigFile, RecomputesSizeAndDigestOnly) {
  UploadedFile empty{"a.ini", "/x/a.ini", 0, "2026-03-31T12:00:05Z", sha256Hex(""), ""};
  UploadedFile s = sanitizeConfigFile(empty);
  EXPECT_EQ(s,
            (UploadedFile{"a.ini", "/x/a.ini", 1, "2026-03-31T12:00:05Z", sha256Hex("\n"), "\n"}));

  // CR LF becomes LF, and the unfinished last line gets a newline.
  UploadedFile crlf{"a.ini", "/x/a.ini", 9, "", sha256Hex("k=v\r\nx=y"), "k=v\r\nx=y"};
  EXPECT_EQ(sanitizeConfigFile(crlf).Content, "k=v\nx=y\n");
  EXPECT_EQ(sanitizeConfigFile(crlf).SHA256, sha256Hex("k=v\nx=y\n"));
}

TEST(BuildConfigPayload, SentCopyIsMaskedOnlyWhenAsked) {
  TempDir dir;
  const std::string path = dir.file("rncp.ini");
  writeTextFile(path, "[Bridge]\npassword = hunter2\n");

  auto masked = buildConfigPayload(path, true);
  ASSERT_TRUE(masked);
  // The mask covers all that follows the equals sign, the blank included, and the text gains a
  // second newline at its end. Raw keeps the file's bytes.
  EXPECT_EQ(masked->Sent.Files.at(0).Content, "[Bridge]\npassword =xxxxxxxx\n\n");
  EXPECT_EQ(masked->Raw.Files.at(0).Content, "[Bridge]\npassword = hunter2\n");
  EXPECT_EQ(masked->Sent.Files.at(0).ModifiedAt, masked->Raw.Files.at(0).ModifiedAt);
  EXPECT_TRUE(masked->Sent.Metadata.empty());

  auto plain = buildConfigPayload(path, false);
  ASSERT_TRUE(plain);
  // Without masking the text is not normalized either: no newline is added.
  EXPECT_EQ(plain->Sent.Files, plain->Raw.Files);

  auto missing = buildConfigPayload(dir.file("none"), true);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "stat " + dir.file("none") + ": no such file or directory");
}

// The content is seven bytes, as the size says: k, =, 0xFF, <, &, > and the newline. 0xFF is not
// valid UTF-8. The metadata is listed out of key order to show that the output sorts it.
ConfigPayload samplePayload() {
  ConfigPayload p;
  p.Files.push_back({"a.ini", "/etc/a.ini", 7, "", "d1", "k=\xFF<&>\n"});
  p.Metadata = {{"device_id", "dev-1"}, {"collector_version", "2026.03.31.3"}};
  return p;
}

TEST(ConfigPayload, CompactJSONWithOmissions) {
  ConfigPayload p = samplePayload();
  // The empty time leaves its member out. size_bytes stays 7 although the replacement character
  // takes three bytes. Those bytes need an ordinary literal, as a raw string does not interpret
  // escapes.
  EXPECT_EQ(p.toJSON().value(),
            R"({"source":"rncp_ini","files":[{"name":"a.ini","path":"/etc/a.ini","size_bytes":7,)"
            R"("sha256":"d1","content":"k=)"
            "\xEF\xBF\xBD"
            R"(\u003c\u0026\u003e\n"}],)"
            R"("metadata":{"collector_version":"2026.03.31.3","device_id":"dev-1"}})");

  p.Metadata.clear();
  p.Files[0].ModifiedAt = "2026-03-31T12:00:05Z";
  EXPECT_EQ(p.toJSON().value(),
            R"({"source":"rncp_ini","files":[{"name":"a.ini","path":"/etc/a.ini","size_bytes":7,)"
            R"("modified_at":"2026-03-31T12:00:05Z","sha256":"d1","content":"k=)"
            "\xEF\xBF\xBD"
            R"(\u003c\u0026\u003e\n"}]})");
}

TEST(SaveRawConfigPayload, SameSnapshotIsNotWrittenAgainWhileTheFileIsIntact) {
  TempDir dir;
  const std::string path = dir.file("raw.json");
  // A real write replaces the file and changes its inode, which tells a skipped write from a
  // repeated one with equal bytes.
  auto inode = [&] {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 ? st.st_ino : 0;
  };
  ASSERT_TRUE(saveRawConfigPayload(path, samplePayload()));
  const ino_t first = inode();
  ASSERT_TRUE(saveRawConfigPayload(path, samplePayload()));
  EXPECT_EQ(inode(), first);

  ConfigPayload edited = samplePayload();
  // Size and digest keep their sample values, so a changed content alone must cause the write.
  edited.Files[0].Content = "k=w\n";
  ASSERT_TRUE(saveRawConfigPayload(path, edited));
  EXPECT_NE(inode(), first);
  EXPECT_EQ(readWholeFile(path).value(), rawConfigPayloadText(edited));
}

TEST(SaveRawConfigPayload, IndentedPrivateFile) {
  TempDir dir;
  const std::string path = dir.file("state/raw.json");
  ASSERT_TRUE(saveRawConfigPayload(path, samplePayload()));
  EXPECT_EQ(readWholeFile(path).value(),
            "{\n"
            "  \"source\": \"rncp_ini\",\n"
            "  \"files\": [\n"
            "    {\n"
            "      \"name\": \"a.ini\",\n"
            "      \"path\": \"/etc/a.ini\",\n"
            "      \"size_bytes\": 7,\n"
            "      \"sha256\": \"d1\",\n"
            "      \"content\": \"k=\xEF\xBF\xBD\\u003c\\u0026\\u003e\\n\"\n"
            "    }\n"
            "  ],\n"
            "  \"metadata\": {\n"
            "    \"collector_version\": \"2026.03.31.3\",\n"
            "    \"device_id\": \"dev-1\"\n"
            "  }\n"
            "}");
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  // The mask drops the file type bits. The raw payload is the unmasked one, so only the owner may
  // read it.
  EXPECT_EQ(st.st_mode & 07777, 0600u);

  // The same document as the body sent, field for field.
  ConfigPayload dated = samplePayload();
  dated.Files[0].ModifiedAt = "2026-03-31T12:00:05Z";
  dated.Files[0].Content = "a\fb\xE2\x80\xA9\x01\r\t\"\\";
  // Parsing takes the layout out of the comparison; differing escapes would still show if they
  // decoded differently.
  EXPECT_EQ(nlohmann::json::parse(rawConfigPayloadText(dated)),
            nlohmann::json::parse(dated.toJSON().value()));

  // A blank path turns saving off: the call succeeds and creates nothing.
  EXPECT_TRUE(saveRawConfigPayload(" \t", samplePayload()));
  EXPECT_FALSE(std::filesystem::exists(" \t"));

  // A regular file stands where the parent directory is needed, so the error names the parent.
  writeTextFile(dir.file("plain"), "x");
  auto blocked = saveRawConfigPayload(dir.file("plain/raw.json"), samplePayload());
  ASSERT_FALSE(blocked);
  EXPECT_EQ(blocked.error().message(), "mkdir " + dir.file("plain") + ": not a directory");
}

}  // namespace
}  // namespace quorvel
