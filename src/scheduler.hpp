// The scheduler: loads the progress state, runs the start-up cycles, then runs each
// cycle on its own timer until SIGINT or SIGTERM, and shuts down in order. Under a
// service manager it also reports readiness (before the start-up cycles), a status
// line after each cycle, watchdog pings and its stop (common/service_manager.hpp).
#pragma once

#include "settings/config.hpp"
#include "settings/credential.hpp"

namespace quorvel {

// Returns the process's exit status: 0 after a stop signal, 1 when the stop signals
// or the timers cannot be set up (after a log line that says which).
int runScheduler(const Config& cfg, Credential& cred);

}  // namespace quorvel
