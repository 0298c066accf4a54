#include "service/http.hpp"

#include <algorithm>
#include <cctype>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/text.hpp"
#include "service/curl_easy.hpp"
#include "service/curl_url.hpp"
#include "service/http_redirect.hpp"

namespace quorvel {
namespace {

// curl reads 16 KiB at a time by default: a recv and a poll per 16 KiB of a report.
constexpr size_t kLargeBufferBytes = 256 * 1024;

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

// A body goes with every method but GET and HEAD.
bool sendsBody(const HttpRequest& request) {
  return request.method != "GET" && request.method != "HEAD";
}

bool isSafeHeaderValue(std::string_view s) {
  return s.find_first_of(std::string_view("\r\n\0", 3)) == std::string_view::npos;
}

// State of one transfer (one hop of the exchange), shared with the curl callbacks.
struct Transfer {
  CURL* handle = nullptr;
  const HttpRequest* request = nullptr;
  const RedirectFollower* redirects = nullptr;
  const ConnectionCheck* checkConnection = nullptr;
  std::optional<Error> refused;  // why checkConnection stopped the exchange
  bool headersDone = false;      // the answer's headers have all arrived
  long status = 0;
  BodyLimit limit;
  std::string body;
  // While the body so far is request->knownBody's first `matched` bytes, it is not
  // kept: `body` stays empty until a byte departs from them.
  bool matching = false;
  size_t matched = 0;
  size_t length = 0;  // the announced length, 0 when none
  bool truncated = false;
  std::string location;             // the answer's first Location that is not empty
  std::optional<std::string> next;  // the target of a redirect to follow

  void startHop() {
    headersDone = false;
    status = 0;
    limit = request->successBody;
    body.clear();
    matching = false;
    matched = 0;
    length = 0;
    truncated = false;
    location.clear();
    next.reset();
  }

  void finishHeaders(long code) {
    if (code < 200) return;  // an interim answer; the real one follows
    headersDone = true;
    status = code;
    limit = code < 300 ? request->successBody : request->errorBody;
    next = redirects->targetOf(code, location);
    curl_off_t announced = -1;
    if (!next &&
        curl_easy_getinfo(handle, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &announced) == CURLE_OK &&
        announced > 0) {
      length = std::min(static_cast<size_t>(announced), limit.maxBytes);
    }
    matching = !next && code < 300 && !request->knownBody.empty() &&
               (length == 0 || length == request->knownBody.size());
    // One allocation for a body of announced length instead of a string that
    // doubles (and copies) its way up to it.
    if (!matching && length > 0) body.reserve(length);
  }

  size_t received() const { return matching ? matched : body.size(); }

  // Takes `data` as the next bytes of the body, as far as the limit allows.
  void take(std::string_view data) {
    if (matching) {
      const std::string_view known = request->knownBody;
      if (data.size() <= known.size() - matched &&
          std::memcmp(data.data(), known.data() + matched, data.size()) == 0) {
        matched += data.size();
        return;
      }
      // It departs: what matched so far becomes the body.
      matching = false;
      body.reserve(std::max(length, matched + data.size()));
      body.assign(known.substr(0, matched));
    }
    body.append(data);
  }

