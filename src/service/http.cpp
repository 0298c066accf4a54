#include "service/http.hpp"

#include <curl/curl.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cstdlib>
#include <ctime>
#include <memory>
#include <mutex>
#include <string_view>

#include "common/clock.hpp"
#include "common/text.hpp"

namespace quorvel {
namespace {

std::atomic<long long> timeLimitOverrideMs{0};
std::atomic<TransferProgressHook> transferProgressHook{nullptr};

std::mutex hostRedirectMu;
std::string hostRedirect;  // a CURLOPT_CONNECT_TO entry, or empty

std::atomic<bool> optionRefusalArmed{false};
std::mutex refusedOptionMu;
std::string refusedOption;  // the name of an option that setOption refuses

struct CurlDeleter {
  void operator()(CURL* h) const { curl_easy_cleanup(h); }
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};
using CurlHandle = std::unique_ptr<CURL, CurlDeleter>;
using CurlList = std::unique_ptr<curl_slist, CurlDeleter>;

// libcurl's global set-up, done once for every caller of this layer (the daemon, the
// tests and the tools alike) and kept until the process ends. Should it fail,
// curl_easy_init fails too, and so does each request.
void initCurlOnce() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

bool isToken(std::string_view s) {
  if (s.empty()) return false;
  for (unsigned char c : s) {
    if (std::isalnum(c) == 0 &&
        std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) == std::string_view::npos) {
      return false;
    }
  }
  return true;
}

bool isSafeHeaderValue(std::string_view s) {
  return s.find_first_of(std::string_view("\r\n\0", 3)) == std::string_view::npos;
}

// A libcurl message as part of an error: "Couldn't connect." -> "couldn't connect",
// but "SSL certificate" stays.
std::string lowerFirst(std::string_view text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == '.')) text.remove_suffix(1);
  return lowerInitial(text);
}

Error curlError(CURLcode code, const char* detailBuffer) {
  std::string summary = lowerFirst(curl_easy_strerror(code));
  std::string detail = lowerFirst(detailBuffer);
  if (detail.empty() || toLowerASCII(detail).find(toLowerASCII(summary)) != std::string::npos) {
    return Error(detail.empty() ? summary : detail);
  }
  return Error(summary + ": " + detail);
}

bool isRefused(std::string_view name) {
  if (!optionRefusalArmed) return false;
  std::lock_guard lock(refusedOptionMu);
  return name == refusedOption;
}

// Sets one libcurl option. A refusal (a libcurl built without the option or its
// feature, or out of memory) fails the request, naming the option, instead of
// sending it without what the option guards.
template <typename T>
Status setOption(CURL* h, CURLoption option, T value, std::string_view name) {
  const CURLcode rc = isRefused(name) ? CURLE_UNKNOWN_OPTION : curl_easy_setopt(h, option, value);
  if (rc == CURLE_OK) return {};
  return fail("cannot set " + std::string(name) + ": " + lowerFirst(curl_easy_strerror(rc)));
}

// A "Location:" header line (the name in any ASCII case) with a value that is
// not blank.
bool isLocationWithValue(std::string_view line) {
  constexpr std::string_view kName = "location:";
  if (line.size() <= kName.size() || toLowerASCII(line.substr(0, kName.size())) != kName) {
    return false;
  }
  return line.substr(kName.size()).find_first_not_of(" \t\r\n") != std::string_view::npos;
}

// State of one transfer (one hop of the exchange), shared with the curl callbacks.
struct Transfer {
  CURL* handle = nullptr;
  const HttpRequest* request = nullptr;
  bool followRedirects = false;
  bool headersDone = false;  // the answer's headers have all arrived
  long status = 0;
  BodyLimit limit;
  std::string body;
  bool truncated = false;
  // libcurl names the target of a redirect only once the answer has been read to
  // its end, so an answer that may be a redirect to follow is read through: what
  // goes beyond the limit is dropped instead of ending the transfer. Without a
  // Location that holds anything, curl has nothing to follow, and reading stops at
  // the limit as for any other answer.
  bool readThrough = false;
  bool sawLocation = false;

  void startHop() {
    headersDone = false;
    sawLocation = false;
    status = 0;
    limit = request->successBody;
    body.clear();
    truncated = false;
    readThrough = false;
  }

