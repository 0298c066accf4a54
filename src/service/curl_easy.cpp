#include "service/curl_easy.hpp"

#include <openssl/ssl.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <optional>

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

// libcurl's global set-up, done once for every caller of this layer (the daemon, the
// tests and the tools alike) and kept until the process ends. Should it fail,
// curl_easy_init fails too, and so does each request.
void initCurlOnce() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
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

int onProgress(void*, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  if (TransferProgressHook hook = transferProgressHook.load()) hook();
  return 0;  // go on
}

// The proxy of one hop: "" for a direct connection, nullopt for curl's environment.
std::optional<std::string> proxyFor(const HttpClient& client, const std::string& url) {
  if (client.chooseProxy) return client.chooseProxy(url);
  return client.proxy;
}

}  // namespace

CurlHandle newCurlHandle() {
  initCurlOnce();
  return CurlHandle(curl_easy_init());
}

std::string curlWords(std::string_view text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == '.')) text.remove_suffix(1);
  return lowerInitial(text);
}

Error curlError(CURLcode code, const char* detailBuffer) {
  std::string summary = curlWords(curl_easy_strerror(code));
  std::string detail = curlWords(detailBuffer);
  if (detail.empty() || toLowerASCII(detail).find(toLowerASCII(summary)) != std::string::npos) {
    return Error(detail.empty() ? summary : detail);
  }
  return Error(summary + ": " + detail);
}

bool isOptionRefused(std::string_view name) {
  if (!optionRefusalArmed) return false;
  std::lock_guard lock(refusedOptionMu);
  return name == refusedOption;
}

Status setBaseOptions(CURL* h, char* errorBuffer, bool keepConnection) {
  Status set = setOption(h, CURLOPT_PROTOCOLS_STR, "http,https", "CURLOPT_PROTOCOLS_STR");
  if (set) set = setOption(h, CURLOPT_NOSIGNAL, 1L, "CURLOPT_NOSIGNAL");
  if (set) set = setOption(h, CURLOPT_ERRORBUFFER, errorBuffer, "CURLOPT_ERRORBUFFER");
  // Otherwise a transfer that ends during a name lookup, at its time limit say, waits
  // for the resolver's thread, however long the system's resolver takes.
  if (set) set = setOption(h, CURLOPT_QUICK_EXIT, 1L, "CURLOPT_QUICK_EXIT");
  if (set && !keepConnection) set = setOption(h, CURLOPT_FORBID_REUSE, 1L, "CURLOPT_FORBID_REUSE");
  return set;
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

Status setProgressHook(CURL* h) {
  if (transferProgressHook.load() == nullptr) return {};
  Status set = setOption(h, CURLOPT_XFERINFOFUNCTION, onProgress, "CURLOPT_XFERINFOFUNCTION");
  if (set) set = setOption(h, CURLOPT_NOPROGRESS, 0L, "CURLOPT_NOPROGRESS");
  return set;
}

Deadline deadlineOf(const HttpClient& client) {
  const long long forced = timeLimitOverrideMs.load();
  long long ms = forced > 0 ? forced : static_cast<long long>(client.timeout.count());
  ms = std::max(ms, 1LL);  // 0 would mean "no limit" to curl
  return std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
}

CurlList hostRedirectEntry() {
  std::lock_guard lock(hostRedirectMu);
  if (hostRedirect.empty()) return nullptr;
  return CurlList(curl_slist_append(nullptr, hostRedirect.c_str()));
}

Status setHop(CURL* h, const HttpClient& client, const std::string& url, Deadline deadline,
              curl_slist* connectTo, LookupWatch& lookups) {
  Status set = setOption(h, CURLOPT_URL, url.c_str(), "CURLOPT_URL");
  const std::optional<std::string> proxy = proxyFor(client, url);
  const bool proxied = proxy && !proxy->empty();
  if (set && proxy) set = setOption(h, CURLOPT_PROXY, proxy->c_str(), "CURLOPT_PROXY");
  if (set && connectTo != nullptr) {
    set = setOption(h, CURLOPT_CONNECT_TO, proxied ? nullptr : connectTo, "CURLOPT_CONNECT_TO");
  }
  lookups.startHop(url, proxied ? std::string_view(*proxy) : std::string_view(),
                   proxied ? nullptr : connectTo);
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
