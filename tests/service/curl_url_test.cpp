#include "service/curl_url.hpp"

#include <gtest/gtest.h>

#include <string>

namespace quorvel {
namespace {

TEST(WithoutPassword, MasksThePasswordLibcurlReads) {
  struct Case {
    std::string url, shown;
  } cases[] = {
      {"https://user:s3cret@h.example:8443/p?q", "https://user:***@h.example:8443/p?q"},
      {"http://u:p:q@h", "http://u:***@h"},  // the first ':' starts the password
      {"http://:p@h", "http://:***@h"},      // an empty user name
      {"http://u:@h/", "http://u:***@h/"},   // an empty password
      {"http://u:p%40w@h/", "http://u:***@h/"},
      {"HTTP://U:P@HOST:80/", "HTTP://U:***@HOST:80/"},
      // One or three slashes after the scheme: libcurl connects all the same.
      {"http:/u:pw@h/report", "http:/u:***@h/report"},
      {"http:///u:pw@h/report", "http:///u:***@h/report"},
      {"https:/u:pw@h:1", "https:/u:***@h:1"},
      // Not URLs libcurl reads: still nothing between the user and the last '@'.
      {"http://u:p#w@h/report?netwatchfile", "http://u:***@h/report?netwatchfile"},
      {"http://u:p/w@h/report", "http://u:***@h/report"},
      {"http://u:p?w@h", "http://u:***@h"},
      {"http://u:p@x@h/", "http://u:***@h/"},
      {"//u:p@h", "//u:***@h"},
      {"h.example/u:p@x", "h.example/u:***@x"},
      // No password: as written.
      {"http://user@h:1/", "http://user@h:1/"},
      {"http://h:1/a:b@c", "http://h:1/a:b@c"},  // '@' and ':' in the path
      {"http://h?u:p@x", "http://h?u:p@x"},
      {"http://h#@evil:1", "http://h#@evil:1"},
      {"http://127.0.0.1:9", "http://127.0.0.1:9"},
      {"http:", "http:"},
      {"", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(withoutPassword(c.url), c.shown) << c.url;
}

TEST(UrlOrigin, SchemeHostAndPortAsLibcurlConnects) {
  struct Case {
    std::string a, b;
    bool same;
  } cases[] = {
      {"http://h/x", "http://h:80/y?z", true},
      {"HTTP://H.Example/", "http://h.example", true},
      {"https://h", "https://h:443", true},
      {"http://u:p@h:8080/", "http://h:8080", true},
      {"http:/h/x", "http://h/", true},
      {"http://[::1]:8/", "http://[::1]:8", true},
      {"http://h", "https://h", false},
      {"http://h", "http://h:81", false},
      {"http://127.0.0.1", "http://localhost", false},
  };
  for (const Case& c : cases) {
    Result<UrlOrigin> a = urlOrigin(c.a);
    Result<UrlOrigin> b = urlOrigin(c.b);
    ASSERT_TRUE(a && b) << c.a << " " << c.b;
    EXPECT_EQ(sameOrigin(*a, *b), c.same) << c.a << " " << c.b;
  }
  EXPECT_EQ(urlOrigin("http://h:99999/").error().message(),
            "invalid url: port number was not a decimal number between 0 and 65535");
}

// Schemes that one libcurl build speaks and another does not (the static ARMv6 build
// has HTTP and HTTPS only), and one that none does: the same message for each.
TEST(UrlOrigin, OtherSchemesAlikeWhateverLibcurlWasBuiltWith) {
  for (const std::string scheme : {"ftp", "ldap", "gopher", "smtp", "x-unknown"}) {
    const std::string url = scheme + "://u:pw@h/x";
    Result<UrlOrigin> origin = urlOrigin(url);
    ASSERT_TRUE(origin) << url << ": " << origin.error().message();
    EXPECT_EQ(origin->scheme, scheme);
    EXPECT_EQ(httpURLOrigin(url).error().message(),
              "unsupported protocol scheme \"" + scheme + "\"");
    EXPECT_EQ(withoutPassword(url), scheme + "://u:***@h/x");
  }
}

}  // namespace
}  // namespace quorvel