  void finishHeaders(long code) {
    if (code < 200) return;  // an interim answer; the real one follows
    headersDone = true;
    status = code;
    limit = code < 300 ? request->successBody : request->errorBody;
    readThrough = followRedirects && code >= 300 && code < 400 && sawLocation;
    // One allocation for a body of announced length instead of a string that
    // doubles (and copies) its way up to it.
    curl_off_t length = -1;
    if (curl_easy_getinfo(handle, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length) == CURLE_OK &&
        length > 0) {
      body.reserve(std::min(static_cast<size_t>(length), limit.maxBytes));
    }
  }
};

size_t onHeader(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  std::string_view line(data, size * count);
  if (line.starts_with("HTTP/")) {
    t->headersDone = false;
    t->sawLocation = false;
  } else if (isLocationWithValue(line)) {
    t->sawLocation = true;
  } else if (line == "\r\n" || line == "\n") {
    long code = 0;
    curl_easy_getinfo(t->handle, CURLINFO_RESPONSE_CODE, &code);
    t->finishHeaders(code);
  }
  return size * count;
}

size_t onBody(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  if (!t->headersDone) {
    long code = 0;
    curl_easy_getinfo(t->handle, CURLINFO_RESPONSE_CODE, &code);
    t->finishHeaders(code);
  }
  size_t n = size * count;
  size_t room = t->limit.maxBytes > t->body.size() ? t->limit.maxBytes - t->body.size() : 0;
  if (n <= room) {
    t->body.append(data, n);
    return n;
  }
  t->body.append(data, room);
  t->truncated = true;
  // A short count stops the transfer: nothing beyond the limit is kept.
  return t->readThrough ? n : room;
}

// Installs the shared store as the store that verifies the peer. It is not made the
// context's cert store: curl fills and flags that one after this callback returns,
// which would write into a store that other requests share.
CURLcode installTrustStore(CURL*, void* sslContext, void* user) {
  // The system roots are read at the first TLS connection, not for plain HTTP.
  const auto* anchors = static_cast<const TrustStore*>(user);
  X509_STORE* store = *anchors ? anchors->get() : systemTrustStore().get();
  if (store == nullptr) return CURLE_SSL_CACERT_BADFILE;
  if (SSL_CTX_set1_verify_cert_store(static_cast<SSL_CTX*>(sslContext), store) != 1) {
    return CURLE_OUT_OF_MEMORY;
  }
  return CURLE_OK;
}

Status checkRequest(const HttpRequest& request) {
  if (!isToken(request.method)) return fail("invalid http method " + quoted(request.method));
  for (const auto& [name, value] : request.headers) {
    if (!isToken(name)) return fail("invalid header name " + quoted(name));
    if (!isSafeHeaderValue(value)) return fail("invalid header value for " + name);
  }
  CURLU* url = curl_url();
  if (url == nullptr) return fail("out of memory");
  CURLUcode rc = curl_url_set(url, CURLUPART_URL, request.url.c_str(), 0);
  char* scheme = nullptr;
  if (rc == CURLUE_OK) rc = curl_url_get(url, CURLUPART_SCHEME, &scheme, 0);
  std::string schemeText = scheme != nullptr ? scheme : "";
  curl_free(scheme);
  curl_url_cleanup(url);
  if (rc != CURLUE_OK) return fail("invalid url: " + lowerFirst(curl_url_strerror(rc)));
  if (schemeText != "http" && schemeText != "https") {
    return fail("unsupported protocol scheme " + quoted(schemeText));
  }
  return {};
}

bool hasHeader(const HttpRequest& request, std::string_view name) {
  return std::any_of(request.headers.begin(), request.headers.end(),
                     [&](const auto& h) { return equalsIgnoringCase(h.first, name); });
}

