// An in-process HTTP or HTTPS server on 127.0.0.1 with an ephemeral port, for tests.
// Every request is recorded; handlers are set per method and path.
#pragma once

#include <httplib.h>

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace quorvel::testing {

struct RecordedRequest {
  std::string method;
  std::string path;                                 // without the query
  std::string target;                               // path and query as sent
  std::multimap<std::string, std::string> headers;  // names lower-cased
  std::string body;
  int clientPort = -1;  // the client's end of the connection it came over

  // The first value of a header (name in any case), or "" when absent.
  std::string header(const std::string& name) const;
  bool hasHeader(const std::string& name) const;
};

class TestHttpServer {
 public:
  using Handler = std::function<void(const httplib::Request&, httplib::Response&)>;

  // Plain HTTP.
  TestHttpServer();
  // HTTPS with the given certificate chain and key files (PEM).
  TestHttpServer(const std::string& certChainFile, const std::string& keyFile);
  ~TestHttpServer();
  TestHttpServer(const TestHttpServer&) = delete;
  TestHttpServer& operator=(const TestHttpServer&) = delete;

  // Answers requests with this method and exact path. Unhandled requests get 404.
  void on(const std::string& method, const std::string& path, Handler handler);

  int port() const { return port_; }
  // "http://127.0.0.1:PORT" or "https://127.0.0.1:PORT".
  std::string baseURL() const;
  // Like baseURL with another host name, for TLS tests ("https://localhost:PORT").
  std::string baseURLWithHost(const std::string& host) const;

  std::vector<RecordedRequest> requests() const;
  size_t requestCount() const;
  void clearRequests();

  httplib::Server& raw() { return *server_; }

 private:
  void start();
  void dispatch(const httplib::Request& req, httplib::Response& res);

  std::unique_ptr<httplib::Server> server_;
  bool tls_ = false;
  int port_ = 0;
  std::thread thread_;
  mutable std::mutex mu_;
  std::map<std::pair<std::string, std::string>, Handler> handlers_;
  std::vector<RecordedRequest> requests_;
};

}  // namespace quorvel::testing
