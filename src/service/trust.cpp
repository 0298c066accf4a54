/*
 * Builds OpenSSL certificate stores and decides from a URL's host whether the built-in one
 * applies. The system bundle is read into one shared store; the built-in pool copies its
 * certificates, then adds those of the embedded PEM text, when a caller first asks for it. A
 * request for the pool looks at the override pointer first and falls back to the process-wide
 * pool. Tolerated load failures are cleared from OpenSSL's per-thread error queue, so that later
 * calls do not take them for their own.
 */
#include "service/trust.hpp"

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>

#include <atomic>
#include <cstdlib>
#include <string>

#include "common/build_config.hpp"
#include "common/text.hpp"
#include "common/url.hpp"

namespace quorvel {
namespace {

// The shared pointer takes over the caller's reference; the last holder frees the store.
TrustStore adoptStore(X509_STORE* store) {
  return TrustStore(store, X509_STORE_free);
}

TrustStore newAnchorStore() {
  X509_STORE* store = X509_STORE_new();
  if (store == nullptr) return nullptr;
  X509_STORE_set_flags(store, X509_V_FLAG_PARTIAL_CHAIN);
  return adoptStore(store);
}

// Adds every certificate of a PEM file; returns how many were added.
int addPEMFile(X509_STORE* store, const char* path) {
  if (path == nullptr || *path == '\0') return 0;
  X509_LOOKUP* lookup = X509_STORE_add_lookup(store, X509_LOOKUP_file());
  if (lookup == nullptr) return 0;
  int added = X509_load_cert_file(lookup, path, X509_FILETYPE_PEM);
  // A missing file is normal while candidate paths are tried, so its error must not stay queued.
  ERR_clear_error();
  return added > 0 ? added : 0;
}

// A duplicate counts as added. An embedded certificate that is also a system root therefore still
// counts towards addPEMText's total, which buildTrustPool needs to be above zero. The error is
// only peeked at here; callers clear the queue.
bool addCertificate(X509_STORE* store, X509* cert) {
  if (X509_STORE_add_cert(store, cert) == 1) return true;
  // Older OpenSSL releases refuse a certificate that is already present.
  unsigned long err = ERR_peek_last_error();
  return ERR_GET_REASON(err) == X509_R_CERT_ALREADY_IN_HASH_TABLE;
}

// Adds every CERTIFICATE block of `pem`, skipping text outside blocks and blocks
// that do not parse. Returns how many were added.
int addPEMText(X509_STORE* store, std::string_view pem) {
  if (pem.empty()) return 0;
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  if (bio == nullptr) return 0;
  int added = 0;
  for (;;) {
    // Bytes left before the read, to tell whether a failed read moved forward. Without that test,
    // a failure that consumes nothing would repeat forever.
    long before = static_cast<long>(BIO_ctrl_pending(bio));
    char* name = nullptr;
    char* header = nullptr;
    unsigned char* data = nullptr;
    long len = 0;
    if (PEM_read_bio(bio, &name, &header, &data, &len) != 1) {
      bool noMoreBlocks = ERR_GET_REASON(ERR_peek_last_error()) == PEM_R_NO_START_LINE;
      ERR_clear_error();
      if (noMoreBlocks || static_cast<long>(BIO_ctrl_pending(bio)) >= before) break;
      continue;  // a damaged block: go on with the next one
    }
    if (std::string_view(name) == "CERTIFICATE") {
      // d2i_X509 advances the pointer it is given, so it gets a copy and `data` can still be
      // freed.
      const unsigned char* p = data;
      X509* cert = d2i_X509(nullptr, &p, len);
      if (cert != nullptr && addCertificate(store, cert)) ++added;
      // The store holds its own reference, so this one is released whether or not the certificate
      // was added.
      X509_free(cert);
    }
    OPENSSL_free(name);
    OPENSSL_free(header);
    OPENSSL_free(data);
    ERR_clear_error();
  }
  BIO_free(bio);
  return added;
}

// Certificates in a hashed directory are not loaded here but looked up by subject hash during
// verification.
void addSystemDirectoryLookup(X509_STORE* store) {
  const char* dir = std::getenv(X509_get_default_cert_dir_env());
  if (dir == nullptr || *dir == '\0') dir = X509_get_default_cert_dir();
  X509_LOOKUP* lookup = X509_STORE_add_lookup(store, X509_LOOKUP_hash_dir());
  if (lookup != nullptr) X509_LOOKUP_add_dir(lookup, dir, X509_FILETYPE_PEM);
  ERR_clear_error();
}

TrustPool& processTrustPool() {
  static TrustPool pool([] { return buildTrustPool(builtinCAPEM, copySystemRoots); });
  return pool;
}

// Not owned; null means the process-wide pool answers.
std::atomic<TrustPool*> trustPoolOverride{nullptr};

// The host of a URL as the service's URL parser sees it, or nullopt when the URL
// does not parse or has no authority. Percent-encoding is not decoded: an escaped
// host never names a plain ASCII host name anyway.
std::optional<std::string_view> urlHost(std::string_view url) {
  // Read as unsigned, so that bytes from 0x80 up do not turn negative and pass for control
  // characters.
  for (unsigned char c : url) {
    if (c < 0x20 || c == 0x7f) return std::nullopt;
  }
  auto parts = parseURLAuthority(url);
  if (!parts) return std::nullopt;
  // Only a port may follow the host, and it is a number.
  std::string_view after = parts->afterHost;
  if (!after.empty() && after[0] != ':') return std::nullopt;
  // Starts after the colon: ":8443" and a bare ":" pass, ":80a" does not.
  for (size_t i = 1; i < after.size(); ++i) {
    if (after[i] < '0' || after[i] > '9') return std::nullopt;
  }
  return parts->host;
}

}  // namespace

void loadSystemRoots(X509_STORE* store) {
  static const char* const kBundles[] = {
      "/etc/ssl/certs/ca-certificates.crt",
      "/etc/pki/tls/certs/ca-bundle.crt",
      "/etc/ssl/ca-bundle.pem",
      "/etc/pki/tls/cacert.pem",
      "/etc/pki/ca-trust/extracted/pem/tls-ca-bundle.pem",
      "/etc/ssl/cert.pem",
  };
  const char* fromEnv = std::getenv(X509_get_default_cert_file_env());
  // A file named by the environment is final: even when it yields nothing, no other bundle is
  // tried.
  if (fromEnv != nullptr && *fromEnv != '\0') {
    addPEMFile(store, fromEnv);
  } else if (addPEMFile(store, X509_get_default_cert_file()) == 0) {
    for (const char* path : kBundles) {
      if (addPEMFile(store, path) > 0) break;
    }
  }
  addSystemDirectoryLookup(store);
}

TrustStore systemTrustStore() {
  static const TrustStore store = [] {
    TrustStore s = newAnchorStore();
    if (s != nullptr) loadSystemRoots(s.get());
    return s;
  }();
  return store;
}

void copySystemRoots(X509_STORE* store) {
  TrustStore system = systemTrustStore();
  if (system == nullptr) return;
  STACK_OF(X509)* certs = X509_STORE_get1_all_certs(system.get());
  for (int i = 0; certs != nullptr && i < sk_X509_num(certs); ++i) {
    addCertificate(store, sk_X509_value(certs, i));
  }
  // The list came with a reference to each certificate, so both the references and the list are
  // released.
  sk_X509_pop_free(certs, X509_free);
  ERR_clear_error();
  // The copied list holds only certificates already loaded, so the on-demand directory has to be
  // attached again.
  addSystemDirectoryLookup(store);
}

Result<TrustStore> buildTrustPool(std::string_view pem, const RootsSource& systemRoots) {
  TrustStore store = newAnchorStore();
  if (store == nullptr) return fail("failed to append bundled Quorvel CA bundle");
  if (systemRoots) systemRoots(store.get());
  // Only the embedded text decides success; system roots that add nothing are tolerated.
  if (addPEMText(store.get(), pem) == 0) {
    return fail("failed to append bundled Quorvel CA bundle");
  }
  return store;
}

const Result<TrustStore>& TrustPool::get() {
  std::call_once(once_, [this] { result_.emplace(builder_()); });
  return *result_;
}

const Result<TrustStore>& builtinTrustPool() {
  TrustPool* pool = trustPoolOverride.load();
  return pool != nullptr ? pool->get() : processTrustPool().get();
}

// Keeps only the address, so `pool` must outlive this object.
ScopedTrustPoolOverride::ScopedTrustPoolOverride(TrustPool& pool) {
  trustPoolOverride = &pool;
}

// Resets to null rather than to an earlier override, which is why overrides cannot nest.
ScopedTrustPoolOverride::~ScopedTrustPoolOverride() {
  trustPoolOverride = nullptr;
}

bool shouldUseBuiltinTrust(std::string_view baseURL) {
  std::optional<std::string_view> host = urlHost(trimSpace(baseURL));
  if (!host) return false;
  // The whole host must be equal, so a subdomain of the default host does not match.
  return toLower(trimSpace(*host)) == defaultServiceHost;
}

}  // namespace quorvel
