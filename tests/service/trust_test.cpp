/*
 * Checks which certificate authorities a client accepts: how the URL's host decides on the
 * built-in trust pool, how that pool is built from PEM text, and whether a request to a local
 * server then gets through. The connection tests issue server certificates from a test PKI and put
 * a counting pool in place of the process's own. Where the default host is needed, its name is
 * redirected to 127.0.0.1. Requests go through getFrom, so the trust choice follows from the
 * Config. Overrides refer to a pool declared just before them, and that order keeps the pool alive
 * until the override has ended.
 */
#include "service/trust.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <openssl/pem.h>
#include <openssl/x509_vfy.h>

#include <atomic>
#include <thread>

#include "common/build_config.hpp"
#include "common/log.hpp"
#include "service/client.hpp"
#include "service/http.hpp"
#include "support/http_server.hpp"
#include "support/test_certs.hpp"

namespace quorvel {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using testing::TestHttpServer;
using testing::TestPKI;

const std::string kDefaultHost(defaultServiceHost);

std::string upper(std::string s) {
  // The cast to unsigned char is needed because std::toupper is undefined for negative values,
  // which a plain char may hold.
  for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

int certificateCount(const TrustStore& store) {
  // get1 hands back a new stack that holds a reference to each certificate, so both the stack and
  // its elements have to be released below; the store keeps its own.
  STACK_OF(X509)* certs = X509_STORE_get1_all_certs(store.get());
  int n = sk_X509_num(certs);
  sk_X509_pop_free(certs, X509_free);
  return n;
}

// Returns void because ASSERT_NE may only be used in a function that does. The store takes its own
// reference to the certificate, so the one from the PEM reader is dropped here. The BIO reads pem
// in place, without a copy.
void addCertificate(X509_STORE* store, const std::string& pem) {
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
  ASSERT_NE(cert, nullptr);
  X509_STORE_add_cert(store, cert);
  X509_free(cert);
  BIO_free(bio);
}

// Adds nothing, so that certificate counts depend on the PEM text alone and not on the machine
// that runs the test.
const RootsSource kNoSystemRoots = [](X509_STORE*) {};

// A trust pool for the test that counts how often it is built.
struct CountingPool {
  // The builder captures this, so the object has to stay where it was made; the atomic member
  // already rules out copying and moving. The text is captured by value because the build may run
  // long after the constructor's argument is gone.
  explicit CountingPool(std::string pem)
      : pool([this, pem] {
          ++builds;
          return buildTrustPool(pem, kNoSystemRoots);
        }) {}
  // Declared before pool, so it is initialised first and destroyed last. Atomic because a build
  // can run on any thread that asks for the pool.
  std::atomic<int> builds{0};
  TrustPool pool;
};

// Makes a new client for every request, so that repeated calls show what is done per client and
// what is done once per pool.
Result<HttpResponse> getFrom(const Config& cfg, const std::string& url) {
  HttpRequest request;
  request.url = url;
  return sendHTTP(newHTTPClient(cfg, "enroll"), request);
}

// Scheme, case, port, user info and surrounding blanks do not matter, but the host must match as a
// whole. With the default host in front of an @, it is only user info and the host is what
// follows, so the answer is false. Text without a // authority has no host to compare.
TEST(ShouldUseBuiltinTrust, ComparesOnlyTheHostOfTheURL) {
  struct Case {
    std::string url;
    bool want;
  } cases[] = {
      {"https://" + kDefaultHost, true},
      {"https://" + upper(kDefaultHost) + ":8443/some/path", true},
      {"  https://" + kDefaultHost + "/  ", true},
      {"http://user:pw@" + kDefaultHost + ":443", true},
      {"//" + kDefaultHost + "/x", true},
      {"https://" + kDefaultHost + "?q=1#f", true},
      {"https://" + kDefaultHost + ".evil.example", false},
      {"https://evil.example/" + kDefaultHost, false},
      {"https://" + kDefaultHost + "@evil.example", false},
      {"https://" + kDefaultHost + ":https", false},  // does not parse
      {"https://[" + kDefaultHost, false},
      {"https://" + kDefaultHost.substr(1) + "\n" + kDefaultHost.substr(0, 1), false},
      {kDefaultHost, false},             // no authority
      {"https:" + kDefaultHost, false},  // no authority
      {"https://[::1]:443", false},
      {":" + kDefaultHost, false},
      {"", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(shouldUseBuiltinTrust(c.url), c.want) << c.url;
  }
}

TEST(BuildTrustPool, AddsEveryCertificateOfThePEMText) {
  Result<TrustStore> builtin = buildTrustPool(builtinCAPEM, kNoSystemRoots);
  ASSERT_TRUE(builtin) << builtin.error().message();
  // Pins the bundle's length to the byte, so that an edit to the text is noticed even if it still
  // holds two certificates.
  EXPECT_EQ(builtinCAPEM.size(), 4020u);
  EXPECT_EQ(certificateCount(*builtin), 2);

  // Blocks that are not certificates, or do not decode, are passed over.
  TestPKI pki;
  std::string mixed = "# comment\n-----BEGIN CERTIFICATE-----\n!!!!\n-----END CERTIFICATE-----\n" +
                      pki.rootPEM() + "-----BEGIN JUNK-----\nAAAA\n-----END JUNK-----\n";
  Result<TrustStore> pool = buildTrustPool(
      mixed, [&](X509_STORE* store) { addCertificate(store, pki.intermediatePEM()); });
  ASSERT_TRUE(pool) << pool.error().message();
  EXPECT_EQ(certificateCount(*pool), 2);  // one system root, one from the text

  // Three ways to get no certificate from the text: nothing at all, no PEM block, and a block
  // whose base64 decodes to a single zero byte. Each must be an error rather than an empty pool.
  for (std::string_view bad : {std::string_view(""), std::string_view("no pem here\n"),
                               std::string_view("-----BEGIN CERTIFICATE-----\nAA==\n"
                                                "-----END CERTIFICATE-----\n")}) {
    Result<TrustStore> none = buildTrustPool(bad, kNoSystemRoots);
    ASSERT_FALSE(none);
    EXPECT_EQ(none.error().message(), "failed to append bundled Quorvel CA bundle");
  }
}

// The text holds no certificate, so the single build fails. The ninth call, after the joins, still
// gets the failure without a second build: an error is kept just as a pool would be.
TEST(TrustPool, BuildsOnceEvenWhenAskedConcurrently) {
  CountingPool counting("not a certificate");
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i) threads.emplace_back([&] { (void)counting.pool.get(); });
  for (std::thread& t : threads) t.join();
  EXPECT_FALSE(counting.pool.get());
  EXPECT_EQ(counting.builds, 1);
}

TEST(ServiceTLS, VerifiesAgainstSystemRootsUnlessInsecure) {
  TestPKI pki;
  TestPKI::ServerFiles files = pki.issueServer(TestPKI::Issuer::Intermediate, true);
  TestHttpServer server(files.certChainFile, files.keyFile);
  CountingPool counting(pki.rootPEM());
  ScopedTrustPoolOverride useCounting(counting.pool);

  Config cfg;
  cfg.WebhookBaseURL = server.baseURLWithHost("localhost");
  Result<HttpResponse> verified = getFrom(cfg, cfg.WebhookBaseURL + "/x");
  ASSERT_FALSE(verified);
  EXPECT_THAT(verified.error().message(), HasSubstr("certificate"));

  cfg.InsecureTLS = true;
  Result<HttpResponse> insecure = getFrom(cfg, cfg.WebhookBaseURL + "/x");
  ASSERT_TRUE(insecure) << insecure.error().message();
  // No handler is registered for /x, so a 404 shows that the request passed the TLS handshake and
  // reached the server.
  EXPECT_EQ(insecure->status, 404);

  // Not even the default host builds the pool when verification is off.
  LogCapture log;
  ScopedHostRedirect redirect(kDefaultHost, "127.0.0.1");
  cfg.WebhookBaseURL = "https://" + kDefaultHost + ":" + std::to_string(server.port());
  ASSERT_TRUE(getFrom(cfg, cfg.WebhookBaseURL + "/x"));
  EXPECT_EQ(counting.builds, 0);
  EXPECT_TRUE(log.lines().empty());
}

// A chain may end at any certificate in the pool, not only at a self-signed root. In the third
// case the pool has the root, but nobody supplies the intermediate that links the leaf to it. In
// the fourth, trusting the intermediate does not extend to the root that issued it.
TEST(ServiceTLS, DefaultHostTrustsThePoolAndItsIntermediatesAsAnchors) {
  TestPKI pki;
  using Issuer = TestPKI::Issuer;
  struct Case {
    std::string name;
    Issuer issuer;
    bool sendIntermediate;
    std::string poolPEM;
    bool wantVerified;
  } cases[] = {
      {"leaf only, pool holds the intermediate", Issuer::Intermediate, false, pki.intermediatePEM(),
       true},
      {"leaf and intermediate, pool holds the root", Issuer::Intermediate, true, pki.rootPEM(),
       true},
      {"leaf only, pool holds the root", Issuer::Intermediate, false, pki.rootPEM(), false},
      {"leaf by the root, pool holds the intermediate", Issuer::Root, false, pki.intermediatePEM(),
       false},
  };
  ScopedHostRedirect redirect(kDefaultHost, "127.0.0.1");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TestPKI::ServerFiles files = pki.issueServer(c.issuer, c.sendIntermediate, {kDefaultHost});
    TestHttpServer server(files.certChainFile, files.keyFile);
    CountingPool counting(c.poolPEM);
    ScopedTrustPoolOverride useCounting(counting.pool);
    Config cfg;
    // The upper-case host shows that neither the choice of the pool nor the match against the
    // certificate's name depends on case.
    cfg.WebhookBaseURL = "https://" + upper(kDefaultHost) + ":" + std::to_string(server.port());

    // Two rounds make two clients, yet the count below stays at one: they share the pool.
    for (int i = 0; i < 2; ++i) {
      Result<HttpResponse> response = getFrom(cfg, cfg.WebhookBaseURL + "/x");
      EXPECT_EQ(response.has_value(), c.wantVerified)
          << (response ? "verified" : response.error().message());
    }
    EXPECT_EQ(counting.builds, 1);

    // Any other host has only the system roots, and the pool is not consulted.
    cfg.WebhookBaseURL = server.baseURLWithHost("localhost");
    EXPECT_FALSE(getFrom(cfg, cfg.WebhookBaseURL + "/x"));
    EXPECT_EQ(counting.builds, 1);
  }
}

// The choice of trust looks at the host and not the scheme, so a plain HTTP URL is enough to ask
// for the pool. Two clients give two warnings but one build, since the failure is kept.
TEST(ServiceTLS, PoolErrorWarnsOnEveryClientAndFallsBackToDefaultTrust) {
  TestHttpServer server;  // plain HTTP: the fallback trust is never exercised
  CountingPool counting("no certificate here");
  ScopedTrustPoolOverride useCounting(counting.pool);
  ScopedHostRedirect redirect(kDefaultHost, "127.0.0.1");
  Config cfg;
  cfg.WebhookBaseURL = "http://" + kDefaultHost + ":" + std::to_string(server.port());

  LogCapture log;
  ASSERT_TRUE(getFrom(cfg, cfg.WebhookBaseURL + "/a"));
  ASSERT_TRUE(getFrom(cfg, cfg.WebhookBaseURL + "/b"));
  const std::string warning =
      "warning: bundled Quorvel CA trust unavailable: failed to append bundled Quorvel CA bundle";
  EXPECT_THAT(log.lines(), ElementsAre(warning, warning));
  EXPECT_EQ(counting.builds, 1);
  EXPECT_EQ(server.requestCount(), 2u);
}

TEST(ServiceTLS, ProcessPoolHoldsSystemRootsAndTheBundle) {
  Result<TrustStore> pool = builtinTrustPool();
  ASSERT_TRUE(pool) << pool.error().message();
  // Needs at least one root certificate installed on the machine: with none, the count would be
  // just the bundle's two.
  EXPECT_GT(certificateCount(*pool), 2);  // the system's roots and the two of the bundle
}

}  // namespace
}  // namespace quorvel
