// Small helpers for the bench programs: CPU clocks, medians, `name: value` output
// and `--name value` arguments.
#pragma once

#include <time.h>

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

}  // namespace quorvel::bench