// The request's headers, plus empty entries that stop curl adding its own.
Result<CurlList> headerList(const HttpRequest& request, bool sendsBody) {
  std::vector<std::string> lines;
  for (const auto& [name, value] : request.headers) {
    // "Name;" is curl's way to send a header with an empty value.
    lines.push_back(value.empty() ? name + ";" : name + ": " + value);
  }
  if (!hasHeader(request, "Accept")) lines.emplace_back("Accept:");
  if (!hasHeader(request, "Expect")) lines.emplace_back("Expect:");
  if (sendsBody && !hasHeader(request, "Content-Type")) lines.emplace_back("Content-Type:");
  curl_slist* list = nullptr;
  for (const std::string& line : lines) {
    curl_slist* next = curl_slist_append(list, line.c_str());
    if (next == nullptr) {
      curl_slist_free_all(list);
      return fail("out of memory");
    }
    list = next;
  }
  return CurlList(list);
}

Status setTLS(CURL* h, const HttpClient& client) {
  // curl reads no CA bundle of its own; trust comes from the installed store.
  Status set = setOption(h, CURLOPT_CAINFO, static_cast<char*>(nullptr), "CURLOPT_CAINFO");
  if (set) set = setOption(h, CURLOPT_CAPATH, static_cast<char*>(nullptr), "CURLOPT_CAPATH");
  if (!client.verifyTLS) {
    if (set) set = setOption(h, CURLOPT_SSL_VERIFYPEER, 0L, "CURLOPT_SSL_VERIFYPEER");
    if (set) set = setOption(h, CURLOPT_SSL_VERIFYHOST, 0L, "CURLOPT_SSL_VERIFYHOST");
    return set;
  }
  if (set) set = setOption(h, CURLOPT_SSL_VERIFYPEER, 1L, "CURLOPT_SSL_VERIFYPEER");
  if (set) set = setOption(h, CURLOPT_SSL_VERIFYHOST, 2L, "CURLOPT_SSL_VERIFYHOST");
  if (set) {
    set = setOption(h, CURLOPT_SSL_CTX_FUNCTION, installTrustStore, "CURLOPT_SSL_CTX_FUNCTION");
  }
  if (set) set = setOption(h, CURLOPT_SSL_CTX_DATA, &client.trustAnchors, "CURLOPT_SSL_CTX_DATA");
  return set;
}

Status setMethodAndBody(CURL* h, const HttpRequest& request, bool sendsBody) {
  Status set;
  if (request.method == "GET") {
    set = setOption(h, CURLOPT_HTTPGET, 1L, "CURLOPT_HTTPGET");
  } else if (request.method == "HEAD") {
    set = setOption(h, CURLOPT_NOBODY, 1L, "CURLOPT_NOBODY");
  }
  if (sendsBody) {
    if (set) set = setOption(h, CURLOPT_POST, 1L, "CURLOPT_POST");
    if (set) set = setOption(h, CURLOPT_POSTFIELDS, request.body.data(), "CURLOPT_POSTFIELDS");
    if (set) {
      set = setOption(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()),
                      "CURLOPT_POSTFIELDSIZE_LARGE");
    }
    if (set && request.method != "POST") {
      set = setOption(h, CURLOPT_CUSTOMREQUEST, request.method.c_str(), "CURLOPT_CUSTOMREQUEST");
    }
  }
  return set;
}

int onProgress(void*, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  if (TransferProgressHook hook = transferProgressHook.load()) hook();
  return 0;  // go on
}

// libcurl's default rules for the method after a redirect: 301 and 302 turn a POST
// into a GET without body, 303 turns every method but GET and HEAD into one; all
// other redirects keep the method and the body.
bool redirectTurnsIntoGET(long status, std::string_view method) {
  if (method == "GET" || method == "HEAD") return false;
  return status == 303 || ((status == 301 || status == 302) && method == "POST");
}

// The proxy of one hop: "" for a direct connection, nullopt for curl's environment.
std::optional<std::string> proxyFor(const HttpClient& client, const std::string& url) {
  if (client.chooseProxy) return client.chooseProxy(url);
  return client.proxy;
}

using Deadline = std::chrono::steady_clock::time_point;

long long timeLimitMs(const HttpClient& client) {
  long long forced = timeLimitOverrideMs.load();
  long long ms = forced > 0 ? forced : static_cast<long long>(client.timeout.count());
  return std::max(ms, 1LL);  // 0 would mean "no limit" to curl
}

