// The request signature a webhook receiver expects, computed on the test side.
#pragma once

#include <string>

#include "support/http_server.hpp"

namespace quorvel::testing {

// "sha256=" and the lower-case hex HMAC-SHA256 of "timestamp.body" keyed with `secret`.
std::string expectedSignature(const std::string& secret, const std::string& timestamp,
                              const std::string& body);

// The same for a captured request: its X-Quorvel-Timestamp header and its body as it
// came over the wire (still compressed).
std::string expectedSignature(const std::string& secret, const RecordedRequest& request);

}  // namespace quorvel::testing
