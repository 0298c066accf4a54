// Small helpers for the bench programs: CPU clocks, medians, `name: value` output
// and `--name value` arguments.
#pragma once

#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

namespace quorvel::bench {

inline double clockMs(clockid_t clock) {
  timespec ts{};
  clock_gettime(clock, &ts);
  return static_cast<double>(ts.tv_sec) * 1e3 + static_cast<double>(ts.tv_nsec) / 1e6;
}

inline double processCpuMs() {
  return clockMs(CLOCK_PROCESS_CPUTIME_ID);
}
inline double threadCpuMs() {
  return clockMs(CLOCK_THREAD_CPUTIME_ID);
}
inline double monotonicMs() {
  return clockMs(CLOCK_MONOTONIC);
}

inline double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  const size_t n = v.size();
  return n % 2 == 1 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

inline void figure(const std::string& name, double value, int decimals = 3) {
  std::printf("%s: %.*f\n", name.c_str(), decimals, value);
  std::fflush(stdout);
}

inline void figure(const std::string& name, const std::string& value) {
  std::printf("%s: %s\n", name.c_str(), value.c_str());
  std::fflush(stdout);
}

[[noreturn]] inline void die(const std::string& message) {
  std::fprintf(stderr, "%s\n", message.c_str());
  std::exit(1);
}

// "--name value" pairs; every name in `required` must be present.
inline std::map<std::string, std::string> parseArgs(int argc, char** argv,
                                                    const std::vector<std::string>& required) {
  std::map<std::string, std::string> args;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string name = argv[i];
    if (name.rfind("--", 0) != 0) die(std::string("unexpected argument ") + argv[i]);
    args[name.substr(2)] = argv[i + 1];
  }
  if (argc % 2 == 0) die(std::string("missing value for ") + argv[argc - 1]);
  for (const auto& name : required) {
    if (!args.contains(name)) die("missing --" + name);
  }
  return args;
}

inline int intArg(const std::map<std::string, std::string>& args, const std::string& name,
                  int fallback) {
  auto it = args.find(name);
  return it == args.end() ? fallback : std::atoi(it->second.c_str());
}

// quorvel-limit-io --serve as a child: one command a line on its standard input,
// one "NAME_cpu_ms: X" answer a line on its standard output. It does its warm-up
// cycle first, over the report as it finds it; `dir` holds its progress file.
class LimitIOServer {
 public:
  LimitIOServer(const std::string& binary, const std::string& bridge, const std::string& service,
                const std::string& device, const std::string& secret, const std::string& dir) {
    int in[2];
    int out[2];
    if (pipe(in) != 0 || pipe(out) != 0) die("pipe failed");
    pid_ = fork();
    if (pid_ < 0) die("fork failed");
    if (pid_ == 0) {
      dup2(in[0], STDIN_FILENO);
      dup2(out[1], STDOUT_FILENO);
      for (int fd : {in[0], in[1], out[0], out[1]}) close(fd);
      // ADD_LINES 0: the caller asks the peer for new lines itself.
      execl(binary.c_str(), binary.c_str(), "--serve", bridge.c_str(), service.c_str(),
            device.c_str(), secret.c_str(), dir.c_str(), "0", static_cast<char*>(nullptr));
      _exit(127);
    }
    close(in[0]);
    close(out[1]);
    to_ = fdopen(in[1], "w");
    from_ = fdopen(out[0], "r");
  }
  ~LimitIOServer() {
    std::fclose(to_);
    std::fclose(from_);
    waitpid(pid_, nullptr, 0);
  }
  LimitIOServer(const LimitIOServer&) = delete;
  LimitIOServer& operator=(const LimitIOServer&) = delete;

  pid_t pid() const { return pid_; }

  // Runs "cycle" or "idle" and returns the CPU time it reports.
  double run(const std::string& command) {
    std::fprintf(to_, "%s\n", command.c_str());
    std::fflush(to_);
    char line[256];
    const std::string want = command + "_cpu_ms: ";
    if (std::fgets(line, sizeof line, from_) == nullptr ||
        want.compare(0, want.size(), line, want.size()) != 0) {
      die("quorvel-limit-io did not answer " + command);
    }
    return std::atof(line + want.size());
  }

 private:
  pid_t pid_ = -1;
  FILE* to_ = nullptr;
  FILE* from_ = nullptr;
};

}  // namespace quorvel::bench