// What changes from one hop of the exchange to the next: the URL, its proxy, and
// the part of the time limit that is left. `connectTo` (the test seam's entry, or
// null) applies to direct connections only: through a proxy curl would tunnel.
Status setHop(CURL* h, const HttpClient& client, const std::string& url, Deadline deadline,
              curl_slist* connectTo) {
  Status set = setOption(h, CURLOPT_URL, url.c_str(), "CURLOPT_URL");
  const std::optional<std::string> proxy = proxyFor(client, url);
  if (set && proxy) set = setOption(h, CURLOPT_PROXY, proxy->c_str(), "CURLOPT_PROXY");
  if (set && connectTo != nullptr) {
    curl_slist* entries = proxy && !proxy->empty() ? nullptr : connectTo;
    set = setOption(h, CURLOPT_CONNECT_TO, entries, "CURLOPT_CONNECT_TO");
  }
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                        deadline - std::chrono::steady_clock::now())
                        .count();
  // Never 0, which would mean "no limit"; a hop out of time fails with curl's words.
  if (set) {
    set = setOption(h, CURLOPT_TIMEOUT_MS, static_cast<long>(std::max<long long>(left, 1)),
                    "CURLOPT_TIMEOUT_MS");
  }
  return set;
}

// The target of the redirect that ended the transfer, or "" when it is not one.
std::string redirectTarget(CURL* h) {
  char* url = nullptr;
  if (curl_easy_getinfo(h, CURLINFO_REDIRECT_URL, &url) != CURLE_OK || url == nullptr) return "";
  return url;
}

// The answer of the transfer that ended the exchange.
Result<HttpResponse> answerOf(CURL* h, Transfer& transfer, CURLcode rc, const char* errorBuffer) {
  if (transfer.truncated) {
    if (transfer.limit.overflowIsError) {
      return fail("response body is larger than " + std::to_string(transfer.limit.maxBytes) +
                  " bytes");
    }
    rc = CURLE_OK;  // the cut at the limit ends the body; what came after does not count
  }
  if (rc != CURLE_OK && !transfer.headersDone) return fail(curlError(rc, errorBuffer));

  HttpResponse response;
  response.status = transfer.status;
  if (!transfer.headersDone) curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &response.status);
  response.body = std::move(transfer.body);
  response.truncated = transfer.truncated;
  if (rc != CURLE_OK) response.readError = curlError(rc, errorBuffer);
  return response;
}

// A fresh handle, libcurl set up first; null when either fails.
CurlHandle newHandle() {
  initCurlOnce();
  return CurlHandle(curl_easy_init());
}

// The host redirect seam's CURLOPT_CONNECT_TO entry, or null when it is not in use.
CurlList hostRedirectEntry() {
  std::lock_guard lock(hostRedirectMu);
  if (hostRedirect.empty()) return nullptr;
  return CurlList(curl_slist_append(nullptr, hostRedirect.c_str()));
}

// What every exchange sets: http and https only, no signals, curl's words in
// `errorBuffer` (CURL_ERROR_SIZE bytes), a connection of its own.
Status setBaseOptions(CURL* h, char* errorBuffer) {
  Status set = setOption(h, CURLOPT_PROTOCOLS_STR, "http,https", "CURLOPT_PROTOCOLS_STR");
  if (set) set = setOption(h, CURLOPT_NOSIGNAL, 1L, "CURLOPT_NOSIGNAL");
  if (set) set = setOption(h, CURLOPT_ERRORBUFFER, errorBuffer, "CURLOPT_ERRORBUFFER");
  if (set) set = setOption(h, CURLOPT_FORBID_REUSE, 1L, "CURLOPT_FORBID_REUSE");
  return set;
}

}  // namespace