  // At the end of the body: whether it was the known body whole. Else `body` holds it.
  bool finishBody() {
    if (!matching) return false;
    matching = false;
    if (matched == request->knownBody.size()) return true;
    body.assign(request->knownBody.substr(0, matched));
    return false;
  }
};

size_t onHeader(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  std::string_view line(data, size * count);
  if (line.starts_with("HTTP/")) {
    t->headersDone = false;
    t->location.clear();
  } else if (line == "\r\n" || line == "\n") {
    long code = 0;
    curl_easy_getinfo(t->handle, CURLINFO_RESPONSE_CODE, &code);
    t->finishHeaders(code);
    // A redirect to follow ends here: its body is never read.
    if (t->next) return 0;
  } else if (t->location.empty()) {
    t->location = locationValue(line);
  }
  return size * count;
}

size_t onBody(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  if (!t->headersDone) {
    long code = 0;
    curl_easy_getinfo(t->handle, CURLINFO_RESPONSE_CODE, &code);
    t->finishHeaders(code);
    if (t->next) return 0;
  }
  size_t n = size * count;
  size_t room = t->limit.maxBytes > t->received() ? t->limit.maxBytes - t->received() : 0;
  if (n <= room) {
    t->take(std::string_view(data, n));
    return n;
  }
  t->take(std::string_view(data, room));
  t->truncated = true;
  // A short count stops the transfer: nothing beyond the limit is kept.
  return room;
}

int onConnected(void* user, char* peerAddress, char* localAddress, int peerPort, int) {
  auto* t = static_cast<Transfer*>(user);
  Status ok = (*t->checkConnection)(Endpoint{peerAddress, peerPort, localAddress});
  if (ok) return CURL_PREREQFUNC_OK;
  t->refused = ok.error();
  return CURL_PREREQFUNC_ABORT;
}

// A pool remembers the URL it last found well-formed: the bridge's report is asked
// for at the same URL poll after poll.
Status checkRequest(const HttpRequest& request, ConnectionPool* pool) {
  if (!isToken(request.method)) return fail("invalid http method " + quoted(request.method));
  for (const auto& [name, value] : request.headers) {
    if (!isToken(name)) return fail("invalid header name " + quoted(name));
    if (!isSafeHeaderValue(value)) return fail("invalid header value for " + name);
  }
  if (pool != nullptr && !request.url.empty() && pool->checkedURL() == request.url) return {};
  if (Result<UrlOrigin> origin = httpURLOrigin(request.url); !origin) return fail(origin.error());
  if (pool != nullptr) pool->setCheckedURL(request.url);
  return {};
}

using HeaderFields = std::vector<std::pair<std::string, std::string>>;

bool hasHeader(const HeaderFields& headers, std::string_view name) {
  return std::any_of(headers.begin(), headers.end(),
                     [&](const auto& h) { return equalsIgnoringCase(h.first, name); });
}

// `headers`, plus empty entries that stop curl adding its own.
Result<CurlList> headerList(const HeaderFields& headers, bool withBody) {
  std::vector<std::string> lines;
  for (const auto& [name, value] : headers) {
    // "Name;" is curl's way to send a header with an empty value.
    lines.push_back(value.empty() ? name + ";" : name + ": " + value);
  }
  if (!hasHeader(headers, "Accept")) lines.emplace_back("Accept:");
  if (!hasHeader(headers, "Expect")) lines.emplace_back("Expect:");
  if (withBody && !hasHeader(headers, "Content-Type")) lines.emplace_back("Content-Type:");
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

Status setMethodAndBody(CURL* h, const HttpRequest& request) {
  Status set;
  if (request.method == "GET") {
    set = setOption(h, CURLOPT_HTTPGET, 1L, "CURLOPT_HTTPGET");
  } else if (request.method == "HEAD") {
    set = setOption(h, CURLOPT_NOBODY, 1L, "CURLOPT_NOBODY");
  }
  if (sendsBody(request)) {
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

// The header lists of an exchange: the caller's, and the one for other origins
// (made at the first hop to one).
struct HeaderLists {
  CurlList callers;
  CurlList bare;
};

// What changes on the handle from hop `from` to hop `to` besides the URL: the
// method, and whether the caller's headers and body go along.
Status setRedirectedRequest(CURL* h, const HttpRequest& request, const Hop& from, const Hop& to,
                            HeaderLists& lists) {
  Status set;
  if (to.method != from.method) {
    set = setOption(h, CURLOPT_HTTPGET, 1L, "CURLOPT_HTTPGET");
    if (set) {
      set =
          setOption(h, CURLOPT_CUSTOMREQUEST, static_cast<char*>(nullptr), "CURLOPT_CUSTOMREQUEST");
    }
  }
  if (set && to.callersParts != from.callersParts) {
    if (!to.callersParts && lists.bare == nullptr) {
      Result<CurlList> bare = headerList({}, sendsBody(request));
      if (!bare) return fail(bare.error());
      lists.bare = std::move(*bare);
    }
    curl_slist* headers = to.callersParts ? lists.callers.get() : lists.bare.get();
    set = setOption(h, CURLOPT_HTTPHEADER, headers, "CURLOPT_HTTPHEADER");
    // The length alone: setting the body again would turn a GET back into a POST.
    const size_t length = to.callersParts ? request.body.size() : 0;
    if (set) {
      set = setOption(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(length),
                      "CURLOPT_POSTFIELDSIZE_LARGE");
    }
  }
  return set;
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
  const bool known = transfer.finishBody();
  response.sameAsKnown = known && !transfer.truncated && rc == CURLE_OK;
  if (known && !response.sameAsKnown) transfer.body.assign(transfer.request->knownBody);
  response.body = std::move(transfer.body);
  response.truncated = transfer.truncated;
  if (rc != CURLE_OK) response.readError = curlError(rc, errorBuffer);
  return response;
}

// The easy handle of one exchange: a fresh one, or the pool's. The pool's gets its
// options put back to curl's defaults when the exchange ends, since they point into
// the exchange's own buffers and callbacks; its connections stay, and the pool is
// told which one the exchange left open.
class ExchangeHandle {
 public:
  explicit ExchangeHandle(ConnectionPool* pool)
      : pool_(pool),
        pooled_(pool != nullptr ? static_cast<CURL*>(pool->curlHandle()) : nullptr),
        fresh_(pool == nullptr ? newCurlHandle() : nullptr) {}
  ~ExchangeHandle() {
    if (pooled_ == nullptr) return;
    if (spent_) {
      pool_->renew();
      return;
    }
    curl_socket_t kept = CURL_SOCKET_BAD;
    if (curl_easy_getinfo(pooled_, CURLINFO_ACTIVESOCKET, &kept) != CURLE_OK) {
      kept = CURL_SOCKET_BAD;
    }
    pool_->keptSocket(kept == CURL_SOCKET_BAD ? -1 : static_cast<int>(kept));
    curl_easy_reset(pooled_);
  }
  ExchangeHandle(const ExchangeHandle&) = delete;
  ExchangeHandle& operator=(const ExchangeHandle&) = delete;

  CURL* get() const { return pooled_ != nullptr ? pooled_ : fresh_.get(); }

  // After a transfer that ended with `rc`. libcurl 7.88 keeps the receive buffer of
  // a transfer that failed before it had a connection (no name, a lookup refused, a
  // scheme or URL it does not take, a hop out of time before it connected) and then
  // refuses CURLOPT_BUFFERSIZE on the handle for good. A pool's handle is therefore
  // replaced when an exchange fails, whatever the reason, but for the write error
  // that this layer causes itself when it stops reading at a bound.
  void transferEnded(CURLcode rc) {
    spent_ = spent_ || (rc != CURLE_OK && rc != CURLE_WRITE_ERROR);
  }

 private:
  ConnectionPool* pool_;
  CURL* pooled_;
  CurlHandle fresh_;
  bool spent_ = false;
};

thread_local std::optional<Deadline> runningDeadline;

// Makes an exchange's deadline known to exchangeDeadline() while it runs.
class DeadlineShown {
 public:
  explicit DeadlineShown(Deadline deadline) { runningDeadline = deadline; }
  ~DeadlineShown() { runningDeadline.reset(); }
  DeadlineShown(const DeadlineShown&) = delete;
  DeadlineShown& operator=(const DeadlineShown&) = delete;
};

}  // namespace

std::string quotedBody(const HttpResponse& response) {
  return clipped(trimSpace(response.body), response.truncated);
}

std::optional<std::chrono::steady_clock::time_point> exchangeDeadline() {
  return runningDeadline;
}

Result<HttpResponse> sendHTTP(const HttpClient& client, const HttpRequest& request) {
  if (Status ok = checkRequest(request, client.connections); !ok) return fail(ok.error());
  const Deadline deadline = deadlineOf(client);
  const DeadlineShown shown(deadline);
  ExchangeHandle handle(client.connections);
  CURL* h = handle.get();
  if (h == nullptr) return fail("failed to initialise http client");

  Result<CurlList> callers = headerList(request.headers, sendsBody(request));
  if (!callers) return fail(callers.error());
  HeaderLists lists{std::move(*callers), nullptr};
  const CurlList connectTo = hostRedirectEntry();

  RedirectFollower redirects(client, request);
  Transfer transfer;
  transfer.handle = h;
  transfer.request = &request;
  transfer.redirects = &redirects;
  char errorBuffer[CURL_ERROR_SIZE] = {};
  LookupWatch lookups;

  Status set = setBaseOptions(h, errorBuffer, client.connections != nullptr);
  if (set) {
    set = setOption(h, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1),
                    "CURLOPT_HTTP_VERSION");
  }
  if (set) {
    set = setOption(h, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L, "CURLOPT_SUPPRESS_CONNECT_HEADERS");
  }
  if (set) set = setOption(h, CURLOPT_HTTPHEADER, lists.callers.get(), "CURLOPT_HTTPHEADER");
  if (set) set = setMethodAndBody(h, request);
  if (set) set = setTLS(h, client);
  if (set) set = setOption(h, CURLOPT_HEADERFUNCTION, onHeader, "CURLOPT_HEADERFUNCTION");
  if (set) set = setOption(h, CURLOPT_HEADERDATA, &transfer, "CURLOPT_HEADERDATA");
  if (set) set = setOption(h, CURLOPT_WRITEFUNCTION, onBody, "CURLOPT_WRITEFUNCTION");
  if (set) set = setOption(h, CURLOPT_WRITEDATA, &transfer, "CURLOPT_WRITEDATA");
  if (set) set = setProgressHook(h);
  if (set) set = lookups.arm(h);
  if (set && client.checkConnection) {
    transfer.checkConnection = &client.checkConnection;
    set = setOption(h, CURLOPT_PREREQFUNCTION, onConnected, "CURLOPT_PREREQFUNCTION");
    if (set) set = setOption(h, CURLOPT_PREREQDATA, &transfer, "CURLOPT_PREREQDATA");
  }
  if (set && request.successBody.maxBytes >= kLargeBufferBytes) {
    set = setOption(h, CURLOPT_BUFFERSIZE, static_cast<long>(kLargeBufferBytes),
                    "CURLOPT_BUFFERSIZE");
  }
  if (!set) return fail(set.error());

  // Redirects are followed here, hop by hop, not by curl: each hop chooses its own
  // proxy, and an answer that is not followed is known for what it is.
  for (;;) {
    Status hop = setHop(h, client, redirects.hop().url, deadline, connectTo.get(), lookups);
    if (!hop) return fail(hop.error());
    transfer.startHop();
    errorBuffer[0] = '\0';
    const CURLcode rc = curl_easy_perform(h);
    handle.transferEnded(rc);
    lookups.endHop();
    if (lookups.refusal()) return fail(*lookups.refusal());
    if (transfer.refused) return fail(*transfer.refused);
    // A redirect to follow ended its own transfer once its headers were in.
    if (!transfer.next) return answerOf(h, transfer, rc, errorBuffer);
    const Hop from = redirects.hop();
    if (Status next = redirects.follow(transfer.status, std::move(*transfer.next)); !next) {
      return fail(next.error());
    }
    Status redirected = setRedirectedRequest(h, request, from, redirects.hop(), lists);
    if (!redirected) return fail(redirected.error());
  }
}

}  // namespace quorvel
