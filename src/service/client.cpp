#include "service/client.hpp"

#include "common/log.hpp"
#include "common/text.hpp"
#include "service/trust.hpp"

namespace quorvel {

std::chrono::seconds webhookTimeout(std::string_view kind) {
  std::string folded = toLower(kind);
  return trimSpace(folded) == "inventory" ? std::chrono::seconds(180) : std::chrono::seconds(30);
}

HttpClient newHTTPClient(const Config& cfg, std::string_view kind) {
  HttpClient client;
  client.timeout = webhookTimeout(kind);
  client.proxy = "";
  client.maxRedirects = 0;
  if (cfg.InsecureTLS) {
    client.verifyTLS = false;
  } else if (shouldUseBuiltinTrust(cfg.WebhookBaseURL)) {
    const Result<TrustStore>& pool = builtinTrustPool();
    if (pool) {
      client.trustAnchors = *pool;
    } else {
      logLine("warning: bundled Quorvel CA trust unavailable: " + pool.error().message());
    }
  }
  return client;
}

}  // namespace quorvel
