/*
 * Starts a program with fork and execve and follows it through its exit status and its two output
 * files. The constructor prepares arguments, environment and file names, and the child redirects
 * its standard streams before it runs the program. The wait methods poll until a deadline, and the
 * stderr ones read the file afresh each round. exitStatus_ records that the child was reaped,
 * which decides whether its pid may still be used.
 */
#include "support/process.hpp"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <thread>

#include "support/files.hpp"

extern char** environ;

namespace quorvel::testing {
namespace {

std::vector<std::string> mergedEnvironment(const std::map<std::string, std::string>& overrides) {
  std::map<std::string, std::string> vars;
  for (char** e = environ; *e != nullptr; ++e) {
    std::string entry = *e;
    // An entry without '=' is left out; the split is at the first '=', so "A=b=c" sets A to "b=c".
    size_t eq = entry.find('=');
    if (eq != std::string::npos) vars[entry.substr(0, eq)] = entry.substr(eq + 1);
  }
  for (const auto& [name, value] : overrides) {
    if (value.empty()) {
      vars.erase(name);
    } else {
      vars[name] = value;
    }
  }
  std::vector<std::string> out;
  for (const auto& [name, value] : vars) out.push_back(name + "=" + value);
  return out;
}

size_t countOccurrences(const std::string& haystack, const std::string& needle) {
  size_t count = 0;
  // Matches do not overlap: "aa" occurs twice in "aaaa". The needle must not be empty, or the
  // search would stay at the same position.
  for (size_t pos = haystack.find(needle); pos != std::string::npos;
       pos = haystack.find(needle, pos + needle.size())) {
    ++count;
  }
  return count;
}

}  // namespace

ChildProcess::ChildProcess(const std::string& program, const std::vector<std::string>& args,
                           const std::string& workDir,
                           const std::map<std::string, std::string>& env,
                           const std::function<std::string()>& beforeExec) {
  // The pid separates test processes that share a directory, and the counter separates the
  // children of one process.
  static int counter = 0;
  std::string base =
      workDir + "/.child-" + std::to_string(::getpid()) + "-" + std::to_string(++counter);
  outPath_ = base + ".out";
  errPath_ = base + ".err";

  std::vector<std::string> argStrings = {program};
  argStrings.insert(argStrings.end(), args.begin(), args.end());
  // The pointers refer to the strings' own buffers, so argStrings and envStrings must stay
  // unchanged until execve. Both arrays are built before the fork, which spares the child these
  // allocations.
  std::vector<char*> argv;
  for (auto& a : argStrings) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> envStrings = mergedEnvironment(env);
  std::vector<char*> envp;
  for (auto& e : envStrings) envp.push_back(e.data());
  envp.push_back(nullptr);

  pid_ = ::fork();
  if (pid_ == 0) {
    // The child leaves through _exit so that it does not run the test's exit handlers or flush its
    // copied stdio buffers. Status 126 means the setup failed, 127 that execve did.
    if (::chdir(workDir.c_str()) != 0) ::_exit(126);
    int out = ::open(outPath_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    int err = ::open(errPath_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    int in = ::open("/dev/null", O_RDONLY);
    if (out < 0 || err < 0 || in < 0) ::_exit(126);
    ::dup2(in, 0);
    ::dup2(out, 1);
    ::dup2(err, 2);
    // The child starts with the default signal dispositions and an empty mask.
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    if (beforeExec) {
      if (const std::string failed = beforeExec(); !failed.empty()) {
        (void)::write(2, failed.data(), failed.size());
        ::_exit(125);
      }
    }
    ::execve(program.c_str(), argv.data(), envp.data());
    ::_exit(127);
  }
}

ChildProcess::~ChildProcess() {
  if (pid_ > 0 && !exitStatus_) {
    ::kill(pid_, SIGKILL);
    int status = 0;
    ::waitpid(pid_, &status, 0);
  }
  ::unlink(outPath_.c_str());
  ::unlink(errPath_.c_str());
}

void ChildProcess::signal(int sig) const {
  // Once the child is reaped, the kernel may give its pid to another process, so no signal is sent
  // then.
  if (pid_ > 0 && !exitStatus_) ::kill(pid_, sig);
}

std::optional<int> ChildProcess::wait(std::chrono::milliseconds limit) {
  // A child can be reaped only once, so later calls answer from the stored status.
  if (exitStatus_) return exitStatus_;
  auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    int status = 0;
    pid_t r = ::waitpid(pid_, &status, WNOHANG);
    if (r == pid_) {
      // A normal exit keeps its code; an end by SIGKILL, signal 9, gives 128 + 9 = 137.
      exitStatus_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      return exitStatus_;
    }
    // The deadline is checked after waitpid, so a limit of zero still looks once.
    if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

bool ChildProcess::waitForStderr(const std::string& text, std::chrono::milliseconds limit) const {
  return waitForStderrCount(text, 1, limit);
}

bool ChildProcess::waitForStderrCount(const std::string& text, size_t count,
                                      std::chrono::milliseconds limit) const {
  auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    if (countOccurrences(stderrText(), text) >= count) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

std::string ChildProcess::stderrText() const {
  return readFileOrEmpty(errPath_);
}
std::string ChildProcess::stdoutText() const {
  return readFileOrEmpty(outPath_);
}

std::vector<std::string> ChildProcess::logMessages() const {
  std::vector<std::string> out;
  std::istringstream in(stderrText());
  std::string line;
  // The prefix is cut by length alone, and a line shorter than 20 characters stays whole.
  while (std::getline(in, line)) {
    // "YYYY/MM/DD HH:MM:SS " is 20 characters.
    out.push_back(line.size() >= 20 ? line.substr(20) : line);
  }
  return out;
}

}  // namespace quorvel::testing
