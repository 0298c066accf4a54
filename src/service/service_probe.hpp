// Reaching the service without asking it anything: the connection a delivery
// would make, up to the end of the TLS handshake.
#pragma once

#include "common/error.hpp"
#include "service/client.hpp"
#include "service/connection_probe.hpp"
#include "settings/config.hpp"

namespace quorvel {

struct ServiceProbe {
  ServiceTrust trust;                  // the trust a delivery would use
  Result<ConnectionProbe> connection;  // what the connection showed, or why it failed
};

// Connects to the host of cfg.WebhookBaseURL with the client of an enrollment
// request (no proxy, 30 s, newHTTPClient's trust rules) and, for https, completes
// the handshake. Sends no HTTP request and logs nothing: where newHTTPClient would
// warn that the built-in pool is unavailable, trust.poolError says so.
ServiceProbe probeService(const Config& cfg);

}  // namespace quorvel
