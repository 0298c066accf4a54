#include "service/curl_url.hpp"

#include <cstdlib>
#include <optional>

#include "common/text.hpp"
#include "service/curl_easy.hpp"

namespace quorvel {
namespace {

// One part of a parsed URL as libcurl holds it (nothing decoded), or nullopt when
// the URL has no such part.
std::optional<std::string> part(CURLU* u, CURLUPart which, unsigned int flags = 0) {
  char* text = nullptr;
  if (curl_url_get(u, which, &text, flags) != CURLUE_OK || text == nullptr) return std::nullopt;
  std::string copy(text);
  curl_free(text);
  return copy;
}

// `url` parsed the way a request's URL is (its scheme named), or null. Any scheme
// parses, whether or not libcurl was built with its protocol: what a URL says must
// not depend on the build.
CurlURL parsed(const std::string& url) {
  CurlURL u(curl_url());
  if (u == nullptr ||
      curl_url_set(u.get(), CURLUPART_URL, url.c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK) {
    return nullptr;
  }
  return u;
}

bool isLetter(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

// Where the authority of `url` starts as written: after the scheme, its ':' and
// the slashes that follow.
size_t authorityStart(std::string_view url) {
  size_t at = 0;
  if (!url.empty() && isLetter(url[0])) {
    size_t end = 1;
    while (end < url.size() && (isLetter(url[end]) || (url[end] >= '0' && url[end] <= '9') ||
                                url[end] == '+' || url[end] == '-' || url[end] == '.')) {
      ++end;
    }
    if (end < url.size() && url[end] == ':') at = end + 1;
  }
  while (at < url.size() && url[at] == '/') ++at;
  return at;
}

std::string masked(std::string_view url, size_t from, size_t to) {
  return std::string(url.substr(0, from)) + "***" + std::string(url.substr(to));
}

// A URL that libcurl cannot parse: from the first ':' of the authority up to the
// URL's last '@'.
std::string withoutPasswordUnparsed(std::string_view url) {
  const size_t start = authorityStart(url);
  const size_t at = url.rfind('@');
  if (at == std::string_view::npos || at < start) return std::string(url);
  const size_t colon = url.substr(0, at).find(':', start);
  if (colon == std::string_view::npos) return std::string(url);
  return masked(url, colon + 1, at);
}

}  // namespace

Result<UrlOrigin> urlOrigin(const std::string& url) {
  CurlURL u(curl_url());
  if (u == nullptr) return fail("out of memory");
  if (CURLUcode rc = curl_url_set(u.get(), CURLUPART_URL, url.c_str(), CURLU_NON_SUPPORT_SCHEME);
      rc != CURLUE_OK) {
    return fail("invalid url: " + curlWords(curl_url_strerror(rc)));
  }
  std::optional<std::string> scheme = part(u.get(), CURLUPART_SCHEME);
  std::optional<std::string> host = part(u.get(), CURLUPART_HOST);
  std::optional<std::string> port = part(u.get(), CURLUPART_PORT, CURLU_DEFAULT_PORT);
  UrlOrigin origin;
  origin.scheme = toLowerASCII(scheme.value_or(""));
  origin.host = host.value_or("");  // a file: URL has none
  origin.port = port ? std::strtol(port->c_str(), nullptr, 10) : 0;
  return origin;
}

bool sameOrigin(const UrlOrigin& a, const UrlOrigin& b) {
  return a.scheme == b.scheme && toLowerASCII(a.host) == toLowerASCII(b.host) && a.port == b.port;
}

Result<UrlOrigin> httpURLOrigin(const std::string& url) {
  Result<UrlOrigin> origin = urlOrigin(url);
  if (!origin) return origin;
  if (origin->scheme != "http" && origin->scheme != "https") {
    return fail("unsupported protocol scheme " + quoted(origin->scheme));
  }
  return origin;
}

std::string withoutPassword(std::string_view url) {
  const CurlURL u = parsed(std::string(url));
  if (u == nullptr) return withoutPasswordUnparsed(url);
  const std::optional<std::string> password = part(u.get(), CURLUPART_PASSWORD);
  if (!password) return std::string(url);
  const std::string written = part(u.get(), CURLUPART_USER).value_or("") + ":" + *password + "@";
  const size_t start = authorityStart(url);
  if (url.substr(start).starts_with(written)) {
    const size_t from = start + written.size() - password->size() - 1;
    return masked(url, from, from + password->size());
  }
  if (curl_url_set(u.get(), CURLUPART_PASSWORD, "***", 0) != CURLUE_OK) return "***";
  return part(u.get(), CURLUPART_URL).value_or("***");
}

}  // namespace quorvel
