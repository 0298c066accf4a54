// The start-up sequence: settings (with a warning when the file holds a shared
// secret that other users can read), credential, device-id warning, enrollment
// token and the start line; then the scheduler runs until a stop signal.
#pragma once

#include <string>
#include <vector>

namespace quorvel {

// Runs the daemon with the given arguments (without the program name) and returns
// the process's exit status: 0 after a stop signal or -help, 1 after a fatal
// start-up error, 2 after a bad command line. With -check it runs the setup check
// instead (0 when every test is ok, 1 otherwise).
int runDaemon(const std::string& program, const std::vector<std::string>& args);

}  // namespace quorvel
