// The HTTP client for one request to the service: its time limit by webhook kind
// and its TLS trust by the settings.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "service/http.hpp"
#include "settings/config.hpp"

namespace quorvel {

// The time limit of the kind that `kind` names after lower-casing and trimming
// (webhook_kind.hpp: 180 s for "inventory"), 30 s for any other kind.
std::chrono::seconds webhookTimeout(std::string_view kind);

// The TLS trust of a request to the service, chosen from the settings:
//   - cfg.InsecureTLS: no verification at all, for every host;
//   - the default service host (shouldUseBuiltinTrust): the built-in trust pool, or,
//     when that holds an error, the system roots with `poolError` set;
//   - otherwise the system roots with full verification.
// Logs nothing.
struct ServiceTrust {
  enum class Kind { kInsecure, kBuiltinPool, kSystemRoots };
  Kind kind = Kind::kSystemRoots;
  TrustStore anchors;  // the pool, for kBuiltinPool
  std::optional<Error> poolError;

  // "verification off (insecure_tls)", "built-in pool" or "system roots".
  std::string name() const;
};
ServiceTrust serviceTrust(const Config& cfg);

// A client for one request to the service: no proxy, no redirect followed (a 3xx
// answer is returned as it is, so nothing signed travels to another address), and
// TLS trust as follows:
//   - cfg.InsecureTLS: no verification at all, for every host;
//   - the default service host (shouldUseBuiltinTrust): the built-in trust pool; when
//     that holds an error, logs "warning: bundled Quorvel CA trust unavailable: ..."
//     and uses the system roots;
//   - otherwise the system roots with full verification.
// Never fails.
HttpClient newHTTPClient(const Config& cfg, std::string_view kind);

// The same client with the trust given, logging nothing.
HttpClient newHTTPClient(const ServiceTrust& trust, std::string_view kind);

}  // namespace quorvel
