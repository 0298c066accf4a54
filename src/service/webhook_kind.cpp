/*
 * Finds webhook kinds by scanning the fixed table; the lenient lookup normalises the name, then
 * uses the exact one, so " Inventory " matches only there.
 */
#include "service/webhook_kind.hpp"

#include <string>

#include "common/text.hpp"

namespace quorvel {

std::optional<WebhookKind> webhookKindNamed(std::string_view name) {
  for (const WebhookKind& kind : kWebhookKinds) {
    if (kind.name == name) return kind;
  }
  return std::nullopt;
}

std::optional<WebhookKind> webhookKindLike(std::string_view name) {
  const std::string folded = toLower(name);
  return webhookKindNamed(trimSpace(folded));
}

}  // namespace quorvel
