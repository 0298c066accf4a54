// quorvel-bench-daemon: whole-process figures of the real daemon binary running
// against quorvel-devpeer on loopback over plain HTTP. Only the binary's command line,
// log lines and configuration keys are used, so it measures older builds as well.
//
//   quorvel-bench-daemon --daemon PATH --devpeer PATH --work DIR [--mode idle|busy]
//                        [--poll-seconds 2] [--seconds 60] [--save-seconds N]
//                        [--limit-io PATH]
//
// The peer serves a report of 5000 lines and approves the configured device id and
// secret, so the daemon's first cycle delivers 5000 rows: the progress state is then
// full. --save-seconds N sets [state] progress_save_seconds (left out without it).
//
// --mode idle: every later poll finds nothing new. Prints:
//   startup_ms             from exec to the timers running (the line "config upload
//                          disabled", logged just before the start-up cycles)
//   first_cycle_ms         from exec to "lastheard sent rows=5000"
//   idle_rss_kib           VmRSS after three polls with nothing new
//   idle_rss_anon_kib, idle_rss_file_kib, idle_pss_kib   the same memory, split up
//   limit_io_idle_rss_kib, limit_io_idle_rss_anon_kib     with --limit-io PATH: the same
//                          of quorvel-limit-io after the same cycle over the same report
//                          and three idle polls
//   idle_cpu_percent       CPU time over --seconds of such polls, per wall time
//                          (all threads; nanosecond scheduler counts where available)
//   idle_polls             polls seen in that window (all "no new rows")
//   idle_rss_end_kib       VmRSS at the end of the window
//   idle_disk_write_kib_per_hour   bytes the daemon sent towards the disk in that
//                          window (write_bytes of /proc/PID/io), scaled to an hour
// Then the peer adds 5 lines a second, so that every poll takes new rows, and:
//   disk_write_kib_per_poll_with_new_rows   write_bytes per such poll, over 5 polls
//
// --mode busy: the report then gains one line per poll (the oldest leaves it), so
// every poll delivers one row against the full state. Prints:
//   busy_disk_write_kib_per_hour   write_bytes over --seconds, scaled to an hour; the
//                          window starts half a save interval after the first such
//                          poll, so that it holds as many interval ends as it lasts
//                          intervals
//   busy_polls             polls that delivered rows in that window
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <thread>

#include "probe_util.hpp"

using namespace quorvel::bench;

