/*
 * Builds a small certificate hierarchy in memory with OpenSSL and writes server certificates and
 * keys to files. The constructor makes the root first, because its key signs the intermediate, and
 * keeps both CAs with their keys in Impl. issueServer() then signs a fresh leaf key with either CA
 * and stores the PEM files in the temporary directory. makeCert() serves all three kinds of
 * certificate, and check() turns a failed step into an exception.
 */
#include "support/test_certs.hpp"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <memory>
#include <stdexcept>

#include "support/files.hpp"

namespace quorvel::testing {
namespace {

void check(bool ok, const char* what) {
  if (!ok) throw std::runtime_error(std::string("test pki: ") + what);
}

using Key = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;
using Cert = std::unique_ptr<X509, decltype(&X509_free)>;

Key newKey() {
  Key key(EVP_EC_gen("P-256"), EVP_PKEY_free);
  check(key != nullptr, "key generation");
  return key;
}

void addExtension(X509* cert, X509* issuer, int nid, const std::string& value) {
  // The context gives OpenSSL both certificates, from which it works out values such as "hash" and
  // "keyid:always".
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str());
  check(ext != nullptr, "extension");
  check(X509_add_ext(cert, ext, -1) == 1, "add extension");
  X509_EXTENSION_free(ext);
}

// A certificate for `subjectKey` named `commonName`; self-signed when issuer is null.
Cert makeCert(const std::string& commonName, EVP_PKEY* subjectKey, X509* issuer,
              EVP_PKEY* issuerKey, bool isCA, const std::string& altNames) {
  Cert cert(X509_new(), X509_free);
  check(cert != nullptr, "x509 new");
  X509* c = cert.get();
  // The version field counts from zero, so 2 means X.509 v3, the version that allows extensions.
  check(X509_set_version(c, 2) == 1, "version");
  unsigned char serial[16];
  check(RAND_bytes(serial, sizeof serial) == 1, "serial");
  // Clearing the top bit keeps the serial below 2^127, so its DER form needs no extra sign byte
  // and fits in 16 bytes.
  serial[0] &= 0x7f;
  BIGNUM* bn = BN_bin2bn(serial, sizeof serial, nullptr);
  check(bn != nullptr && BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(c)) != nullptr, "serial");
  BN_free(bn);
  X509_gmtime_adj(X509_getm_notBefore(c), -3600);
  X509_gmtime_adj(X509_getm_notAfter(c), 86400);
  X509_NAME* name = X509_get_subject_name(c);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>(commonName.c_str()), -1, -1, 0);
  // The subject must be filled in by now, because a self-signed certificate copies it as its
  // issuer.
  check(X509_set_issuer_name(c, issuer != nullptr ? X509_get_subject_name(issuer) : name) == 1,
        "issuer");
  check(X509_set_pubkey(c, subjectKey) == 1, "public key");
  X509* signer = issuer != nullptr ? issuer : c;
  addExtension(c, signer, NID_basic_constraints, isCA ? "critical,CA:TRUE" : "critical,CA:FALSE");
  addExtension(c, signer, NID_key_usage,
               isCA ? "critical,keyCertSign,cRLSign" : "critical,digitalSignature");
  // The hash is taken from the public key, which therefore has to be set first. The authority
  // identifier below is copied from the signer's subject identifier, and a self-signed certificate
  // is its own signer, so these two must stay in this order.
  addExtension(c, signer, NID_subject_key_identifier, "hash");
  addExtension(c, signer, NID_authority_key_identifier, "keyid:always");
  // altNames is read for server certificates only, so the CAs can pass an empty string.
  if (!isCA) {
    addExtension(c, signer, NID_ext_key_usage, "serverAuth");
    addExtension(c, signer, NID_subject_alt_name, altNames);
  }
  // The signature covers all the fields above, so it comes last; a later change to the certificate
  // would invalidate it.
  check(X509_sign(c, issuerKey, EVP_sha256()) > 0, "sign");
  return cert;
}

std::string toPEM(X509* cert) {
  BIO* bio = BIO_new(BIO_s_mem());
  PEM_write_bio_X509(bio, cert);
  char* data = nullptr;
  // The data still belongs to the BIO, so it is copied into the string before BIO_free.
  long len = BIO_get_mem_data(bio, &data);
  std::string out(data, static_cast<size_t>(len));
  BIO_free(bio);
  return out;
}

std::string keyToPEM(EVP_PKEY* key) {
  BIO* bio = BIO_new(BIO_s_mem());
  // With no cipher given, the key is written unencrypted and loads without a passphrase.
  PEM_write_bio_PrivateKey(bio, key, nullptr, nullptr, 0, nullptr, nullptr);
  char* data = nullptr;
  long len = BIO_get_mem_data(bio, &data);
  std::string out(data, static_cast<size_t>(len));
  BIO_free(bio);
  return out;
}

void writeFile(const std::string& path, const std::string& text) {
  check(writeTextFile(path, text), "write file");
}

}  // namespace

struct TestPKI::Impl {
  Key rootKey = newKey();
  Key intermediateKey = newKey();
  // A unique_ptr with a function pointer as deleter cannot be default-constructed, so the
  // certificates start as null with their deleter until TestPKI's constructor assigns them.
  Cert root{nullptr, X509_free};
  Cert intermediate{nullptr, X509_free};
  TempDir dir;
  int issued = 0;
};

TestPKI::TestPKI() : impl_(new Impl) {
  impl_->root =
      makeCert("Test Root CA", impl_->rootKey.get(), nullptr, impl_->rootKey.get(), true, "");
  impl_->intermediate = makeCert("Test Intermediate CA", impl_->intermediateKey.get(),
                                 impl_->root.get(), impl_->rootKey.get(), true, "");
  rootPEM_ = toPEM(impl_->root.get());
  intermediatePEM_ = toPEM(impl_->intermediate.get());
}

TestPKI::~TestPKI() {
  delete impl_;
}

TestPKI::ServerFiles TestPKI::issueServer(Issuer issuer, bool sendIntermediate,
                                          const std::vector<std::string>& extraNames) {
  bool byRoot = issuer == Issuer::Root;
  std::string altNames = "IP:127.0.0.1,DNS:localhost";
  for (const std::string& name : extraNames) altNames += ",DNS:" + name;
  Key key = newKey();
  Cert leaf =
      makeCert("test server", key.get(), byRoot ? impl_->root.get() : impl_->intermediate.get(),
               byRoot ? impl_->rootKey.get() : impl_->intermediateKey.get(), false, altNames);
  ServerFiles files;
  files.leafPEM = toPEM(leaf.get());
  // The counter gives each call its own pair of files: server1.crt and server1.key, then
  // server2.crt and server2.key.
  std::string stem = impl_->dir.file("server" + std::to_string(++impl_->issued));
  files.certChainFile = stem + ".crt";
  files.keyFile = stem + ".key";
  writeFile(files.certChainFile,
            files.leafPEM + (sendIntermediate && !byRoot ? intermediatePEM_ : std::string()));
  writeFile(files.keyFile, keyToPEM(key.get()));
  return files;
}

}  // namespace quorvel::testing
