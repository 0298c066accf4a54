/*
 * Hands the same trust value it reports to the client that connects, so the two cannot differ.
 */
#include "service/service_probe.hpp"

namespace quorvel {

ServiceProbe probeService(const Config& cfg) {
  ServiceProbe probe;
  probe.trust = serviceTrust(cfg);
  probe.connection = probeConnection(newHTTPClient(probe.trust, "enroll"), cfg.WebhookBaseURL);
  return probe;
}

}  // namespace quorvel
