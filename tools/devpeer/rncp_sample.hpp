// A sample RNCP INI file, written where the daemon expects the bridge's configuration.
#pragma once

#include <string>

#include "common/error.hpp"

namespace quorvel::devpeer {

// The sample text: sections, comments, a "password = secret" line, a
// "packet authentication = abc" line and a [Passwords] section.
std::string sampleRNCPINI();

Status writeSampleRNCPINI(const std::string& path);

}  // namespace quorvel::devpeer
