// Feeds arbitrary bytes to the INI reader and the settings extraction. Neither may
// crash, and a record that loads must hold the invariants that every caller relies on.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>
#include <vector>

#include "settings/config.hpp"
#include "settings/ini.hpp"

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  quorvel::Result<quorvel::IniFile> ini = quorvel::IniFile::parse(text);
  if (ini) {
    for (std::string_view section : {"DEFAULT", "s", "quorvel"}) {
      for (std::string_view key : {"a", "b", "k", "webhook_base_url"}) {
        quorvel::Result<std::string> value = ini->value(section, key);
        // A key name that the text does not hold is absent, and reads as empty.
        if (text.find(key) == std::string_view::npos) check(value && value->empty());
        // References never grow a value beyond the bound; a value as written is
        // never longer than the text it was read from.
        if (value) {
          check(value->size() <= std::max(quorvel::IniFile::kMaxExpandedValue, text.size()));
        }
      }
    }
  }

  std::vector<quorvel::ConfigIssue> issues;
  quorvel::Result<quorvel::Config> cfg = quorvel::parseConfig(text, &issues);
  check(cfg.has_value() == false || ini.has_value());
  if (cfg) {
    check(!cfg->WebhookBaseURL.empty() && cfg->WebhookBaseURL.back() != '/');
    check(cfg->BaseURL.empty() || cfg->BaseURL.back() != '/');
    check(cfg->PollSeconds >= 1 && cfg->ConfigUploadMinutes >= 5 &&
          cfg->EnrollmentPollSeconds >= 15 && !cfg->CallMode.empty());
    // Each issue names a line of the text, in order.
    const size_t lines = static_cast<size_t>(std::count(text.begin(), text.end(), '\n')) + 1;
    for (size_t i = 0; i < issues.size(); ++i) {
      check(issues[i].line >= 1 && issues[i].line <= lines && !issues[i].text.empty());
      check(i == 0 || issues[i - 1].line <= issues[i].line);
    }
  }
  return 0;
}
