/*
 * Splits a URL's authority into views of the caller's string, copying and decoding nothing, so the
 * result is good only while that text lives. A private scanner finds the optional scheme; the
 * parser then cuts down what follows "//".
 */
#include "common/url.hpp"

namespace quorvel {
namespace {

bool isLetter(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

// The scheme `url` starts with (without its ':'), or "" when it starts with none.
std::string_view schemeOf(std::string_view url) {
  if (url.empty() || !isLetter(url[0])) return {};
  for (size_t i = 1; i < url.size(); ++i) {
    const char c = url[i];
    if (c == ':') return url.substr(0, i);
    if (!isLetter(c) && !(c >= '0' && c <= '9') && c != '+' && c != '-' && c != '.') break;
  }
  return {};
}

}  // namespace

std::optional<UrlAuthority> parseURLAuthority(std::string_view url) {
  UrlAuthority parts;
  parts.scheme = schemeOf(url);
  std::string_view rest = parts.scheme.empty() ? url : url.substr(parts.scheme.size() + 1);
  if (!rest.starts_with("//")) return std::nullopt;
  std::string_view authority = rest.substr(2);
  authority = authority.substr(0, authority.find_first_of("/?#"));
  // User information goes before the search for ':', which it may itself contain: "u:p@h:80" gives
  // host "h" and afterHost ":80".
  if (size_t at = authority.rfind('@'); at != std::string_view::npos) {
    authority.remove_prefix(at + 1);
  }
  parts.host = authority;
  if (authority.starts_with('[')) {
    size_t close = authority.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    parts.host = authority.substr(1, close - 1);
    parts.afterHost = authority.substr(close + 1);
  } else if (size_t colon = authority.find(':'); colon != std::string_view::npos) {
    parts.host = authority.substr(0, colon);
    parts.afterHost = authority.substr(colon);
  }
  return parts;
}

}  // namespace quorvel
