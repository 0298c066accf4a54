// The bridge side: an HTTP server on 127.0.0.1 serving GET /report?netwatchfile.
#pragma once

#include <httplib.h>

#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "behaviour.hpp"
#include "common/error.hpp"
#include "ledger.hpp"
#include "netwatch_feed.hpp"

namespace quorvel::devpeer {

// Splits a report the way the daemon reads it: CR LF as LF, each line trimmed of
// white space, empty lines dropped.
std::vector<std::string> reportLines(std::string_view body);

class Bridge {
 public:
  Bridge(FeedShape shape, Behaviour& behaviour, Ledger& ledger, bool quiet);
  ~Bridge();
  Bridge(const Bridge&) = delete;
  Bridge& operator=(const Bridge&) = delete;

  // Listens on 127.0.0.1:port (0: any free port) and returns the port.
  Result<int> start(int port);
  void stop();

  // Down: the port refuses connections. Up again: listens on the same port.
  Status setDown(bool down);
  bool isDown() const;
  int port() const;

  void addLines(uint64_t n);
  void setLinesPerSecond(double linesPerSecond);
  void setRepeatPercent(int percent);
  void setCrlfPercent(int percent);
  FeedShape shape() const;
  int64_t linesPublished() const;

 private:
  Status listenOn(int port);  // caller holds lifeMu_
  void closeServer();         // caller holds lifeMu_
  void handleReport(const httplib::Request& req, httplib::Response& res);
  std::string reportBody(const Knobs& knobs);

  Behaviour& behaviour_;
  Ledger& ledger_;
  bool quiet_;

  mutable std::mutex lifeMu_;
  std::unique_ptr<httplib::Server> server_;
  std::thread thread_;
  int port_ = 0;
  bool down_ = false;

  mutable std::mutex feedMu_;
  NetwatchFeed feed_;
};

}  // namespace quorvel::devpeer
