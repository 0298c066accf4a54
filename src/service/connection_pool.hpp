// Connections kept open from one request to the next, as an HTTP client's default
// connection handling keeps them. A request made through a pool takes up the
// connection that an earlier one left open to the same origin (scheme, host, port
// and proxy), and leaves its own open for the next when the server allows it: an
// HTTP/1.1 answer whose body was read to its end, without "Connection: close". An
// open connection that the server has closed meanwhile is dropped, not used, and
// one idle for more than 118 seconds is closed instead of taken up (curl's
// defaults). An answer cut at its bound or a redirect that ends at its headers
// closes its connection.
//
// For a peer that is asked over and over (the bridge's report): it spares a
// connection set-up per request on both ends. Requests to the service never use
// one: each has a connection of its own.
//
// One request at a time per pool; not thread-safe.
#pragma once

#include <memory>

namespace quorvel {

class ConnectionPool {
 public:
  ConnectionPool();
  // Closes every connection the pool holds.
  ~ConnectionPool();
  ConnectionPool(const ConnectionPool&) = delete;
  ConnectionPool& operator=(const ConnectionPool&) = delete;

  // For the HTTP layer: the libcurl easy handle that requests through the pool run
  // on, made at the first call (null when libcurl cannot make one). Its options are
  // curl's defaults between requests; its connections stay.
  void* curlHandle();
  // For the HTTP layer: closes every connection and drops the handle; the next
  // request makes a new one.
  void renew() { handle_.reset(); }

 private:
  struct HandleCleanup {
    void operator()(void* handle) const;
  };
  std::unique_ptr<void, HandleCleanup> handle_;
};

}  // namespace quorvel
