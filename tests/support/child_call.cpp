/*
 * Forks a child that writes the text of the call into a pipe, while the parent collects it until
 * end of file or the deadline and then reaps the child. The pipe is drained before waitpid, since
 * a child blocked on a full pipe would never exit.
 */
#include "support/child_call.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>

#include "common/files.hpp"

namespace quorvel::testing {
namespace {

int64_t monotonicMs() {
  timespec ts{};
  ::clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

}  // namespace

std::optional<std::string> callInChild(const std::function<std::string()>& body,
                                       std::chrono::milliseconds limit) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return std::nullopt;
  const pid_t pid = ::fork();
  if (pid < 0) {
    ::close(fds[0]);
    ::close(fds[1]);
    return std::nullopt;
  }
  // _exit skips the exit handlers and stdio buffers inherited from the test process.
  if (pid == 0) {
    ::close(fds[0]);
    (void)writeAll(fds[1], body());  // a short answer fails the comparison
    ::_exit(0);
  }
  ::close(fds[1]);

  std::string text;
  bool ended = false;
  const int64_t deadline = monotonicMs() + limit.count();
  while (!ended) {
    // Recomputed on each round, so the limit covers the whole answer and not each read.
    const int64_t left = deadline - monotonicMs();
    if (left <= 0) break;
    pollfd p{fds[0], POLLIN, 0};
    int ready = ::poll(&p, 1, static_cast<int>(left));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) break;
    char buf[4096];
    ssize_t n = ::read(fds[0], buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      ended = true;
    } else {
      text.append(buf, static_cast<size_t>(n));
    }
  }
  ::close(fds[0]);
  // Without the kill, waitpid would block on a hung child.
  if (!ended) ::kill(pid, SIGKILL);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (!ended || !WIFEXITED(status) || WEXITSTATUS(status) != 0) return std::nullopt;
  return text;
}

}  // namespace quorvel::testing
