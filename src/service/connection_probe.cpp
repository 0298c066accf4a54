/*
 * Opens a connection as a real request would, without sending one, and reports what it met.
 * probeConnection takes host, port and scheme from the URL, sets up a fresh curl handle with the
 * shared option helpers, connects, and then reads the peer's addresses and, for https, its
 * certificate from that handle. Those readings must come before the handle is released at return.
 */
#include "service/connection_probe.hpp"

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <algorithm>
#include <ctime>
#include <string_view>

#include "common/clock.hpp"
#include "service/curl_easy.hpp"
#include "service/curl_url.hpp"

namespace quorvel {
namespace {

std::string subjectText(X509* cert) {
  BIO* bio = BIO_new(BIO_s_mem());
  if (bio == nullptr) return {};
  X509_NAME_print_ex(bio, X509_get_subject_name(cert), 0, XN_FLAG_RFC2253);
  char* data = nullptr;
  // `data` points into the BIO's own memory, so the text is copied before BIO_free. A negative
  // length is raised to 0, as the cast to size_t would make it huge.
  long len = BIO_get_mem_data(bio, &data);
  std::string text(data, static_cast<size_t>(std::max(len, 0L)));
  BIO_free(bio);
  return text;
}

std::string expiryText(X509* cert) {
  struct tm when {};
  if (ASN1_TIME_to_tm(X509_get0_notAfter(cert), &when) != 1) return {};
  // timegm reads the broken-down time as UTC, which is what ASN1_TIME_to_tm yields; mktime would
  // shift it by the local zone.
  return formatRFC3339UTC(static_cast<int64_t>(timegm(&when)));
}

// Subject and expiry of the peer's certificate, from the chain curl keeps with
// CURLOPT_CERTINFO (the leaf first, each with a "Cert:" entry in PEM form).
void readPeerCertificate(CURL* h, ConnectionProbe& probe) {
  // The chain belongs to the curl handle and is not freed here. When it is absent or its first
  // certificate cannot be parsed, subject and expiry stay empty and the probe still succeeds.
  curl_certinfo* chain = nullptr;
  if (curl_easy_getinfo(h, CURLINFO_CERTINFO, &chain) != CURLE_OK || chain == nullptr ||
      chain->num_of_certs < 1) {
    return;
  }
  constexpr std::string_view kPEMField = "Cert:";
  for (curl_slist* field = chain->certinfo[0]; field != nullptr; field = field->next) {
    std::string_view text = field->data;
    if (!text.starts_with(kPEMField)) continue;
    text.remove_prefix(kPEMField.size());
    BIO* bio = BIO_new_mem_buf(text.data(), static_cast<int>(text.size()));
    X509* cert = bio != nullptr ? PEM_read_bio_X509(bio, nullptr, nullptr, nullptr) : nullptr;
    BIO_free(bio);
    // A failed parse leaves entries in the thread's OpenSSL error queue, where a later TLS call
    // could take them for its own.
    ERR_clear_error();
    if (cert == nullptr) return;
    probe.subject = subjectText(cert);
    probe.notAfter = expiryText(cert);
    X509_free(cert);
    return;
  }
}

Endpoint connectedPeer(CURL* h) {
  Endpoint peer;
  const char* address = nullptr;
  if (curl_easy_getinfo(h, CURLINFO_PRIMARY_IP, &address) == CURLE_OK && address != nullptr) {
    peer.address = address;
  }
  curl_easy_getinfo(h, CURLINFO_PRIMARY_PORT, &peer.port);
  const char* local = nullptr;
  if (curl_easy_getinfo(h, CURLINFO_LOCAL_IP, &local) == CURLE_OK && local != nullptr) {
    peer.localAddress = local;
  }
  return peer;
}

}  // namespace

Result<ConnectionProbe> probeConnection(const HttpClient& client, const std::string& url) {
  Result<UrlOrigin> origin = httpURLOrigin(url);
  if (!origin) return fail(origin.error());
  ConnectionProbe probe;
  std::string_view host = origin->host;
  // An IPv6 host comes in brackets: "[::1]" has 5 characters, and substr(1, 3) gives "::1".
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  probe.host = std::string(host);
  probe.port = origin->port;
  probe.tls = origin->scheme == "https";

  CurlHandle handle = newCurlHandle();
  if (handle == nullptr) return fail("failed to initialise http client");
  CURL* h = handle.get();
  // curl keeps pointers to this list and to the error buffer instead of copying them, so both must
  // live until curl_easy_perform has returned.
  const CurlList connectTo = hostRedirectEntry();
  const Deadline deadline = deadlineOf(client);
  char errorBuffer[CURL_ERROR_SIZE] = {};
  LookupWatch lookups;
  Status set = setBaseOptions(h, errorBuffer);
  // Connect and complete the handshake; send nothing.
  if (set) set = setOption(h, CURLOPT_CONNECT_ONLY, 1L, "CURLOPT_CONNECT_ONLY");
  if (set) set = setOption(h, CURLOPT_CERTINFO, 1L, "CURLOPT_CERTINFO");
  if (set) set = setTLS(h, client);
  if (set) set = lookups.arm(h);
  if (set) set = setHop(h, client, url, deadline, connectTo.get(), lookups);
  if (!set) return fail(set.error());

  const CURLcode rc = curl_easy_perform(h);
  lookups.endHop();
  // A refusal recorded by the lookup watch goes ahead of curl's own code, so the caller gets that
  // error rather than curl's.
  if (lookups.refusal()) return fail(*lookups.refusal());
  if (rc != CURLE_OK) return fail(curlError(rc, errorBuffer));
  probe.peer = connectedPeer(h);
  if (probe.tls) readPeerCertificate(h, probe);
  return probe;
}

}  // namespace quorvel
