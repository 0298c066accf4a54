// Name lookups that never get an answer: the request's time limit bounds them, and
// the lookups they leave running are bounded.
#include "service/name_lookups.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <dirent.h>

#include <chrono>
#include <optional>
#include <string>
#include <thread>

#include "service/http.hpp"
#include "support/child_call.hpp"
#include "support/files.hpp"
#include "support/http_server.hpp"
#include "support/silent_name_server.hpp"

namespace quorvel {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// The bound that the manual page states.
constexpr size_t kBound = 4;
static_assert(kBound == kMaxLeftoverLookups);

size_t threadCount() {
  size_t n = 0;
  if (DIR* dir = opendir("/proc/self/task")) {
    while (const dirent* e = readdir(dir)) n += e->d_name[0] != '.';
    closedir(dir);
  }
  return n;
}

TEST(NameLookups, TheTimeLimitBoundsALookupAndLeftoverLookupsAreBounded) {
  testing::SilentNameServer dns;
  if (!dns.unusable().empty()) GTEST_SKIP() << dns.unusable();
  testing::TempDir dir;
  // The system's resolver gives up after 10 s.
  const std::string resolvConf = dir.write("resolv.conf", dns.resolvConf(10, 1));
  const std::string nsswitchConf = dir.write("nsswitch.conf", testing::kHostsFromDNS);
  // In a child of its own, whose only threads are those of the lookups and of the
  // server it starts. The parent has no thread but its own when it forks: qemu-user
  // (the board architectures' tests) cannot fork a process of several threads safely.
  const std::optional<std::string> result = testing::callInChild(
      [&]() -> std::string {
        if (std::string failed =
                testing::usePrivateResolver(resolvConf.c_str(), nsswitchConf.c_str());
            !failed.empty()) {
          return "skip: " + failed;
        }
        testing::TestHttpServer literal;
        literal.on("GET", "/",
                   [](auto&, httplib::Response& res) { res.set_content("ok", "text/plain"); });
        // The server starts its worker threads after it reports running, and has them
        // all once it has answered: one request first, so that none of them is taken
        // for a lookup left running.
        HttpRequest warmUp;
        warmUp.url = literal.baseURL() + "/";
        if (Result<HttpResponse> r = sendHTTP(HttpClient{}, warmUp); !r || r->status != 200) {
          return std::string("the test server did not answer");
        }
        const size_t threadsBefore = threadCount();
        ScopedHttpTimeLimit limit(300ms);
        // As the bridge's report is asked for: through a pool, read in large blocks.
        ConnectionPool pool;
        HttpClient client;
        client.connections = &pool;
        HttpRequest request;
        request.successBody = {16 << 20, false};
        std::string out;
        auto send = [&](const std::string& url) {
          request.url = url;
          const auto start = std::chrono::steady_clock::now();
          Result<HttpResponse> r = sendHTTP(client, request);
          const auto took = std::chrono::steady_clock::now() - start;
          out += r ? "status " + std::to_string(r->status) : r.error().message();
          out += took < 2s ? " (within the limit)\n" : " (took too long)\n";
        };
        const std::string hung = "http://bridge.lookup-hangs.test:8080/report";
        for (size_t i = 0; i < kBound; ++i) send(hung);
        out += "threads left: " + std::to_string(threadCount() - threadsBefore) + "\n";
        send(hung);                     // one more would be a fifth thread: not started
        send(literal.baseURL() + "/");  // an address needs no lookup
        out += "threads left: " + std::to_string(threadCount() - threadsBefore) + "\n";
        // Once the resolver has given up, lookups start again.
        for (int i = 0; i < 200 && threadCount() > threadsBefore; ++i) {
          std::this_thread::sleep_for(100ms);
        }
        send(hung);
        return out;
      },
      60s);
  ASSERT_TRUE(result) << "the child did not answer";
  if (result->starts_with("skip: ")) GTEST_SKIP() << "no private mount namespace: " << *result;

  std::vector<std::string> lines;
  for (size_t from = 0, end; (end = result->find('\n', from)) != std::string::npos;
       from = end + 1) {
    lines.push_back(result->substr(from, end - from));
  }
  ASSERT_EQ(lines.size(), kBound + 5) << *result;
  const std::string timedOut = "timeout was reached: resolving timed out after";
  for (size_t i = 0; i < kBound; ++i) {
    EXPECT_THAT(lines[i], StartsWith(timedOut)) << *result;
    EXPECT_THAT(lines[i], HasSubstr("(within the limit)")) << *result;
  }
  EXPECT_EQ(lines[kBound], "threads left: 4");
  EXPECT_EQ(lines[kBound + 1],
            "couldn't resolve host name: lookup of bridge.lookup-hangs.test not started: 4 earlier "
            "lookups have not ended (within the limit)");
  EXPECT_EQ(lines[kBound + 2], "status 200 (within the limit)");
  EXPECT_EQ(lines[kBound + 3], "threads left: 4");
  EXPECT_THAT(lines[kBound + 4], StartsWith(timedOut)) << *result;
}

}  // namespace
}  // namespace quorvel
