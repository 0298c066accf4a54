/*
 * Turns the settings and a webhook kind into the HttpClient for one service request. serviceTrust
 * decides how the peer is verified without logging; the Config overload of newHTTPClient logs a
 * pool error and passes that trust to the other overload, which fills in the client.
 */
#include "service/client.hpp"

#include "common/log.hpp"
#include "service/trust.hpp"
#include "service/webhook_kind.hpp"

namespace quorvel {

std::chrono::seconds webhookTimeout(std::string_view kind) {
  const std::optional<WebhookKind> known = webhookKindLike(kind);
  return known ? known->timeLimit : kDefaultRequestTimeLimit;
}

std::string ServiceTrust::name() const {
  switch (kind) {
    case Kind::kInsecure:
      return "verification off (insecure_tls)";
    case Kind::kBuiltinPool:
      return "built-in pool";
    case Kind::kSystemRoots:
      break;
  }
  return "system roots";
}

ServiceTrust serviceTrust(const Config& cfg) {
  ServiceTrust trust;
  if (cfg.InsecureTLS) {
    trust.kind = ServiceTrust::Kind::kInsecure;
  } else if (shouldUseBuiltinTrust(cfg.WebhookBaseURL)) {
    const Result<TrustStore>& pool = builtinTrustPool();
    if (pool) {
      trust.kind = ServiceTrust::Kind::kBuiltinPool;
      trust.anchors = *pool;
    } else {
      // `kind` stays kSystemRoots, so verification remains on with the system's roots.
      trust.poolError = pool.error();
    }
  }
  return trust;
}

HttpClient newHTTPClient(const ServiceTrust& trust, std::string_view kind) {
  HttpClient client;
  client.timeout = webhookTimeout(kind);
  // An empty string asks for a direct connection; an unset proxy would let curl take one from its
  // environment.
  client.proxy = "";
  client.maxRedirects = 0;
  client.verifyTLS = trust.kind != ServiceTrust::Kind::kInsecure;
  client.trustAnchors = trust.anchors;
  return client;
}

HttpClient newHTTPClient(const Config& cfg, std::string_view kind) {
  const ServiceTrust trust = serviceTrust(cfg);
  if (trust.poolError) {
    logLine("warning: bundled Quorvel CA trust unavailable: " + trust.poolError->message());
  }
  return newHTTPClient(trust, kind);
}

}  // namespace quorvel
