// A bare HTTP/1.1 server on 127.0.0.1 that keeps every request body exactly as it came
// over the wire. TestHttpServer hands its handlers gzip bodies already inflated, but a
// signature covers the compressed bytes.
#pragma once

#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "support/http_server.hpp"

namespace quorvel::testing {

class WireCaptureServer {
 public:
  // Starts listening on an ephemeral port; aborts when that is impossible.
  WireCaptureServer();
  ~WireCaptureServer();
  WireCaptureServer(const WireCaptureServer&) = delete;
  WireCaptureServer& operator=(const WireCaptureServer&) = delete;

  // "http://127.0.0.1:PORT".
  std::string baseURL() const;

  // Sets the answer to later requests: this status with `text` as a text/plain body.
  // Until then every request gets 200 with {"success":true}.
  void answer(int status, std::string text);

  // Every complete request so far, in order. One request per connection: the server
  // answers with "Connection: close". A connection that sends nothing for 10 seconds
  // is dropped without a record.
  std::vector<RecordedRequest> requests() const;

 private:
  void serve();
  void handle(int conn);

  int fd_ = -1;
  int port_ = 0;
  std::thread thread_;
  mutable std::mutex mu_;
  int status_ = 200;
  std::string text_ = "{\"success\":true}";
  std::vector<RecordedRequest> requests_;
};

}  // namespace quorvel::testing
