/*
 * Runs an httplib server on its own thread and passes the requests it routes to dispatch, which
 * records them and calls the handler set for that method and path. Test threads set handlers and
 * read the records while the server is running, so both containers are guarded by one mutex.
 */
#include "support/http_server.hpp"

#include <algorithm>
#include <cctype>
#include <chrono>

namespace quorvel::testing {
namespace {

std::string lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return s;
}

}  // namespace

std::string RecordedRequest::header(const std::string& name) const {
  auto it = headers.find(lower(name));
  return it == headers.end() ? std::string() : it->second;
}

bool RecordedRequest::hasHeader(const std::string& name) const {
  return headers.count(lower(name)) > 0;
}

TestHttpServer::TestHttpServer() : server_(std::make_unique<httplib::Server>()) {
  start();
}

TestHttpServer::TestHttpServer(const std::string& certChainFile, const std::string& keyFile)
    : server_(std::make_unique<httplib::SSLServer>(certChainFile.c_str(), keyFile.c_str())),
      tls_(true) {
  // A client loads its trust store between its connect and its first TLS message;
  // under emulation that outlasts the library's 5 s, which would end the handshake
  // from this side. Wait as long as a test waits for anything.
  server_->set_read_timeout(30, 0);
  start();
}

TestHttpServer::~TestHttpServer() {
  // stop() makes listen_after_bind return; without it the join would never finish.
  server_->stop();
  if (thread_.joinable()) thread_.join();
}

void TestHttpServer::start() {
  auto route = [this](const httplib::Request& req, httplib::Response& res) { dispatch(req, res); };
  // The pattern matches any path, so the choice of handler is left to dispatch and handlers can be
  // added after the start.
  const char* any = ".*";
  server_->Get(any, route);
  server_->Post(any, route);
  server_->Put(any, route);
  server_->Delete(any, route);
  server_->set_payload_max_length(64u << 20);
  // Binding comes before the thread starts, so port_ is set once the constructor returns.
  port_ = server_->bind_to_any_port("127.0.0.1");
  thread_ = std::thread([this] { server_->listen_after_bind(); });
  while (!server_->is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

void TestHttpServer::on(const std::string& method, const std::string& path, Handler handler) {
  std::lock_guard lock(mu_);
  // Setting the same method and path again replaces the earlier handler.
  handlers_[{method, path}] = std::move(handler);
}

void TestHttpServer::dispatch(const httplib::Request& req, httplib::Response& res) {
  RecordedRequest rec;
  rec.method = req.method;
  rec.path = req.path;
  rec.target = req.target;
  rec.body = req.body;
  rec.clientPort = req.remote_port;
  for (const auto& [name, value] : req.headers) {
    // A multimap keeps repeated headers as separate entries.
    rec.headers.emplace(lower(name), value);
  }
  Handler handler;
  {
    std::lock_guard lock(mu_);
    requests_.push_back(std::move(rec));
    auto it = handlers_.find({req.method, req.path});
    // The handler is copied under the lock and called after its release, so it may itself call
    // on() or requests() without a deadlock.
    if (it != handlers_.end()) handler = it->second;
  }
  if (handler) {
    handler(req, res);
  } else {
    res.status = 404;
    res.set_content("not found", "text/plain");
  }
}

std::string TestHttpServer::baseURL() const {
  return baseURLWithHost("127.0.0.1");
}

std::string TestHttpServer::baseURLWithHost(const std::string& host) const {
  return std::string(tls_ ? "https://" : "http://") + host + ":" + std::to_string(port_);
}

std::vector<RecordedRequest> TestHttpServer::requests() const {
  std::lock_guard lock(mu_);
  // Returns a copy, which later requests do not change.
  return requests_;
}

size_t TestHttpServer::requestCount() const {
  std::lock_guard lock(mu_);
  return requests_.size();
}

void TestHttpServer::clearRequests() {
  std::lock_guard lock(mu_);
  requests_.clear();
}

}  // namespace quorvel::testing
