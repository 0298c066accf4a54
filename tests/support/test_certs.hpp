// A throw-away PKI generated at test time with OpenSSL: a root CA, an intermediate CA
// issued by it, and server certificates for 127.0.0.1 and localhost (plus any further
// host names), written to a temporary directory for TestHttpServer's HTTPS mode.
#pragma once

#include <string>
#include <vector>

namespace quorvel::testing {

class TestPKI {
 public:
  enum class Issuer { Root, Intermediate };

  struct ServerFiles {
    std::string certChainFile;  // PEM: the leaf, then the intermediate if sent
    std::string keyFile;        // PEM private key of the leaf
    std::string leafPEM;
  };

  // Makes the two CAs (EC P-256 keys, valid from an hour ago for a day) and a fresh
  // temporary directory. Failures throw std::runtime_error.
  TestPKI();
  ~TestPKI();  // removes the directory
  TestPKI(const TestPKI&) = delete;
  TestPKI& operator=(const TestPKI&) = delete;

  const std::string& rootPEM() const { return rootPEM_; }
  const std::string& intermediatePEM() const { return intermediatePEM_; }

  // A server certificate for 127.0.0.1, localhost and `extraNames`, signed by
  // `issuer`. With `sendIntermediate` (intermediate issuer only) the chain file
  // carries the intermediate after the leaf; otherwise the leaf alone.
  ServerFiles issueServer(Issuer issuer, bool sendIntermediate,
                          const std::vector<std::string>& extraNames = {});

 private:
  struct Impl;
  Impl* impl_;
  std::string rootPEM_;
  std::string intermediatePEM_;
};

}  // namespace quorvel::testing
