/*
 * Runs parseURLAuthority over tables of URLs: the first test compares the parts of those it
 * accepts, the second lists those for which it must return nothing.
 */
#include "common/url.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace quorvel {
namespace {

TEST(ParseURLAuthority, SplitsSchemeHostAndPort) {
  struct Case {
    std::string url, scheme, host, afterHost, port;
  } cases[] = {
      {"https://h.example:8443/p?q#f", "https", "h.example", ":8443", "8443"},
      {"HTTP://User:pw@Host", "HTTP", "Host", "", ""},
      {"http://a@b:c@h:1", "http", "h", ":1", "1"},  // user information up to the last '@'
      {"a+b.c-1://h", "a+b.c-1", "h", "", ""},
      {"//h/x", "", "h", "", ""},
      {"http://[::1]:80/", "http", "::1", ":80", "80"},
      {"http://[::1]x", "http", "::1", "x", ""},
      {"http://[a]:1]", "http", "a", ":1]", "1]"},   // the first ']' ends the host
      {"http://h:1:2", "http", "h", ":1:2", "1:2"},  // so does the first ':'
      {"http://h:", "http", "h", ":", ""},
      {"http://h?x=//y@z:1", "http", "h", "", ""},
      {"http://h#@evil:1", "http", "h", "", ""},
      {"http://", "http", "", "", ""},
  };
  for (const Case& c : cases) {
    std::optional<UrlAuthority> parts = parseURLAuthority(c.url);
    ASSERT_TRUE(parts) << c.url;
    EXPECT_EQ(parts->scheme, c.scheme) << c.url;
    EXPECT_EQ(parts->host, c.host) << c.url;
    EXPECT_EQ(parts->afterHost, c.afterHost) << c.url;
    EXPECT_EQ(parts->port(), c.port) << c.url;
  }
}

TEST(ParseURLAuthority, NoAuthorityOrUnclosedBracket) {
  // A scheme may be absent, as in "//h/x" above, but not empty before its colon. In the last URL
  // the ']' comes after the '/' that ends the authority, so the bracket counts as unclosed.
  for (const char* url : {"", "h.example", "http:h", "http:/h", "://h", "1http://h", "ht tp://h",
                          "?//h", "http://[::1", "http://u@[::1:80/]"}) {
    EXPECT_FALSE(parseURLAuthority(url)) << url;
  }
}

}  // namespace
}  // namespace quorvel
