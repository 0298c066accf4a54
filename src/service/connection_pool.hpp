// Connections kept open from one request to the next, as an HTTP client's default
// connection handling keeps them. A request made through a pool takes up the
// connection that an earlier one left open to the same origin (scheme, host, port
// and proxy), and leaves its own open for the next when the server allows it: an
// HTTP/1.1 answer whose body was read to its end, without "Connection: close". An
// open connection that the server has closed meanwhile is dropped, not used, and
// one idle for more than 118 seconds is closed instead of taken up (curl's
// defaults). An answer cut at its bound or a redirect that ends at its headers
// closes its connection. A connection on which bytes arrived while it was idle (an
// answer nobody asked for, or the server's close) is never taken up: whatever is
// waiting there would be read as the next answer. The pool then starts afresh,
// without the connections it held.
//
// For a peer that is asked over and over (the bridge's report): it spares a
// connection set-up per request on both ends. Requests to the service never use
// one: each has a connection of its own.
//
// One request at a time per pool; not thread-safe.
#pragma once

#include <memory>
#include <string>

namespace quorvel {

class ConnectionPool {
 public:
  ConnectionPool();
  // Closes every connection the pool holds.
  ~ConnectionPool();
  ConnectionPool(const ConnectionPool&) = delete;
  ConnectionPool& operator=(const ConnectionPool&) = delete;

  // For the HTTP layer: the libcurl easy handle that the next request through the
  // pool runs on (null when libcurl cannot make one). Its options are curl's
  // defaults between requests; its connections stay, unless the one that the last
  // request left open has bytes waiting: then the handle is made anew.
  void* curlHandle();
  // For the HTTP layer: closes every connection and drops the handle; the next
  // request makes a new one.
  void renew() {
    handle_.reset();
    socket_ = -1;
  }

  // For the HTTP layer, when a request through the pool has ended: the socket of the
  // connection it left open (the handle's CURLINFO_ACTIVESOCKET), or -1 for none.
  void keptSocket(int fd) { socket_ = fd; }

  // For the HTTP layer: the URL of the last request through the pool that was found
  // well-formed, so that a poll of the same URL does not parse it again.
  const std::string& checkedURL() const { return checkedURL_; }
  void setCheckedURL(const std::string& url) { checkedURL_ = url; }

 private:
  struct HandleCleanup {
    void operator()(void* handle) const;
  };
  std::unique_ptr<void, HandleCleanup> handle_;
  int socket_ = -1;
  std::string checkedURL_;
};

}  // namespace quorvel
