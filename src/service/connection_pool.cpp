#include "service/connection_pool.hpp"

#include <poll.h>

#include "service/curl_easy.hpp"

namespace quorvel {
namespace {

// Whether anything happened on an idle connection's socket: bytes, the peer's close,
// an error. An idle HTTP/1.1 connection has nothing to say until it is asked.
bool hasNews(int fd) {
  pollfd p{fd, POLLIN, 0};
  return ::poll(&p, 1, 0) != 0;
}

}  // namespace

ConnectionPool::ConnectionPool() = default;
ConnectionPool::~ConnectionPool() = default;

void ConnectionPool::HandleCleanup::operator()(void* handle) const {
  curl_easy_cleanup(handle);
}

void* ConnectionPool::curlHandle() {
  if (handle_ != nullptr && socket_ >= 0 && hasNews(socket_)) handle_.reset();
  socket_ = -1;
  if (handle_ == nullptr) handle_.reset(newCurlHandle().release());
  return handle_.get();
}

}  // namespace quorvel
