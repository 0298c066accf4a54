/*
 * Serves a generated text report over HTTP and can close and reopen its port while the program
 * runs. One lock, lifeMu_, covers the server, its thread, the port and the down flag; another,
 * feedMu_, covers the feed. A report request passes the stall, the delay, the injected failure and
 * the fixed status in that order. The ledger records the lines of a report only when the request
 * gets past all four.
 */
#include "bridge.hpp"

#include "common/clock.hpp"
#include "common/text.hpp"
#include "output.hpp"
#include "timing.hpp"

namespace quorvel::devpeer {
namespace {

constexpr const char* kHost = "127.0.0.1";

// The line is exactly `bytes` long without its newline, unless the head alone is longer: for 5,
// "BIGLINE 5 " already has 10 characters and is returned whole.
std::string bigLine(int64_t bytes) {
  std::string head = "BIGLINE " + std::to_string(bytes) + " ";
  std::string line = head;
  if (static_cast<int64_t>(line.size()) < bytes) line.resize(static_cast<size_t>(bytes), 'x');
  return line;
}

}  // namespace

std::vector<std::string> reportLines(std::string_view body) {
  std::vector<std::string> lines;
  size_t start = 0;
  // The last line needs no newline: `end` becomes body.size(), `start` moves one past it and the
  // loop ends. A start equal to the size is still valid for substr() and gives an empty line,
  // which is dropped.
  while (start <= body.size()) {
    size_t end = body.find('\n', start);
    if (end == std::string_view::npos) end = body.size();
    std::string_view line = trimSpace(body.substr(start, end - start));
    if (!line.empty()) lines.emplace_back(line);
    start = end + 1;
  }
  return lines;
}

Bridge::Bridge(FeedShape shape, Behaviour& behaviour, Ledger& ledger, bool quiet)
    : behaviour_(behaviour),
      ledger_(ledger),
      quiet_(quiet),
      feed_(shape, monotonicSeconds(), unixSecondsNow()) {}

Bridge::~Bridge() {
  stop();
}

Result<int> Bridge::start(int port) {
  std::lock_guard<std::mutex> lock(lifeMu_);
  if (auto st = listenOn(port); !st) return fail(st.error());
  return port_;
}

void Bridge::stop() {
  std::lock_guard<std::mutex> lock(lifeMu_);
  closeServer();
}

// Binds on the calling thread, so a port already in use comes back as an error, and only then
// starts the thread that accepts connections. The members are set after the bind, so a failure
// leaves them as they were.
Status Bridge::listenOn(int port) {
  auto server = std::make_unique<httplib::Server>();
  // A stalled or delayed request keeps its worker thread busy for the whole wait.
  server->new_task_queue = [] { return new httplib::ThreadPool(16); };
  server->Get("/report", [this](const httplib::Request& req, httplib::Response& res) {
    handleReport(req, res);
  });
  server->set_exception_handler(
      [](const httplib::Request& req, httplib::Response& res, std::exception_ptr error) {
        say("bridge: internal error on " + req.method + " " + printable(req.path) + ": " +
            printable(exceptionText(error)));
        res.status = 500;
        res.set_content("internal error", "text/plain");
      });
  int bound = port;
  if (port == 0) {
    bound = server->bind_to_any_port(kHost);
    if (bound < 0) return fail("bridge: cannot listen on 127.0.0.1");
  } else if (!server->bind_to_port(kHost, port)) {
    return fail("bridge: cannot listen on 127.0.0.1:" + std::to_string(port));
  }
  port_ = bound;
  // The thread uses this plain pointer because server_ belongs to lifeMu_. It stays valid because
  // closeServer() joins the thread before it destroys the server.
  httplib::Server* raw = server.get();
  server_ = std::move(server);
  thread_ = std::thread([raw] { raw->listen_after_bind(); });
  return {};
}

// Does nothing when no server is running, so stop() may be called repeatedly. The join happens
// with lifeMu_ held, so handleReport() must not take that lock: each would wait for the other.
void Bridge::closeServer() {
  if (server_ == nullptr) return;
  server_->stop();
  if (thread_.joinable()) thread_.join();
  server_.reset();
}

Status Bridge::setDown(bool down) {
  std::lock_guard<std::mutex> lock(lifeMu_);
  if (down == down_) return {};
  if (down) {
    closeServer();
    down_ = true;
    say("bridge down (port " + std::to_string(port_) + " refuses connections)");
    return {};
  }
  // port_ still holds the number really bound, so a port first chosen with 0 comes back the same.
  // If the bind fails, down_ stays true and the call can be repeated.
  if (auto st = listenOn(port_); !st) return st;
  down_ = false;
  say("bridge up again on port " + std::to_string(port_));
  return {};
}

bool Bridge::isDown() const {
  std::lock_guard<std::mutex> lock(lifeMu_);
  return down_;
}

int Bridge::port() const {
  std::lock_guard<std::mutex> lock(lifeMu_);
  return port_;
}

void Bridge::addLines(uint64_t n) {
  std::lock_guard<std::mutex> lock(feedMu_);
  feed_.addLines(n);
}

void Bridge::setLinesPerSecond(double linesPerSecond) {
  std::lock_guard<std::mutex> lock(feedMu_);
  feed_.setLinesPerSecond(linesPerSecond, monotonicSeconds());
}

void Bridge::setRepeatPercent(int percent) {
  std::lock_guard<std::mutex> lock(feedMu_);
  feed_.setRepeatPercent(percent);
}

void Bridge::setCrlfPercent(int percent) {
  std::lock_guard<std::mutex> lock(feedMu_);
  feed_.setCrlfPercent(percent);
}

FeedShape Bridge::shape() const {
  std::lock_guard<std::mutex> lock(feedMu_);
  return feed_.shape();
}

int64_t Bridge::linesPublished() const {
  std::lock_guard<std::mutex> lock(feedMu_);
  return static_cast<int64_t>(feed_.published(monotonicSeconds()));
}

std::string Bridge::reportBody(const Knobs& knobs) {
  // A fixed body bypasses the feed and both extra lines below.
  if (knobs.bridgeBody) return *knobs.bridgeBody;
  std::string body;
  {
    std::lock_guard<std::mutex> lock(feedMu_);
    body = feed_.report(monotonicSeconds(), unixSecondsNow());
  }
  if (knobs.bridgeBigLine > 0) body += bigLine(knobs.bridgeBigLine) + "\n";
  if (knobs.bridgeInvalidUTF8) body += "2026-01-01 00:00:00 \xff\xfe\xc3(BROKEN TG 9 ts1 1.0s\n";
  return body;
}

void Bridge::handleReport(const httplib::Request& req, httplib::Response& res) {
  if (!req.has_param("netwatchfile")) {
    res.status = 404;
    res.set_content("no such report\n", "text/plain");
    say("bridge: GET " + printable(req.target) + " -> 404 (only /report?netwatchfile)");
    return;
  }
  // Comes before takeFailure(), so a stalled request does not use up one of the failCount
  // failures.
  if (behaviour_.waitWhileStalled(true)) {
    ledger_.count(&Counters::stalledRequests);
    res.status = 503;
    res.set_content("stall ended\n", "text/plain");
    say("bridge: stall ended, stalled report request answered 503");
    return;
  }
  behaviour_.delay(true);
  if (auto failure = behaviour_.takeFailure(req.path)) {
    ledger_.count(&Counters::injectedFailures);
    res.status = failure->status;
    res.set_content(failure->body, failure->contentType);
    say("bridge report injected status=" + std::to_string(failure->status));
    return;
  }
  // Read after the waits, so knobs changed during a delay already apply to this request.
  Knobs knobs = behaviour_.snapshot();
  if (knobs.bridgeStatus >= 300) {
    res.status = knobs.bridgeStatus;
    res.set_content("<html><body><h1>" + std::to_string(knobs.bridgeStatus) +
                        "</h1>report unavailable</body></html>\n",
                    "text/html");
    say("bridge report status=" + std::to_string(knobs.bridgeStatus) + " (bridge_status)");
    return;
  }
  std::string body = reportBody(knobs);
  std::vector<std::string> lines = reportLines(body);
  ledger_.recordServedLines(lines);
  res.status = knobs.bridgeStatus;
  if (!quiet_) {
    say("bridge report served status=" + std::to_string(res.status) +
        " lines=" + std::to_string(lines.size()) + " bytes=" + std::to_string(body.size()));
  }
  // Moved last, because the log line above still reads the size of the body.
  res.set_content(std::move(body), "text/plain; charset=utf-8");
}

}  // namespace quorvel::devpeer
