// quorvel-bench-https: the CPU cost of one signed delivery over HTTPS, and proof that
// the system's trusted roots are read once per process, not once per request.
//
//   quorvel-bench-https --work DIR [--requests N]
//
// A throw-away CA signs the certificate of an HTTPS server on 127.0.0.1 in another
// thread. The client trusts the system bundle with that CA appended (SSL_CERT_FILE),
// so the first request parses a real, full bundle. Only the calling thread's CPU
// time is counted. Prints:
//   https_first_request_cpu_ms  the first delivery, roots parsed on the way
//   https_request_cpu_ms        median of the later deliveries
//   system_roots_certs          certificates in the bundle
//   system_roots_load_cpu_ms    parsing that bundle into a fresh store, once
//   system_roots_reads          times the bundle file was opened over all deliveries
#include <httplib.h>
#include <openssl/x509_vfy.h>
#include <stdlib.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "collect/lastheard.hpp"
#include "common/version.hpp"
#include "probe_util.hpp"
#include "service/trust.hpp"
#include "service/webhook.hpp"
#include "support/test_certs.hpp"

using namespace quorvel;
using namespace quorvel::bench;

namespace {

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// Opens of `path` counted through inotify, so nothing in the client is instrumented.
class OpenCounter {
 public:
  explicit OpenCounter(const std::string& path) : fd_(inotify_init1(IN_NONBLOCK | IN_CLOEXEC)) {
    if (fd_ < 0 || inotify_add_watch(fd_, path.c_str(), IN_OPEN) < 0) die("inotify " + path);
  }
  ~OpenCounter() { close(fd_); }
  int take() {
    char buf[4096] __attribute__((aligned(alignof(inotify_event))));
    int opens = 0;
    for (;;) {
      ssize_t n = read(fd_, buf, sizeof buf);
      if (n <= 0) return opens;
      for (ssize_t off = 0; off < n;) {
        const auto* ev = reinterpret_cast<const inotify_event*>(buf + off);
        if ((ev->mask & IN_OPEN) != 0) ++opens;
        off += static_cast<ssize_t>(sizeof(inotify_event) + ev->len);
      }
    }
  }

 private:
  int fd_;
};

}  // namespace

int main(int argc, char** argv) {
  auto args = parseArgs(argc, argv, {"work"});
  const int requests = std::max(intArg(args, "requests", 11), 2);
  const std::string work = args["work"];

  testing::TestPKI pki;
  const auto server = pki.issueServer(testing::TestPKI::Issuer::Root, false);
  const std::string bundle = work + "/https-roots.pem";
  {
    std::string system;
    for (const char* path : {"/etc/ssl/certs/ca-certificates.crt",
                             "/etc/pki/tls/certs/ca-bundle.crt", "/etc/ssl/cert.pem"}) {
      if (std::filesystem::exists(path)) {
        system = readFile(path);
        break;
      }
    }
    std::ofstream(bundle, std::ios::binary) << system << "\n" << pki.rootPEM();
  }
  setenv("SSL_CERT_FILE", bundle.c_str(), 1);

  httplib::SSLServer https(server.certChainFile.c_str(), server.keyFile.c_str());
  https.Post("/webhook/cbridge/lastheard/delta",
             [](const httplib::Request&, httplib::Response& res) {
               res.set_content("{}", "application/json");
             });
  const int port = https.bind_to_any_port("127.0.0.1");
  if (port <= 0) die("cannot listen");
  std::thread serving([&] { https.listen_after_bind(); });
  // Bound means listening: a connection made before the thread accepts just waits.

  Config cfg;
  cfg.WebhookBaseURL = "https://127.0.0.1:" + std::to_string(port);
  LastheardPayload payload;
  payload.Rows.push_back(rawLastheardRow("2026-12-17 10:00:01 DL1ABC TG 262 ts1 3.4s #1"));
  payload.Metadata = {{"collector_version", std::string(collectorVersion)},
                      {"device_id", "bench-device-1"}};

  OpenCounter opens(bundle);
  std::vector<double> later;
  double first = 0;
  for (int i = 0; i < requests; ++i) {
    const double t0 = threadCpuMs();
    Status sent = postSignedWebhook(cfg, "bench-device-1", "bench-secret", "lastheard", payload);
    const double t1 = threadCpuMs();
    if (!sent) die("delivery failed: " + sent.error().message());
    (i == 0 ? first : later.emplace_back()) = t1 - t0;
  }
  const int reads = opens.take();

  X509_STORE* fresh = X509_STORE_new();
  const double l0 = threadCpuMs();
  loadSystemRoots(fresh);
  const double l1 = threadCpuMs();
  STACK_OF(X509_OBJECT)* objects = X509_STORE_get0_objects(fresh);
  const int certs = objects != nullptr ? sk_X509_OBJECT_num(objects) : 0;
  X509_STORE_free(fresh);

  https.stop();
  serving.join();

  figure("https_first_request_cpu_ms", first);
  figure("https_request_cpu_ms", median(later));
  figure("https_requests", requests, 0);
  figure("system_roots_certs", certs, 0);
  figure("system_roots_load_cpu_ms", l1 - l0);
  figure("system_roots_reads", reads, 0);
  return 0;
}
