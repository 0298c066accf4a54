/*
 * Checks which proxy a URL gets from a set of proxy settings, and how those settings are read from
 * the process environment. An empty result means that no proxy is used. The first two tests build
 * the settings by hand, so only the last one touches real variables, through ScopedEnv.
 */
#include "collect/proxy_env.hpp"

#include <gtest/gtest.h>

#include <optional>

#include "support/scoped_env.hpp"

namespace quorvel {
namespace {

using quorvel::testing::ScopedEnv;

TEST(ProxyForURL, LoopbackIsNeverProxied) {
  ProxyEnvironment env{"http://proxy:3128", "http://sproxy:3128", ""};
  struct Case {
    const char* url;
    const char* want;
  } cases[] = {
      {"http://bridge.example:8080/cbridge", "http://proxy:3128"},
      {"https://bridge.example", "http://sproxy:3128"},
      {"HTTP://Bridge.Example", "http://proxy:3128"},
      {"ftp://bridge.example", ""},
      {"bridge.example", ""},
      {"http://localhost:42420", ""},
      {"http://LocalHost./x", ""},
      {"http://bridge.localhost", ""},
      {"http://127.0.0.1:42420", ""},
      {"http://127.9.8.7", ""},
      {"http://127.1/", ""},
      {"http://user:pw@127.0.0.1/", ""},
      {"http://[::1]:8080/", ""},
      {"http://[::ffff:127.0.0.1]/", ""},
      {"http://128.0.0.1", "http://proxy:3128"},
      {"http://[::2]", "http://proxy:3128"},
      {"http://localhost.example", "http://proxy:3128"},
  };
  for (const auto& c : cases) EXPECT_EQ(proxyForURL(env, c.url), c.want) << c.url;
}

TEST(ProxyForURL, NoProxyEntries) {
  ProxyEnvironment env{"proxy:3128", "", ""};
  // A name also covers its subdomains, but only at a dot, so badexample.com is still proxied. An
  // entry with a port holds for that port alone: ported.test without one means port 80, not 81.
  // IPv6 entries compare as addresses, so 2001:db8:0::1 matches 2001:db8::1.
  env.NoProxy =
      "Example.com, .corp.test ,*.wild.test,10.0.0.0/8,192.168.1.5,[fe80::1]:8080,"
      "ported.test:81, 2001:db8::1,,";
  const std::string proxied = "http://proxy:3128";  // a bare host:port is an http proxy
  struct Case {
    const char* url;
    std::string want;
  } cases[] = {
      {"http://example.com", ""},         {"http://a.b.EXAMPLE.com:9/", ""},
      {"http://badexample.com", proxied}, {"http://example.com.evil", proxied},
      {"http://corp.test", ""},           {"http://x.corp.test", ""},
      {"http://x.wild.test", ""},         {"http://10.200.0.1", ""},
      {"http://11.0.0.1", proxied},       {"http://192.168.1.5:8080", ""},
      {"http://192.168.1.6", proxied},    {"http://[fe80::1]:8080", ""},
      {"http://[fe80::1]:8081", proxied}, {"http://ported.test:81", ""},
      {"http://ported.test", proxied},    {"http://[2001:db8:0::1]/", ""},
      {"https://example.org", ""},  // no https proxy set
  };
  for (const auto& c : cases) EXPECT_EQ(proxyForURL(env, c.url), c.want) << c.url;

  // A lone * excludes every host, also when it follows other entries and has blanks around it.
  env.NoProxy = "a.test, * ";
  EXPECT_EQ(proxyForURL(env, "http://anything.example"), "");
}

TEST(ProxyEnvironmentFromProcess, LowerCaseWinsWhenSet) {
  ScopedEnv a("http_proxy", "http://lower:1");
  ScopedEnv b("HTTP_PROXY", "http://upper:1");
  // Set but empty counts as not set, so the upper-case value is used.
  ScopedEnv c("https_proxy", "");
  ScopedEnv d("HTTPS_PROXY", "http://upper:2");
  ScopedEnv e("no_proxy", std::nullopt);
  ScopedEnv f("NO_PROXY", "example.com");
  ProxyEnvironment env = proxyEnvironmentFromProcess();
  EXPECT_EQ(env.HTTPProxy, "http://lower:1");
  EXPECT_EQ(env.HTTPSProxy, "http://upper:2");
  EXPECT_EQ(env.NoProxy, "example.com");
}

}  // namespace
}  // namespace quorvel
