// quorvel-cbridge: reports a bridge's last-heard activity and configuration to the service.
#include <csignal>
#include <string>
#include <vector>

#include "common/memory.hpp"
#include "startup.hpp"

int main(int argc, char** argv) {
  quorvel::keepCycleMemory();
  // A peer that closes its socket early must not kill the daemon.
  std::signal(SIGPIPE, SIG_IGN);

  std::string program = argc > 0 ? argv[0] : "quorvel-cbridge";
  if (size_t slash = program.find_last_of('/'); slash != std::string::npos) {
    program = program.substr(slash + 1);
  }
  std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  return quorvel::runDaemon(program, args);
}