namespace {

constexpr const char* kDeviceID = "bench-device-1";
constexpr const char* kSecret = "5a0e4b2c9d7f61835a0e4b2c9d7f61835a0e4b2c9d7f61835a0e4b2c9d7f6183";

std::string slurp(const std::string& path) {
  std::ifstream in(path);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// A value in kB from a "Name:   123 kB" file such as /proc/PID/status.
long kbField(const std::string& text, const std::string& name) {
  size_t at = text.find("\n" + name + ":");
  if (at == std::string::npos) return -1;
  return std::atol(text.c_str() + at + name.size() + 2);
}

// CPU time of every thread of `pid`, in seconds: the scheduler's nanosecond count
// (/proc/PID/task/*/schedstat) where the kernel keeps it, else utime + stime in clock
// ticks, which at 10 ms a tick is too coarse for a few milliseconds every 2 s.
double cpuSeconds(pid_t pid) {
  const std::string proc = "/proc/" + std::to_string(pid);
  double total = 0;
  bool precise = true;
  std::error_code ec;
  for (const auto& task : std::filesystem::directory_iterator(proc + "/task", ec)) {
    std::istringstream schedstat(slurp(task.path().string() + "/schedstat"));
    unsigned long long ns = 0;
    if (!(schedstat >> ns)) {
      precise = false;
      break;
    }
    total += static_cast<double>(ns) / 1e9;
  }
  if (precise && !ec) return total;

  std::string stat = slurp(proc + "/stat");
  size_t paren = stat.rfind(')');
  if (paren == std::string::npos) die("cannot read " + proc + "/stat");
  std::istringstream fields(stat.substr(paren + 2));
  std::string skip;
  for (int i = 3; i < 14; ++i) fields >> skip;  // fields 3..13
  unsigned long long utime = 0, stime = 0;
  fields >> utime >> stime;
  return static_cast<double>(utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

// Bytes that `pid` has caused to be sent to the block layer so far: the kernel counts
// them as the process dirties page-cache pages of files, so a file written and
// flushed over and over shows up here in full, while writes to pipes (the log) do
// not.
double writeBytes(pid_t pid) {
  const std::string io = slurp("/proc/" + std::to_string(pid) + "/io");
  const size_t at = io.find("\nwrite_bytes:");
  if (at == std::string::npos) die("no write_bytes in /proc/" + std::to_string(pid) + "/io");
  return std::atof(io.c_str() + io.find(':', at) + 1);
}

// POSTs `json` to the peer's control endpoint on loopback; dies unless it answers 200.
void controlPeer(int port, const std::string& json) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (fd < 0 || connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0)
    die("cannot reach the peer's control endpoint");
  const std::string request =
      "POST /devpeer/control HTTP/1.1\r\nHost: 127.0.0.1\r\n"
      "Content-Type: application/json\r\nContent-Length: " +
      std::to_string(json.size()) + "\r\nConnection: close\r\n\r\n" + json;
  if (write(fd, request.data(), request.size()) != static_cast<ssize_t>(request.size()))
    die("cannot send to the peer's control endpoint");
  std::string answer;
  char chunk[4096];
  for (ssize_t n; (n = read(fd, chunk, sizeof chunk)) > 0;)
    answer.append(chunk, static_cast<size_t>(n));
  close(fd);
  if (answer.rfind("HTTP/1.1 200", 0) != 0) die("peer control refused: " + answer.substr(0, 200));
}

// Runs `argv` with standard output and standard error on `outFd` and `errFd`.
pid_t spawn(const std::vector<std::string>& argv, int outFd, int errFd) {
  pid_t pid = fork();
  if (pid < 0) die("fork failed");
  if (pid == 0) {
    dup2(outFd, STDOUT_FILENO);
    dup2(errFd, STDERR_FILENO);
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    execv(args[0], args.data());
    _exit(127);
  }
  return pid;
}

// The daemon's standard error, read line by line with a deadline.
class LineReader {
 public:
  explicit LineReader(int fd) : fd_(fd) {}
  // The next line, or false once `deadlineMs` (monotonic) has passed or the pipe closed.
  bool next(std::string& line, double deadlineMs) {
    for (;;) {
      size_t nl = buffer_.find('\n');
      if (nl != std::string::npos) {
        line = buffer_.substr(0, nl);
        buffer_.erase(0, nl + 1);
        return true;
      }
      const double left = deadlineMs - monotonicMs();
      if (left <= 0) return false;
      pollfd p{fd_, POLLIN, 0};
      if (poll(&p, 1, static_cast<int>(left) + 1) <= 0) continue;
      char chunk[4096];
      ssize_t n = read(fd_, chunk, sizeof chunk);
      if (n <= 0) return false;
      buffer_.append(chunk, static_cast<size_t>(n));
    }
  }

 private:
  int fd_;
  std::string buffer_;
};

bool contains(const std::string& line, const char* text) {
  return line.find(text) != std::string::npos;
}

// The daemon and its peer, started and settled: the first cycle has delivered the
// whole report and three polls have found nothing new.
struct Running {
  pid_t peer = -1;
  pid_t daemon = -1;
  int bridgePort = 0;
  int servicePort = 0;
  double startupMs = -1;
  double firstCycleMs = -1;
  std::unique_ptr<LineReader> log;
  std::string lastLine;
};

Running start(std::map<std::string, std::string>& args, int seconds) {
  const std::string work = args["work"];
  Running r;
  const std::string portFile = work + "/devpeer.ports";
  unlink(portFile.c_str());
  const int peerLog =
      open((work + "/devpeer.log").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  r.peer =
      spawn({args["devpeer"], "--port-file", portFile, "--report-lines", "5000", "--initial-lines",
             "5000", "--lines-per-second", "0", "--preapprove", "--device-id", kDeviceID,
             "--secret", kSecret, "--quiet", "--exit-after", std::to_string(seconds + 300)},
            peerLog, peerLog);
  close(peerLog);
  std::string ports;
  for (int i = 0; i < 100 && ports.find("service=") == std::string::npos; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    ports = slurp(portFile);
  }
  auto portOf = [&](const std::string& key) {
    size_t at = ports.find(key + "=");
    if (at == std::string::npos) die("devpeer did not start (see " + work + "/devpeer.log)");
    return std::atoi(ports.c_str() + at + key.size() + 1);
  };
  const int bridgePort = portOf("bridge");
  r.bridgePort = bridgePort;
  r.servicePort = portOf("service");

  const std::string config = work + "/daemon.ini";
  unlink((work + "/state.json").c_str());
  std::ofstream out(config);
  out << "[quorvel]\n"
      << "webhook_base_url = http://127.0.0.1:" << r.servicePort << "\n"
      << "device_id = " << kDeviceID << "\nshared_secret = " << kSecret << "\n"
      << "credential_file = " << work << "/credential.json\n"
      << "[cbridge]\nsend_config = false\n"
      << "base_url = http://127.0.0.1:" << bridgePort << "\n"
      << "poll_seconds = " << intArg(args, "poll-seconds", 2) << "\n"
      << "[state]\nprogress_file = " << work << "/state.json\n"
      << "raw_config_payload_file = " << work << "/raw.json\n";
  if (args.contains("save-seconds"))
    out << "progress_save_seconds = " << args["save-seconds"] << "\n";
  out.close();

  int pipeFds[2];
  if (pipe2(pipeFds, O_CLOEXEC) != 0) die("pipe failed");
  const double t0 = monotonicMs();
  const int devNull = open("/dev/null", O_WRONLY | O_CLOEXEC);
  r.daemon = spawn({args["daemon"], "-config", config}, devNull, pipeFds[1]);
  close(pipeFds[1]);
  close(devNull);
  r.log = std::make_unique<LineReader>(pipeFds[0]);
  std::string line;
  int idlePolls = 0;
  const double setupDeadline = t0 + 60000;
  while (idlePolls < 3 && r.log->next(line, setupDeadline)) {
    const double now = monotonicMs();
    if (r.startupMs < 0 && contains(line, "config upload disabled")) r.startupMs = now - t0;
    if (r.firstCycleMs < 0 && contains(line, "lastheard sent rows=5000")) r.firstCycleMs = now - t0;
    if (contains(line, "lastheard poll returned no new rows")) ++idlePolls;
    if (contains(line, "failed")) die("daemon: " + line);
  }
  if (r.startupMs < 0 || r.firstCycleMs < 0 || idlePolls < 3)
    die("daemon did not settle; last line: " + line);
  return r;
}

void stop(Running& r) {
  kill(r.daemon, SIGTERM);
  int daemonStatus = 0;
  waitpid(r.daemon, &daemonStatus, 0);
  kill(r.peer, SIGTERM);
  waitpid(r.peer, nullptr, 0);
  if (!WIFEXITED(daemonStatus) || WEXITSTATUS(daemonStatus) != 0)
    die("daemon did not stop cleanly");
}

void idleFigures(Running& r, int seconds, const std::string& work, const std::string& limitIO) {
  const std::string proc = "/proc/" + std::to_string(r.daemon);
  const std::string status = slurp(proc + "/status");
  const std::string rollup = slurp(proc + "/smaps_rollup");
  figure("startup_ms", r.startupMs, 1);
  figure("first_cycle_ms", r.firstCycleMs, 1);
  figure("idle_rss_kib", static_cast<double>(kbField(status, "VmRSS")), 0);
  figure("idle_rss_anon_kib", static_cast<double>(kbField(status, "RssAnon")), 0);
  figure("idle_rss_file_kib", static_cast<double>(kbField(status, "RssFile")), 0);
  figure("idle_pss_kib", static_cast<double>(kbField(rollup, "Pss")), 0);
  if (!limitIO.empty()) {
    const std::string dir = work + "/limit_io";
    std::filesystem::create_directories(dir);
    const std::string peer = "http://127.0.0.1:";
    LimitIOServer limit(limitIO, peer + std::to_string(r.bridgePort),
                        peer + std::to_string(r.servicePort), kDeviceID, kSecret, dir);
    for (int i = 0; i < 3; ++i) limit.run("idle");  // the first after its cycle
    const std::string own = slurp("/proc/" + std::to_string(limit.pid()) + "/status");
    figure("limit_io_idle_rss_kib", static_cast<double>(kbField(own, "VmRSS")), 0);
    figure("limit_io_idle_rss_anon_kib", static_cast<double>(kbField(own, "RssAnon")), 0);
  }

  // The window starts right after a poll.
  std::string line;
  const double cpu0 = cpuSeconds(r.daemon);
  const double written0 = writeBytes(r.daemon);
  const double w0 = monotonicMs();
  int windowPolls = 0;
  while (r.log->next(line, w0 + seconds * 1000.0)) {
    if (contains(line, "lastheard poll returned no new rows")) ++windowPolls;
    if (contains(line, "lastheard sent") || contains(line, "failed")) die("daemon: " + line);
  }
  const double cpu1 = cpuSeconds(r.daemon);
  const double written1 = writeBytes(r.daemon);
  const double w1 = monotonicMs();
  figure("idle_cpu_percent", (cpu1 - cpu0) * 1000.0 / (w1 - w0) * 100.0);
  figure("idle_polls", windowPolls, 0);
  figure("idle_rss_end_kib", static_cast<double>(kbField(slurp(proc + "/status"), "VmRSS")), 0);
  const double idleWriteKiBPerHour = (written1 - written0) / 1024.0 * 3600000.0 / (w1 - w0);

  // Polls with new rows: the first one after the change may come early and take few
  // lines, so counting starts after it.
  controlPeer(r.servicePort, "{\"lines_per_second\": 5}");
  constexpr int kNewRowPolls = 5;
  int sentPolls = -1;
  double writtenAtFirst = 0;
  const double rowsDeadline = monotonicMs() + (kNewRowPolls + 5) * 2000.0 + 10000.0;
  while (sentPolls < kNewRowPolls && r.log->next(line, rowsDeadline)) {
    if (contains(line, "failed")) die("daemon: " + line);
    if (!contains(line, "lastheard sent rows=")) continue;
    // The progress file is written before the line is logged.
    if (++sentPolls == 0) writtenAtFirst = writeBytes(r.daemon);
  }
  if (sentPolls < kNewRowPolls) die("daemon did not take new rows; last line: " + line);
  const double perPoll = (writeBytes(r.daemon) - writtenAtFirst) / kNewRowPolls;
  // Else an idle figure of 0 would say nothing.
  if (perPoll < 4096)
    die("write_bytes does not grow when the progress file is rewritten: is " + work +
        " on a file system in memory? Point TMPDIR at a disk.");
  figure("idle_disk_write_kib_per_hour", idleWriteKiBPerHour, 1);
  figure("disk_write_kib_per_poll_with_new_rows", perPoll / 1024.0, 1);
}

void busyFigures(Running& r, int seconds, int pollSeconds, int saveSeconds) {
  controlPeer(r.servicePort, "{\"lines_per_second\": " + std::to_string(1.0 / pollSeconds) + "}");
  std::string line;
  const double firstDeadline = monotonicMs() + pollSeconds * 5000.0;
  while (!contains(line, "lastheard sent rows=")) {
    if (!r.log->next(line, firstDeadline)) die("daemon did not take new rows; last line: " + line);
    if (contains(line, "failed")) die("daemon: " + line);
  }
  // Half an interval on, the window holds one interval end per interval it lasts.
  const double w0Wanted = monotonicMs() + saveSeconds * 500.0;
  int polls = 0;
  while (r.log->next(line, w0Wanted)) {
    if (contains(line, "failed")) die("daemon: " + line);
  }
  const double written0 = writeBytes(r.daemon);
  const double w0 = monotonicMs();
  while (r.log->next(line, w0 + seconds * 1000.0)) {
    if (contains(line, "failed")) die("daemon: " + line);
    if (contains(line, "lastheard sent rows=")) ++polls;
  }
  const double written1 = writeBytes(r.daemon);
  const double w1 = monotonicMs();
  if (polls < seconds / pollSeconds / 2)
    die("too few polls took new rows: " + std::to_string(polls));
  figure("busy_disk_write_kib_per_hour", (written1 - written0) / 1024.0 * 3600000.0 / (w1 - w0), 1);
  figure("busy_polls", polls, 0);
}

}  // namespace

int main(int argc, char** argv) {
  auto args = parseArgs(argc, argv, {"daemon", "devpeer", "work"});
  const std::string mode = args.contains("mode") ? args["mode"] : "idle";
  const int seconds = intArg(args, "seconds", intArg(args, "idle-seconds", 60));
  signal(SIGPIPE, SIG_IGN);
  Running r = start(args, seconds);
  if (mode == "idle") {
    idleFigures(r, seconds, args["work"], args.contains("limit-io") ? args["limit-io"] : "");
  } else if (mode == "busy") {
    busyFigures(r, seconds, intArg(args, "poll-seconds", 2), intArg(args, "save-seconds", 0));
  } else {
    die("unknown --mode " + mode);
  }
  stop(r);
  return 0;
}
