/*
 * Runs the HTTP server on a background thread and maps each URL to its handler. start() configures
 * and binds the server on the caller's thread, then hands the accept loop to thread_; stop() ends
 * the loop, joins and frees the server. Before a body is read, a pre-routing hook renames
 * Content-Encoding so that handlers see the bytes as sent. Handlers run on pool threads and share
 * the objects referenced by p_.
 */
#include "service.hpp"

#include <nlohmann/json.hpp>

#include "output.hpp"
#include "timing.hpp"
#include "verify.hpp"

namespace quorvel::devpeer {
namespace {

constexpr const char* kHost = "127.0.0.1";

void jsonAnswer(httplib::Response& res, int status, const std::string& body) {
  res.status = status;
  res.set_content(body, "application/json");
}

// Moves Content-Encoding aside before the library reads the body. The request
// object is not const (the library hands a const view of its own object), so the
// cast is defined.
httplib::Server::HandlerResponse keepBodyCompressed(const httplib::Request& req,
                                                    httplib::Response&) {
  auto& headers = const_cast<httplib::Request&>(req).headers;
  auto range = headers.equal_range("Content-Encoding");
  // The values are copied first because erasing the range invalidates its iterators. Repeated
  // headers are all carried over.
  std::vector<std::string> values;
  for (auto it = range.first; it != range.second; ++it) values.push_back(it->second);
  headers.erase(range.first, range.second);
  for (std::string& v : values) headers.emplace(kOriginalEncodingHeader, std::move(v));
  // Unhandled tells the library to go on with normal routing.
  return httplib::Server::HandlerResponse::Unhandled;
}

}  // namespace

Service::~Service() {
  stop();
}

Result<int> Service::start(int port) {
  auto server = std::make_unique<httplib::Server>();
  // Stalled requests hold a thread each; keep plenty for the control API.
  server->new_task_queue = [] { return new httplib::ThreadPool(64); };
  server->set_payload_max_length(kMaxInflatedBytes);
  server->set_pre_routing_handler(keepBodyCompressed);
  routes(*server);
  // Binding here rather than on the thread lets a port conflict come back as an error, and makes
  // the chosen port known when port is 0.
  int bound = port;
  if (port == 0) {
    bound = server->bind_to_any_port(kHost);
    if (bound < 0) return fail("service: cannot listen on 127.0.0.1");
  } else if (!server->bind_to_port(kHost, port)) {
    return fail("service: cannot listen on 127.0.0.1:" + std::to_string(port));
  }
  // Set before the thread starts, because controlStateJSON reads it from handler threads.
  port_ = bound;
  httplib::Server* raw = server.get();
  server_ = std::move(server);
  thread_ = std::thread([raw] { raw->listen_after_bind(); });
  return port_;
}

void Service::stop() {
  if (server_ == nullptr) return;
  server_->stop();
  // The thread works through a raw pointer to the server, so it must have finished before reset()
  // frees the object. The null check above makes a second call, such as the destructor's, do
  // nothing.
  if (thread_.joinable()) thread_.join();
  server_.reset();
}

std::string Service::statsJSON() const {
  // The qualifier is needed: a plain statsJSON would find this member, not the namespace function.
  return devpeer::statsJSON(p_.ledger.counters(), p_.bridge.linesPublished(),
                            monotonicSeconds() - p_.startedAt);
}

void Service::routes(httplib::Server& server) {
  using Req = httplib::Request;
  using Res = httplib::Response;
  server.Post("/webhook/cbridge/enroll", [this](const Req& q, Res& r) { handleEnroll(q, r); });
  server.Post("/webhook/cbridge/inventory",
              [this](const Req& q, Res& r) { handleWebhook("inventory", q, r); });
  server.Post("/webhook/cbridge/lastheard/delta",
              [this](const Req& q, Res& r) { handleWebhook("lastheard", q, r); });
  server.Post("/devpeer/control", [this](const Req& q, Res& r) { handleControl(q, r); });
  server.Get("/devpeer/control",
             [this](const Req&, Res& r) { jsonAnswer(r, 200, controlStateJSON()); });
  server.Get("/devpeer/stats", [this](const Req&, Res& r) { jsonAnswer(r, 200, statsJSON()); });
  server.Get("/devpeer/rows", [this](const Req&, Res& r) {
    nlohmann::json rows = nlohmann::json::array();
    for (std::string& row : p_.ledger.distinctRows()) rows.push_back(std::move(row));
    // Rows may hold invalid UTF-8, on which dump() throws by default; `replace` substitutes such
    // bytes instead.
    jsonAnswer(r, 200, rows.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
  });
  server.Get("/devpeer/last/(enroll|inventory|lastheard)", [this](const Req& q, Res& r) {
    std::string which = q.matches[1];
    BodyKind kind = which == "enroll"      ? BodyKind::Enroll
                    : which == "inventory" ? BodyKind::Inventory
                                           : BodyKind::Lastheard;
    auto body = p_.ledger.last(kind);
    if (!body) return jsonAnswer(r, 404, "{\"error\":\"nothing received yet\"}");
    jsonAnswer(r, 200, *body);
  });
  server.set_error_handler([](const Req& q, Res& r) {
    // Answers that already have a body, such as the 404 for "nothing received yet", are left as
    // they are.
    if (r.status == 404 && r.body.empty()) {
      say("service: " + q.method + " " + printable(q.path) + " -> 404 (no such endpoint)");
      r.set_content("{\"error\":\"no such endpoint\"}", "application/json");
    }
  });
  server.set_exception_handler([](const Req& q, Res& r, std::exception_ptr error) {
    say("service: internal error on " + q.method + " " + printable(q.path) + ": " +
        printable(exceptionText(error)));
    jsonAnswer(r, 500, "{\"error\":\"internal error\"}");
  });
}

}  // namespace quorvel::devpeer
