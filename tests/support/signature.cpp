/*
 * Recomputes the webhook signature from the secret and the signed parts; the overload for a
 * recorded request takes the timestamp and body from it and calls the first.
 */
#include "support/signature.hpp"

#include "common/crypto.hpp"
#include "common/text.hpp"

namespace quorvel::testing {

std::string expectedSignature(const std::string& secret, const std::string& timestamp,
                              const std::string& body) {
  return "sha256=" + hexLower(hmacSHA256(secret, {timestamp, ".", body}).value());
}

std::string expectedSignature(const std::string& secret, const RecordedRequest& request) {
  return expectedSignature(secret, request.header("X-Quorvel-Timestamp"), request.body);
}

}  // namespace quorvel::testing
