// One version for everything: the build's (CMakeLists.txt's project()), which the
// wire carries; packaging/changelog's newest entry must name the same, or the
// package would describe a release that it is not.
#include "common/version.hpp"

#include <gmock/gmock.h>

#include <string>

#include "support/files.hpp"

namespace quorvel {
namespace {

TEST(Version, TheChangelogAndTheUserAgentFollowTheBuild) {
  const std::string changelog = testing::readFileOrEmpty(QUORVEL_SOURCE_DIR "/packaging/changelog");
  const std::string first = changelog.substr(0, changelog.find('\n'));
  EXPECT_THAT(first,
              ::testing::StartsWith("quorvel-cbridge (" + std::string(collectorVersion) + ") "))
      << "packaging/changelog's first entry must name the version of CMakeLists.txt's project()";
  EXPECT_EQ(userAgent, "quorvel-cbridge/" + std::string(collectorVersion));
}

}  // namespace
}  // namespace quorvel
