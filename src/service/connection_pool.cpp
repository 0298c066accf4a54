#include "service/connection_pool.hpp"

#include "service/curl_easy.hpp"

namespace quorvel {

ConnectionPool::ConnectionPool() = default;
ConnectionPool::~ConnectionPool() = default;

void ConnectionPool::HandleCleanup::operator()(void* handle) const {
  curl_easy_cleanup(handle);
}

void* ConnectionPool::curlHandle() {
  if (handle_ == nullptr) handle_.reset(newCurlHandle().release());
  return handle_.get();
}

}  // namespace quorvel
