// The kinds of webhook the service takes, each described once: its name, its path
// under the webhook base URL and the time limit of its request. The name is matched
// two ways on purpose: the signed delivery picks the path by the exact name, while
// the HTTP client picks the time limit after lower-casing and trimming it.
#pragma once

#include <array>
#include <chrono>
#include <optional>
#include <string_view>

namespace quorvel {

struct WebhookKind {
  std::string_view name;
  std::string_view path;  // under the webhook base URL
  std::chrono::seconds timeLimit;
};

inline constexpr WebhookKind kInventoryWebhook{"inventory", "/webhook/cbridge/inventory",
                                               std::chrono::seconds(180)};
inline constexpr WebhookKind kLastheardWebhook{"lastheard", "/webhook/cbridge/lastheard/delta",
                                               std::chrono::seconds(30)};
inline constexpr std::array kWebhookKinds = {kInventoryWebhook, kLastheardWebhook};

// The time limit of a request to the service whose kind is not listed, such as
// the enrollment request ("enroll").
inline constexpr std::chrono::seconds kDefaultRequestTimeLimit{30};

// The kind named exactly `name`: case and surrounding blanks count.
std::optional<WebhookKind> webhookKindNamed(std::string_view name);

// The kind whose name `name` is after lower-casing and then trimming.
std::optional<WebhookKind> webhookKindLike(std::string_view name);

}  // namespace quorvel
