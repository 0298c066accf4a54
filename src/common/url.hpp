// The authority of a URL, split the way the HTTP layer reads it, for the decisions
// that depend on the host a request goes to (proxy choice, built-in trust).
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace quorvel {

struct UrlAuthority {
  std::string_view scheme;  // as written; "" for a URL that starts with "//"
  std::string_view host;    // without user information or IPv6 brackets; may be ""
  // The rest of the authority after the host: "" or ':' and the port. After a
  // bracketed host it is whatever follows the ']', so a caller that wants a
  // well-formed URL checks it.
  std::string_view afterHost;

  // The text after the ':' that follows the host, or "" when there is none.
  std::string_view port() const {
    return afterHost.starts_with(':') ? afterHost.substr(1) : std::string_view();
  }
};

// Splits `url` (not trimmed) as scheme ":" "//" authority, the scheme being a letter
// followed by letters, digits, '+', '-' or '.' and being optional. The authority
// ends at the first '/', '?' or '#'; user information runs up to its last '@'; a
// host in brackets ends at the first ']', any other host at the first ':'. Nothing
// is decoded, lower-cased or checked (a port need not be digits). Nullopt when the
// URL has no authority, or a '[' has no ']'.
std::optional<UrlAuthority> parseURLAuthority(std::string_view url);

}  // namespace quorvel
