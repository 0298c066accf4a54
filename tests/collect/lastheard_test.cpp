#include "collect/lastheard.hpp"

#include <gtest/gtest.h>

#include "common/text.hpp"

namespace quorvel {
namespace {

TEST(SplitNonEmptyLines, TrimsAndDropsBlankLines) {
  struct Case {
    std::string in;
    std::vector<std::string> want;
  } cases[] = {
      {"", {}},
      {"\n\n \t\r\n\xC2\xA0\n", {}},
      {"a\r\nb\nc", {"a", "b", "c"}},
      {"  a b \t\r\n\xE3\x80\x80x\xC2\x85\n", {"a b", "x"}},
      {"a\rb\n\rc\r", {"a\rb", "c"}},
      {"\xFF \n", {"\xFF"}},
  };
  for (const auto& c : cases) EXPECT_EQ(splitNonEmptyLines(c.in), c.want) << quoted(c.in);
}

TEST(LastheardPayload, SerialisesMembersInOrderWithOmissions) {
  LastheardPayload p;
  p.Rows = {rawLastheardRow("a \"q\""), rawLastheardRow("bad \xFF byte")};
  EXPECT_EQ(p.toJSON().value(), R"({"source":"netwatchfile","rows":[{"raw":"a \"q\""},{"raw":"bad )"
                                "\xEF\xBF\xBD"
                                R"( byte"}]})");

  p.Rows.clear();
  p.Progress = std::string("p");
  p.Metadata = {{"device_id", "dev-1"}, {"collector_version", "v"}};
  EXPECT_EQ(p.toJSON().value(), R"({"source":"netwatchfile","progress":"p","rows":[],)"
                                R"("metadata":{"collector_version":"v","device_id":"dev-1"}})");
}

}  // namespace
}  // namespace quorvel
