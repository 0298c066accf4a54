/*
 * Answers HTTP requests over plain sockets and records each complete one with its body bytes as
 * received. A background thread takes one connection at a time, reads one request from it, stores
 * that request, sends the current answer and closes. mu_ guards the answer and the recorded
 * requests, which the test's thread sets and reads meanwhile.
 */
#include "support/wire_capture_server.hpp"

#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <string_view>

#include "common/text.hpp"
#include "support/loopback_listener.hpp"

namespace quorvel::testing {
namespace {

bool readMore(int conn, std::string& data) {
  char buf[65536];
  ssize_t n = ::recv(conn, buf, sizeof buf, 0);
  // A closed connection, an error and the receive timeout all end the request here.
  if (n <= 0) return false;
  data.append(buf, static_cast<size_t>(n));
  return true;
}

// Parses the request line and header lines (without the blank line that ends them).
RecordedRequest parseHead(std::string_view head) {
  RecordedRequest rec;
  size_t eol = head.find("\r\n");
  std::string_view requestLine = head.substr(0, eol);
  // "POST /a?b=1 HTTP/1.1" gives the method "POST", the target "/a?b=1" and the path "/a".
  rec.method = std::string(requestLine.substr(0, requestLine.find(' ')));
  size_t targetStart = requestLine.find(' ') + 1;
  rec.target = std::string(requestLine.substr(targetStart, requestLine.rfind(' ') - targetStart));
  rec.path = rec.target.substr(0, rec.target.find('?'));
  // The head has no final line break, so the last header line is the one where eol becomes npos;
  // it is still parsed before the loop ends.
  while (eol != std::string_view::npos) {
    head.remove_prefix(eol + 2);
    eol = head.find("\r\n");
    std::string_view line = head.substr(0, eol);
    size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    std::string name(line.substr(0, colon));
    // HTTP header names ignore case, so they are stored in lower case.
    for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    rec.headers.emplace(name, std::string(trimSpace(line.substr(colon + 1))));
  }
  return rec;
}

}  // namespace

WireCaptureServer::WireCaptureServer() {
  const auto listener = listenOnLoopback(16);
  if (!listener) std::abort();
  fd_ = listener->fd;
  port_ = listener->port;
  thread_ = std::thread([this] { serve(); });
}

WireCaptureServer::~WireCaptureServer() {
  ::shutdown(fd_, SHUT_RDWR);  // wakes the accept
  // The thread uses fd_ until it returns, so the join comes before the close.
  thread_.join();
  ::close(fd_);
}

std::string WireCaptureServer::baseURL() const {
  return "http://127.0.0.1:" + std::to_string(port_);
}

void WireCaptureServer::answer(int status, std::string text) {
  std::lock_guard lock(mu_);
  // Applies to replies built from now on; a reply already being sent keeps the old text.
  status_ = status;
  text_ = std::move(text);
}

std::vector<RecordedRequest> WireCaptureServer::requests() const {
  std::lock_guard lock(mu_);
  return requests_;
}

void WireCaptureServer::serve() {
  for (;;) {
    int conn = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (conn < 0) {
      // A signal or a client that gave up early does not stop the server; other errors do,
      // including the one that follows the destructor's shutdown.
      if (errno == EINTR || errno == ECONNABORTED) continue;
      return;
    }
    timeval limit{10, 0};  // never hang the test on a client that stops sending
    ::setsockopt(conn, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    handle(conn);
    ::close(conn);
  }
}

void WireCaptureServer::handle(int conn) {
  std::string data;
  size_t headEnd;
  // A read may run past the blank line, so data can already hold part of the body when this loop
  // ends.
  while ((headEnd = data.find("\r\n\r\n")) == std::string::npos) {
    if (!readMore(conn, data)) return;
  }
  RecordedRequest rec = parseHead(std::string_view(data.data(), headEnd));
  // Read in place: `"0" + header` trips a false -Wrestrict of g++ 12 at -O3.
  const std::string lengthText = rec.header("Content-Length");
  size_t length = 0;
  // Text that does not start with a number leaves length at 0, and the body is then empty.
  std::from_chars(lengthText.data(), lengthText.data() + lengthText.size(), length);
  // The 4 is the blank line's "\r\n\r\n": with headEnd 100 and 110 bytes read, 6 body bytes are
  // there. A request cut short is not recorded.
  while (data.size() - headEnd - 4 < length) {
    if (!readMore(conn, data)) return;
  }
  rec.body = data.substr(headEnd + 4, length);

  std::string reply;
  {
    std::lock_guard lock(mu_);
    // The request is stored before the reply goes out, so a client that has its answer will find
    // the request in requests().
    requests_.push_back(std::move(rec));
    reply = "HTTP/1.1 " + std::to_string(status_) + " Answer\r\nContent-Type: text/plain\r\n" +
            "Content-Length: " + std::to_string(text_.size()) + "\r\nConnection: close\r\n\r\n" +
            text_;
  }
  std::string_view out = reply;
  while (!out.empty()) {
    // send may take only part of the reply, hence the loop. MSG_NOSIGNAL turns a closed connection
    // into an error instead of a SIGPIPE that would end the test.
    ssize_t n = ::send(conn, out.data(), out.size(), MSG_NOSIGNAL);
    if (n <= 0) return;
    out.remove_prefix(static_cast<size_t>(n));
  }
}

}  // namespace quorvel::testing
