// The service side: an HTTP server on 127.0.0.1 with the enrollment endpoint, the two
// webhooks, and the peer's control API (/devpeer/...).
#pragma once

#include <httplib.h>

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "behaviour.hpp"
#include "bridge.hpp"
#include "common/error.hpp"
#include "ledger.hpp"
#include "registry.hpp"

namespace quorvel::devpeer {

struct ServiceParts {
  Behaviour& behaviour;
  Ledger& ledger;
  Registry& registry;
  Bridge& bridge;
  int64_t maxSkewSeconds;
  bool quiet;
  double startedAt;  // monotonic seconds
};

class Service {
 public:
  explicit Service(ServiceParts parts) : p_(parts) {}
  ~Service();
  Service(const Service&) = delete;
  Service& operator=(const Service&) = delete;

  // Listens on 127.0.0.1:port (0: any free port) and returns the port.
  Result<int> start(int port);
  void stop();

  std::string statsJSON() const;

 private:
  // How a webhook request proved who sent it.
  struct Sender {
    bool isSigned = false;
    std::string deviceId;
    std::string token;  // pending form only
    std::vector<std::string> warnings;
  };

  void routes(httplib::Server& server);

  // service_webhooks.cpp
  void handleEnroll(const httplib::Request& req, httplib::Response& res);
  void handleWebhook(const char* kind, const httplib::Request& req, httplib::Response& res);
  bool interfere(const char* kind, const httplib::Request& req, httplib::Response& res);
  std::optional<Sender> authenticate(const char* kind, const httplib::Request& req,
                                     httplib::Response& res);
  void refuse(const char* kind, const std::string& why, const std::string& deviceId,
              httplib::Response& res);
  void acceptLastheard(const Sender& from, const std::string& json, httplib::Response& res);
  void acceptInventory(const Sender& from, const std::string& json, httplib::Response& res);

  // service_control.cpp
  void handleControl(const httplib::Request& req, httplib::Response& res);
  std::string controlStateJSON() const;

  ServiceParts p_;
  std::mutex controlMu_;  // one control request at a time: read, change, write back
  std::unique_ptr<httplib::Server> server_;
  std::thread thread_;
  int port_ = 0;
};

// The header the request's Content-Encoding is kept under, so that the body stays
// exactly as sent (the HTTP library would otherwise inflate it before the handler
// could check the signature over the compressed bytes).
inline constexpr const char* kOriginalEncodingHeader = "X-Devpeer-Content-Encoding";

}  // namespace quorvel::devpeer
