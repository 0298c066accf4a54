/*
 * Decides whether a request URL goes straight out or through a proxy. proxyEnvironmentFromProcess
 * copies the variables into a ProxyEnvironment, and proxyForURL works from that copy and the URL.
 * The URL is first reduced to a Target. Then come the plain reasons for a direct connection (no
 * host, no proxy for the scheme, localhost, loopback), and last the NO_PROXY entries, tried in
 * order until one matches. Names and addresses are each brought to one form before they are
 * compared, so that two spellings of a host agree.
 */
#include "collect/proxy_env.hpp"

#include <arpa/inet.h>

#include <array>
#include <cstdlib>
#include <cstring>
#include <optional>

#include "common/text.hpp"
#include "common/url.hpp"

namespace quorvel {
namespace {

// IPv4 addresses are held in their IPv4-mapped IPv6 form.
using Address = std::array<uint8_t, 16>;

struct Target {
  std::string scheme;
  std::string host;  // lower case, no brackets, no final "."
  std::string port;  // explicit or the scheme's default
};

// "example.com." and "example.com" name the same host, so both the URL's host and the NO_PROXY
// names pass through here. A lone "." is left as it is.
std::string_view stripFinalDot(std::string_view host) {
  if (host.size() > 1 && host.back() == '.') host.remove_suffix(1);
  return host;
}

std::optional<Address> parseAddress(std::string_view text) {
  if (text.empty() || text.size() > 63) return std::nullopt;
  const std::string s(text);
  Address a{};
  if (s.find(':') != std::string::npos) {
    if (inet_pton(AF_INET6, s.c_str(), a.data()) == 1) return a;
    return std::nullopt;
  }
  // inet_aton also takes the short and numeric forms ("127.1", "0x7f000001") that
  // the HTTP layer would connect to as well; it tolerates trailing text, so only
  // hand it address characters.
  if (s.find_first_not_of("0123456789abcdefxABCDEFX.") != std::string::npos) return std::nullopt;
  struct in_addr v4 {};
  if (inet_aton(s.c_str(), &v4) == 0) return std::nullopt;
  a[10] = a[11] = 0xff;
  std::memcpy(a.data() + 12, &v4.s_addr, 4);
  return a;
}

bool isV4Mapped(const Address& a) {
  for (size_t i = 0; i < 10; ++i) {
    if (a[i] != 0) return false;
  }
  return a[10] == 0xff && a[11] == 0xff;
}

bool isLoopback(const Address& a) {
  if (isV4Mapped(a)) return a[12] == 127;
  Address one{};
  one[15] = 1;
  return a == one;
}

bool isLocalhostName(std::string_view host) {
  return host == "localhost" || host.ends_with(".localhost");
}

bool inBlock(const Address& a, const Address& base, size_t prefixBits) {
  for (size_t i = 0; i < 16 && prefixBits > 0; ++i) {
    const size_t bits = prefixBits >= 8 ? 8 : prefixBits;
    const auto mask = static_cast<uint8_t>(0xff << (8 - bits));
    if ((a[i] & mask) != (base[i] & mask)) return false;
    prefixBits -= bits;
  }
  return true;
}

std::optional<Target> parseTarget(std::string_view url) {
  auto parts = parseURLAuthority(trimSpace(url));
  if (!parts) return std::nullopt;
  Target t;
  t.scheme = toLowerASCII(parts->scheme);
  t.host = toLowerASCII(stripFinalDot(parts->host));
  if (!parts->port().empty()) {
    t.port = std::string(parts->port());
  } else if (t.scheme == "https") {
    // The default port is filled in so that a NO_PROXY entry with a port can match a URL without
    // one.
    t.port = "443";
  } else {
    t.port = "80";
  }
  return t;
}

// One NO_PROXY entry, already trimmed, lower-cased and not "*".
bool entryMatches(std::string_view entry, const Target& t, const std::optional<Address>& hostAddr) {
  if (size_t slash = entry.find('/'); slash != std::string_view::npos) {
    auto base = parseAddress(entry.substr(0, slash));
    std::string_view bitsText = entry.substr(slash + 1);
    // An address block can only match a host given as an address; names are not resolved here. The
    // limit of three digits keeps the number within atoi's range.
    if (!base || !hostAddr || bitsText.empty() || bitsText.size() > 3 ||
        bitsText.find_first_not_of("0123456789") != std::string_view::npos) {
      return false;
    }
    size_t bits = static_cast<size_t>(std::atoi(std::string(bitsText).c_str()));
    if (isV4Mapped(*base) && entry.find(':') == std::string_view::npos) bits += 96;
    return bits <= 128 && inBlock(*hostAddr, *base, bits);
  }

  std::string_view name = entry;
  std::string_view port;
  if (entry.starts_with('[')) {
    size_t close = entry.find(']');
    if (close == std::string_view::npos) return false;
    name = entry.substr(1, close - 1);
    std::string_view rest = entry.substr(close + 1);
    if (rest.starts_with(':')) port = rest.substr(1);
  } else if (entry.find(':') != entry.rfind(':')) {
    // Several colons without brackets: a bare IPv6 literal, no port.
  } else if (size_t colon = entry.find(':'); colon != std::string_view::npos) {
    name = entry.substr(0, colon);
    port = entry.substr(colon + 1);
  }
  // Ports are compared as text. An entry without a port, or with nothing after its colon, applies
  // to every port.
  if (!port.empty() && port != t.port) return false;

  // Only the "*" goes here, which leaves the "." for the next line: "*.example.com" ends as
  // "example.com".
  if (name.starts_with("*.")) name.remove_prefix(1);
  if (name.starts_with('.')) name.remove_prefix(1);
  name = stripFinalDot(name);
  if (name.empty()) return false;

  // An entry that reads as an address is compared by value and never as a domain suffix, so
  // "127.1" equals 127.0.0.1.
  if (auto addr = parseAddress(name)) return hostAddr && *hostAddr == *addr;
  if (t.host == name) return true;
  // The character before the suffix must be a dot: "example.com" matches "api.example.com" but not
  // "myexample.com".
  return t.host.size() > name.size() && t.host.ends_with(name) &&
         t.host[t.host.size() - name.size() - 1] == '.';
}

// A variable that is set but empty counts as unset, so the upper-case one still gets its turn.
std::string firstSet(const char* lower, const char* upper) {
  for (const char* name : {lower, upper}) {
    const char* v = std::getenv(name);
    if (v != nullptr && *v != '\0') return v;
  }
  return "";
}

}  // namespace

ProxyEnvironment proxyEnvironmentFromProcess() {
  ProxyEnvironment env;
  env.HTTPProxy = firstSet("http_proxy", "HTTP_PROXY");
  env.HTTPSProxy = firstSet("https_proxy", "HTTPS_PROXY");
  env.NoProxy = firstSet("no_proxy", "NO_PROXY");
  return env;
}

std::string proxyForURL(const ProxyEnvironment& env, std::string_view url) {
  auto target = parseTarget(url);
  if (!target || target->host.empty()) return "";

  std::string_view proxy;
  if (target->scheme == "http") {
    proxy = trimSpace(env.HTTPProxy);
  } else if (target->scheme == "https") {
    proxy = trimSpace(env.HTTPSProxy);
  }
  // Other schemes end here too, since neither branch above gave them a proxy.
  if (proxy.empty()) return "";

  if (isLocalhostName(target->host)) return "";
  const std::optional<Address> hostAddr = parseAddress(target->host);
  if (hostAddr && isLoopback(*hostAddr)) return "";

  std::string_view list = env.NoProxy;
  while (!list.empty()) {
    size_t comma = list.find(',');
    std::string entry = toLowerASCII(trimSpace(list.substr(0, comma)));
    // The list is advanced before the entry is judged, so the continue for an empty entry, as in
    // "a,,b", cannot loop forever.
    list = comma == std::string_view::npos ? std::string_view() : list.substr(comma + 1);
    if (entry.empty()) continue;
    if (entry == "*") return "";
    if (entryMatches(entry, *target, hostAddr)) return "";
  }

  if (proxy.find("://") == std::string_view::npos) return "http://" + std::string(proxy);
  return std::string(proxy);
}

}  // namespace quorvel
