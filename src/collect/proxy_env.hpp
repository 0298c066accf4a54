// Proxy choice for the request to the bridge, from the standard environment
// variables, decided here so that the HTTP layer is simply told which proxy to use.
#pragma once

#include <string>
#include <string_view>

namespace quorvel {

struct ProxyEnvironment {
  std::string HTTPProxy;   // http_proxy, else HTTP_PROXY
  std::string HTTPSProxy;  // https_proxy, else HTTPS_PROXY
  std::string NoProxy;     // no_proxy, else NO_PROXY
};

// Reads the variables; of each pair the lower-case one wins when it is not empty.
ProxyEnvironment proxyEnvironmentFromProcess();

// The proxy URL to use for `url`, or "" for a direct connection:
// - the scheme's variable (http or https; other schemes are never proxied);
//   a value without "://" is taken as an http proxy;
// - never for "localhost" (and names under it) or a loopback address
//   (127.0.0.0/8, ::1, ::ffff:127.0.0.0/104);
// - never when NoProxy holds "*" or an entry that matches the host: comma-separated
//   entries, each a host name matched exactly or as a domain suffix (a leading "."
//   or "*." makes no difference), an IP literal (IPv6 with or without brackets)
//   or an address block in CIDR form, optionally followed by ":port", in which
//   case the URL's port (or its scheme's default) must be that port too.
std::string proxyForURL(const ProxyEnvironment& env, std::string_view url);

}  // namespace quorvel
