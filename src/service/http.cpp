#include "service/http.hpp"

#include <curl/curl.h>
#include <openssl/ssl.h>
#include <openssl/x509_vfy.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <memory>
#include <mutex>
#include <string_view>

#include "common/text.hpp"

namespace quorvel {
namespace {

std::atomic<long long> timeLimitOverrideMs{0};

std::mutex hostRedirectMu;
std::string hostRedirect;  // a CURLOPT_CONNECT_TO entry, or empty

struct CurlDeleter {
  void operator()(CURL* h) const { curl_easy_cleanup(h); }
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};
using CurlHandle = std::unique_ptr<CURL, CurlDeleter>;
using CurlList = std::unique_ptr<curl_slist, CurlDeleter>;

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

// "Couldn't connect" -> "couldn't connect", but "SSL certificate" stays.
std::string lowerFirst(std::string_view text) {
  std::string out(text);
  while (!out.empty() && (out.back() == '\n' || out.back() == '.')) out.pop_back();
  if (out.size() >= 2 && std::isupper(static_cast<unsigned char>(out[0])) != 0 &&
      std::isupper(static_cast<unsigned char>(out[1])) == 0) {
    out[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(out[0])));
  }
  return out;
}

Error curlError(CURLcode code, const char* detailBuffer) {
  std::string summary = lowerFirst(curl_easy_strerror(code));
  std::string detail = lowerFirst(detailBuffer);
  if (detail.empty() || toLower(detail).find(toLower(summary)) != std::string::npos) {
    return Error(detail.empty() ? summary : detail);
  }
  return Error(summary + ": " + detail);
}

bool isFollowedRedirect(long status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// State of one transfer, shared with the curl callbacks.
struct Transfer {
  CURL* handle = nullptr;
  const HttpRequest* request = nullptr;
  bool followRedirects = false;
  bool sawLocation = false;
  bool headersDone = false;  // the final answer's headers have all arrived
  long status = 0;
  BodyLimit limit;
  std::string body;
  bool truncated = false;

  void finishHeaders(long code) {
    if (code < 200) return;  // an interim answer; the real one follows
    if (followRedirects && isFollowedRedirect(code) && sawLocation) return;
    headersDone = true;
    status = code;
    limit = code < 300 ? request->successBody : request->errorBody;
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
    t->sawLocation = false;
    t->headersDone = false;
  } else if (line.size() > 9 && equalsIgnoringCase(line.substr(0, 9), "location:")) {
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
  // A short count stops the transfer: nothing beyond the limit is kept.
  t->body.append(data, room);
  t->truncated = true;
  return room;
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

void setTLS(CURL* h, const HttpClient& client) {
  // curl reads no CA bundle of its own; trust comes from the installed store.
  curl_easy_setopt(h, CURLOPT_CAINFO, static_cast<char*>(nullptr));
  curl_easy_setopt(h, CURLOPT_CAPATH, static_cast<char*>(nullptr));
  if (!client.verifyTLS) {
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 0L);
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 0L);
    return;
  }
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
  curl_easy_setopt(h, CURLOPT_SSL_CTX_FUNCTION, installTrustStore);
  curl_easy_setopt(h, CURLOPT_SSL_CTX_DATA, &client.trustAnchors);
}

void setMethodAndBody(CURL* h, const HttpRequest& request, bool sendsBody) {
  if (request.method == "GET") {
    curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
  } else if (request.method == "HEAD") {
    curl_easy_setopt(h, CURLOPT_NOBODY, 1L);
  }
  if (sendsBody) {
    curl_easy_setopt(h, CURLOPT_POST, 1L);
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, request.body.data());
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
    if (request.method != "POST") {
      curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, request.method.c_str());
    }
  }
}

long long timeLimitMs(const HttpClient& client) {
  long long forced = timeLimitOverrideMs.load();
  long long ms = forced > 0 ? forced : static_cast<long long>(client.timeout.count());
  return std::max(ms, 1LL);  // 0 would mean "no limit" to curl
}

}  // namespace

Result<HttpResponse> sendHTTP(const HttpClient& client, const HttpRequest& request) {
  if (Status ok = checkRequest(request); !ok) return std::unexpected(ok.error());
  initCurlOnce();
  CurlHandle handle(curl_easy_init());
  if (handle == nullptr) return fail("failed to initialise http client");
  CURL* h = handle.get();

  bool sendsBody = request.method != "GET" && request.method != "HEAD";
  Result<CurlList> headers = headerList(request, sendsBody);
  if (!headers) return std::unexpected(headers.error());
  CurlList connectTo;
  {
    std::lock_guard lock(hostRedirectMu);
    if (!hostRedirect.empty()) connectTo.reset(curl_slist_append(nullptr, hostRedirect.c_str()));
  }

  Transfer transfer;
  transfer.handle = h;
  transfer.request = &request;
  transfer.followRedirects = client.maxRedirects > 0;
  transfer.limit = request.successBody;
  char errorBuffer[CURL_ERROR_SIZE] = {};

  curl_easy_setopt(h, CURLOPT_URL, request.url.c_str());
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errorBuffer);
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(timeLimitMs(client)));
  curl_easy_setopt(h, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
  curl_easy_setopt(h, CURLOPT_FORBID_REUSE, 1L);
  if (client.proxy) curl_easy_setopt(h, CURLOPT_PROXY, client.proxy->c_str());
  curl_easy_setopt(h, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  if (transfer.followRedirects) {
    curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(h, CURLOPT_MAXREDIRS, client.maxRedirects);
    curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  }
  if (connectTo) curl_easy_setopt(h, CURLOPT_CONNECT_TO, connectTo.get());
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers->get());
  setMethodAndBody(h, request, sendsBody);
  setTLS(h, client);
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, onHeader);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &transfer);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, onBody);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &transfer);

  CURLcode rc = curl_easy_perform(h);
  if (rc == CURLE_WRITE_ERROR && transfer.truncated) {
    if (transfer.limit.overflowIsError) {
      return fail("response body is larger than " + std::to_string(transfer.limit.maxBytes) +
                  " bytes");
    }
    rc = CURLE_OK;  // the cut at the limit ends the transfer normally
  }
  if (rc != CURLE_OK && !transfer.headersDone) return std::unexpected(curlError(rc, errorBuffer));

  HttpResponse response;
  response.status = transfer.status;
  if (!transfer.headersDone) curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &response.status);
  response.body = std::move(transfer.body);
  response.truncated = transfer.truncated;
  if (rc != CURLE_OK) response.readError = curlError(rc, errorBuffer);
  return response;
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

}  // namespace quorvel
