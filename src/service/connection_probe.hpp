// Reaching a server without asking it anything: the connection that sendHTTP would
// make, up to the end of the TLS handshake.
#pragma once

#include <string>

#include "common/error.hpp"
#include "service/http.hpp"

namespace quorvel {

// What a connection to a server showed.
struct ConnectionProbe {
  std::string host;      // from the URL, without IPv6 brackets
  long port = 0;         // from the URL, or its scheme's default
  bool tls = false;      // https: the handshake completed
  std::string subject;   // the server certificate's subject (RFC 2253), with tls
  std::string notAfter;  // its expiry, RFC 3339 UTC, with tls
  Endpoint peer;         // where the connection went (the proxy, through one)
};

// Connects to the host and port of `url` (http or https) as sendHTTP would with
// `client` (time limit, proxy, TLS verification and trust anchors, the host
// redirect seam), completes the TLS handshake for https and hangs up. No HTTP
// request is sent. Errors are sendHTTP's: bad URL, connection, TLS verification,
// time limit.
Result<ConnectionProbe> probeConnection(const HttpClient& client, const std::string& url);

}  // namespace quorvel
