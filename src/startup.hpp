// The start-up sequence: settings (with a warning for each part of the file that is
// not used as written, for insecure_tls, and when the file holds a shared secret
// that other users can read), credential, device-id warning, enrollment token and
// the start line; then the scheduler runs until a stop signal. A reload (SIGHUP)
// goes through the same steps again.
#pragma once

#include <string>
#include <vector>

#include "common/error.hpp"
#include "scheduler.hpp"

namespace quorvel {

// The steps of a start up to the start line: the settings from `configPath` and the
// credential, with the warnings logged. At a reload `running` is what runs now: its
// credential carries over (see credentialFor in startup.cpp). The error is the line
// that says why the file cannot be run on, e.g. "config error: ...".
Result<DaemonSettings> loadDaemonSettings(const std::string& configPath,
                                          const DaemonSettings* running);

// Runs the daemon with the given arguments (without the program name) and returns
// the process's exit status: 0 after a stop signal, -help or -version, 1 after a
// fatal start-up error (or a -version that cannot be written), 2 after a bad command
// line. With -check it runs the setup check instead (0 when every test is ok, 1
// otherwise).
int runDaemon(const std::string& program, const std::vector<std::string>& args);

}  // namespace quorvel