Result<HttpResponse> sendHTTP(const HttpClient& client, const HttpRequest& request) {
  if (Status ok = checkRequest(request); !ok) return fail(ok.error());
  const Deadline deadline =
      std::chrono::steady_clock::now() + std::chrono::milliseconds(timeLimitMs(client));
  CurlHandle handle = newHandle();
  if (handle == nullptr) return fail("failed to initialise http client");
  CURL* h = handle.get();

  bool sendsBody = request.method != "GET" && request.method != "HEAD";
  Result<CurlList> headers = headerList(request, sendsBody);
  if (!headers) return fail(headers.error());
  const CurlList connectTo = hostRedirectEntry();

  Transfer transfer;
  transfer.handle = h;
  transfer.request = &request;
  transfer.followRedirects = client.maxRedirects > 0;
  char errorBuffer[CURL_ERROR_SIZE] = {};

  Status set = setBaseOptions(h, errorBuffer);
  if (set) {
    set = setOption(h, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1),
                    "CURLOPT_HTTP_VERSION");
  }
  if (set) {
    set = setOption(h, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L, "CURLOPT_SUPPRESS_CONNECT_HEADERS");
  }
  if (set) set = setOption(h, CURLOPT_HTTPHEADER, headers->get(), "CURLOPT_HTTPHEADER");
  if (set) set = setMethodAndBody(h, request, sendsBody);
  if (set) set = setTLS(h, client);
  if (set) set = setOption(h, CURLOPT_HEADERFUNCTION, onHeader, "CURLOPT_HEADERFUNCTION");
  if (set) set = setOption(h, CURLOPT_HEADERDATA, &transfer, "CURLOPT_HEADERDATA");
  if (set) set = setOption(h, CURLOPT_WRITEFUNCTION, onBody, "CURLOPT_WRITEFUNCTION");
  if (set) set = setOption(h, CURLOPT_WRITEDATA, &transfer, "CURLOPT_WRITEDATA");
  if (set && transferProgressHook.load() != nullptr) {
    set = setOption(h, CURLOPT_XFERINFOFUNCTION, onProgress, "CURLOPT_XFERINFOFUNCTION");
    if (set) set = setOption(h, CURLOPT_NOPROGRESS, 0L, "CURLOPT_NOPROGRESS");
  }
  if (!set) return fail(set.error());

  // Redirects are followed here, hop by hop, not by curl: each hop chooses its own
  // proxy, and an answer that is not followed is known for what it is.
  std::string url = request.url;
  std::string_view method = request.method;
  for (long redirects = 0;; ++redirects) {
    Status hop = setHop(h, client, url, deadline, connectTo.get());
    if (!hop) return fail(hop.error());
    transfer.startHop();
    errorBuffer[0] = '\0';
    CURLcode rc = curl_easy_perform(h);
    std::string next = rc == CURLE_OK && transfer.readThrough ? redirectTarget(h) : "";
    if (next.empty()) return answerOf(h, transfer, rc, errorBuffer);
    if (redirects == client.maxRedirects) {
      const std::string detail =
          "Maximum (" + std::to_string(client.maxRedirects) + ") redirects followed";
      return fail(curlError(CURLE_TOO_MANY_REDIRECTS, detail.c_str()));
    }
    if (redirectTurnsIntoGET(transfer.status, method)) {
      method = "GET";
      Status get = setOption(h, CURLOPT_HTTPGET, 1L, "CURLOPT_HTTPGET");
      if (get) {
        get = setOption(h, CURLOPT_CUSTOMREQUEST, static_cast<char*>(nullptr),
                        "CURLOPT_CUSTOMREQUEST");
      }
      if (!get) return fail(get.error());
    }
    url = std::move(next);
  }
}

