// TLS trust for the service: the built-in trust pool (system roots plus the
// embedded CA bundle) for the default host, and the system roots loaded once.
#pragma once

#include <openssl/types.h>

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>

#include "common/error.hpp"

namespace quorvel {

// The embedded CA bundle (two certificates in PEM form).
extern const std::string_view builtinCAPEM;

// A shared set of trust anchors. Every certificate in it is an anchor of its own:
// the store carries X509_V_FLAG_PARTIAL_CHAIN, so a chain that stops at an
// intermediate held here verifies. Read-only once built; safe to share between
// threads and requests.
using TrustStore = std::shared_ptr<X509_STORE>;

// Adds the operating system's trusted roots to a store. Failures are not reported:
// a source that adds nothing leaves the store empty.
using RootsSource = std::function<void(X509_STORE* store)>;

// Reads the system CA bundle (SSL_CERT_FILE, else OpenSSL's default file, else the
// usual Linux bundle paths) and adds the hashed certificate directory for lookups.
void loadSystemRoots(X509_STORE* store);

// The system roots, loaded once per process on first use and shared afterwards.
// Never null; it may hold no certificate when nothing could be read.
TrustStore systemTrustStore();

// Copies the certificates of systemTrustStore() (and its directory lookup) into
// `store`, so the system bundle is read only once per process.
void copySystemRoots(X509_STORE* store);

// A new store holding the roots of `systemRoots` plus every certificate of `pem`.
// Fails with "failed to append bundled Quorvel CA bundle" when not a single
// certificate of `pem` could be read and added.
Result<TrustStore> buildTrustPool(std::string_view pem, const RootsSource& systemRoots);

// A result built at most once, on the first call to get(), under a once-only guard;
// concurrent first callers wait for the one build. An error is kept, never retried.
class TrustPool {
 public:
  using Builder = std::function<Result<TrustStore>()>;
  explicit TrustPool(Builder builder) : builder_(std::move(builder)) {}
  TrustPool(const TrustPool&) = delete;
  TrustPool& operator=(const TrustPool&) = delete;

  const Result<TrustStore>& get();

 private:
  Builder builder_;
  std::once_flag once_;
  std::optional<Result<TrustStore>> result_;
};

// The process-wide built-in trust pool: system roots plus builtinCAPEM.
const Result<TrustStore>& builtinTrustPool();

// Test seam: while alive, builtinTrustPool() answers from `pool` instead of the
// process-wide one. Not nestable; not for use while requests run on other threads.
class ScopedTrustPoolOverride {
 public:
  explicit ScopedTrustPoolOverride(TrustPool& pool);
  ~ScopedTrustPoolOverride();
  ScopedTrustPoolOverride(const ScopedTrustPoolOverride&) = delete;
  ScopedTrustPoolOverride& operator=(const ScopedTrustPoolOverride&) = delete;
};

// True when the host of `baseURL` (no user information, port or IPv6 brackets;
// trimmed and lower-cased) is defaultServiceHost. A URL that does not parse, or has
// no authority, never names the default host.
bool shouldUseBuiltinTrust(std::string_view baseURL);

}  // namespace quorvel
