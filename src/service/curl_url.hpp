// URLs as libcurl's own parser reads them, for the decisions that must agree with
// what a request connects to and sends: the origin of a URL, and a URL shown to a
// person without its password.
#pragma once

#include <string>
#include <string_view>

#include "common/error.hpp"

namespace quorvel {

// Where a URL connects: scheme, host and port.
struct UrlOrigin {
  std::string scheme;  // lower case
  std::string host;    // as written; an IPv6 literal keeps its brackets
  long port = 0;       // from the URL, or its scheme's default
};

// The same scheme, host (ASCII letters in any case) and port.
bool sameOrigin(const UrlOrigin& a, const UrlOrigin& b);

// The origin of `url`, which must name its scheme. Errors: "invalid url: <curl's
// reason>" when libcurl cannot parse it.
Result<UrlOrigin> urlOrigin(const std::string& url);

// urlOrigin, for the URLs a request may start from: besides its errors,
// "unsupported protocol scheme "S"" for a scheme other than http and https.
Result<UrlOrigin> httpURLOrigin(const std::string& url);

// `url` for showing to a person, its password "***". The password is the one
// libcurl reads from the URL, in every form it accepts (one to three slashes after
// the scheme, for one): where it is written in `url` it is replaced there and the
// rest is shown as written; should it not be found as written, the URL is shown as
// libcurl writes it. A URL that libcurl cannot parse is never sent, but may still
// hold a password: there everything between the first ':' after the scheme and its
// slashes and the last '@' of the URL is replaced. A URL without a password is
// returned as written.
std::string withoutPassword(std::string_view url);

}  // namespace quorvel