namespace {

struct UrlDeleter {
  void operator()(CURLU* u) const { curl_url_cleanup(u); }
};

// Scheme, host and port as curl connects to them.
Status readEndpoint(const std::string& url, ConnectionProbe& probe) {
  std::unique_ptr<CURLU, UrlDeleter> parsed(curl_url());
  if (parsed == nullptr) return fail("out of memory");
  char* scheme = nullptr;
  char* host = nullptr;
  char* port = nullptr;
  CURLUcode rc = curl_url_set(parsed.get(), CURLUPART_URL, url.c_str(), 0);
  if (rc == CURLUE_OK) rc = curl_url_get(parsed.get(), CURLUPART_SCHEME, &scheme, 0);
  if (rc == CURLUE_OK) rc = curl_url_get(parsed.get(), CURLUPART_HOST, &host, 0);
  if (rc == CURLUE_OK) rc = curl_url_get(parsed.get(), CURLUPART_PORT, &port, CURLU_DEFAULT_PORT);
  if (rc == CURLUE_OK) {
    std::string_view h = host;
    if (h.size() >= 2 && h.front() == '[' && h.back() == ']') h = h.substr(1, h.size() - 2);
    probe.host = std::string(h);
    probe.port = std::strtol(port, nullptr, 10);
    probe.tls = std::string_view(scheme) == "https";
  }
  curl_free(scheme);
  curl_free(host);
  curl_free(port);
  if (rc != CURLUE_OK) return fail("invalid url: " + lowerFirst(curl_url_strerror(rc)));
  return {};
}

std::string subjectText(X509* cert) {
  BIO* bio = BIO_new(BIO_s_mem());
  if (bio == nullptr) return {};
  X509_NAME_print_ex(bio, X509_get_subject_name(cert), 0, XN_FLAG_RFC2253);
  char* data = nullptr;
  long len = BIO_get_mem_data(bio, &data);
  std::string text(data, static_cast<size_t>(std::max(len, 0L)));
  BIO_free(bio);
  return text;
}

std::string expiryText(X509* cert) {
  struct tm when {};
  if (ASN1_TIME_to_tm(X509_get0_notAfter(cert), &when) != 1) return {};
  return formatRFC3339UTC(static_cast<int64_t>(timegm(&when)));
}

// Subject and expiry of the peer's certificate, from the chain curl keeps with
// CURLOPT_CERTINFO (the leaf first, each with a "Cert:" entry in PEM form).
void readPeerCertificate(CURL* h, ConnectionProbe& probe) {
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
    ERR_clear_error();
    if (cert == nullptr) return;
    probe.subject = subjectText(cert);
    probe.notAfter = expiryText(cert);
    X509_free(cert);
    return;
  }
}

}  // namespace

Result<ConnectionProbe> probeConnection(const HttpClient& client, const std::string& url) {
  HttpRequest asRequest;
  asRequest.url = url;
  if (Status ok = checkRequest(asRequest); !ok) return fail(ok.error());
  ConnectionProbe probe;
  if (Status ok = readEndpoint(url, probe); !ok) return fail(ok.error());

  CurlHandle handle = newHandle();
  if (handle == nullptr) return fail("failed to initialise http client");
  CURL* h = handle.get();
  const CurlList connectTo = hostRedirectEntry();
  const Deadline deadline =
      std::chrono::steady_clock::now() + std::chrono::milliseconds(timeLimitMs(client));
  char errorBuffer[CURL_ERROR_SIZE] = {};
  Status set = setBaseOptions(h, errorBuffer);
  // Connect and complete the handshake; send nothing.
  if (set) set = setOption(h, CURLOPT_CONNECT_ONLY, 1L, "CURLOPT_CONNECT_ONLY");
  if (set) set = setOption(h, CURLOPT_CERTINFO, 1L, "CURLOPT_CERTINFO");
  if (set) set = setTLS(h, client);
  if (set) set = setHop(h, client, url, deadline, connectTo.get());
  if (!set) return fail(set.error());

  if (CURLcode rc = curl_easy_perform(h); rc != CURLE_OK) {
    return fail(curlError(rc, errorBuffer));
  }
  if (probe.tls) readPeerCertificate(h, probe);
  return probe;
}

void setTransferProgressHook(TransferProgressHook hook) {
  transferProgressHook = hook;
}

ScopedHttpTimeLimit::ScopedHttpTimeLimit(std::chrono::milliseconds limit) {
  timeLimitOverrideMs = std::max<long long>(limit.count(), 1);
}

ScopedHttpTimeLimit::~ScopedHttpTimeLimit() {
  timeLimitOverrideMs = 0;
}

ScopedHostRedirect::ScopedHostRedirect(const std::string& host, const std::string& address) {
  std::lock_guard lock(hostRedirectMu);
  hostRedirect = host + "::" + address + ":";
}

ScopedHostRedirect::~ScopedHostRedirect() {
  std::lock_guard lock(hostRedirectMu);
  hostRedirect.clear();
}

ScopedOptionRefusal::ScopedOptionRefusal(const std::string& name) {
  std::lock_guard lock(refusedOptionMu);
  refusedOption = name;
  optionRefusalArmed = true;
}

ScopedOptionRefusal::~ScopedOptionRefusal() {
  std::lock_guard lock(refusedOptionMu);
  optionRefusalArmed = false;
  refusedOption.clear();
}

}  // namespace quorvel
