// Runs a program as a child process for end-to-end tests: standard output and error
// go to files that the test can read while the process runs.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace quorvel::testing {

class ChildProcess {
 public:
  // Starts `program` with `args` in `workDir`; `env` entries are added to (or
  // replace those of) the test's environment, and an empty value removes a variable.
  // `beforeExec`, when set, runs in the child just before the program replaces it;
  // a text it returns is written to standard error and ends the child with status
  // 125.
  ChildProcess(const std::string& program, const std::vector<std::string>& args,
               const std::string& workDir, const std::map<std::string, std::string>& env = {},
               const std::function<std::string()>& beforeExec = {});
  ~ChildProcess();  // kills a process that is still running
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  pid_t pid() const { return pid_; }
  void signal(int sig) const;

  // Waits for the process to end and returns its exit status (128 + signal number
  // when a signal ended it), or nothing when it is still running after `limit`.
  std::optional<int> wait(std::chrono::milliseconds limit);

  // Waits until standard error holds `text`; false after `limit`.
  bool waitForStderr(const std::string& text, std::chrono::milliseconds limit) const;
  // Waits until `text` occurs at least `count` times in standard error.
  bool waitForStderrCount(const std::string& text, size_t count,
                          std::chrono::milliseconds limit) const;

  std::string stderrText() const;
  std::string stdoutText() const;
  // The log messages: each standard error line without its date and time.
  std::vector<std::string> logMessages() const;

 private:
  pid_t pid_ = -1;
  std::optional<int> exitStatus_;
  std::string outPath_;
  std::string errPath_;
};

}  // namespace quorvel::testing
