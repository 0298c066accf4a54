/*
 * Builds a fixed INI text that mixes secret values with near misses, such as password2 and
 * commented-out passwords, and with odd spacing and one CRLF line ending, then writes it to a
 * given path.
 */
#include "rncp_sample.hpp"

#include "common/files.hpp"

namespace quorvel::devpeer {

std::string sampleRNCPINI() {
  return "; RNCP configuration of the bridge (sample written by quorvel-devpeer)\n"
         "# password = not-a-real-one (comments are never masked)\n"
         "[general]\n"
         "name = DEVPEER-BRIDGE\n"
         "callsign = DL0DEV\n"
         "location = Loopback, Localhost\n"
         "password = secret\n"
         "password2 = stays visible\n"
         "\n"
         "[network]\n"
         "listen port = 62031\n"
         "master host = 127.0.0.1\n"
         "packet authentication = abc\n"
         "packet_authentication = stays visible too\n"
         "  Password\t= spaced=out=value\r\n"
         "[network] ; a comment after a header is not a header\n"
         "peer timeout = 30\n"
         "\n"
         "[Passwords]\n"
         "admin = hunter2\n"
         "peer DL1ABC = letmein\n"
         "; operator = a comment in a password section\n"
         "\n"
         "[logging]\n"
         "level = info\n";
}

// Mode 0644 keeps the file readable for a daemon that runs under another user, while just the
// owner may write it.
Status writeSampleRNCPINI(const std::string& path) {
  return writeFileAtomically(path, sampleRNCPINI(), 0644);
}

}  // namespace quorvel::devpeer
