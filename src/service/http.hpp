// One HTTP exchange through libcurl. Every call uses a fresh easy handle that is
// dropped when the call returns, so no connection, cookie or TLS session outlives
// the request, unless the client names a ConnectionPool (connection_pool.hpp).
// Safe to call from several threads at once, with one exchange at a time per pool.
//
// Usage:
//   HttpClient client;                       // platform defaults, see below
//   client.timeout = std::chrono::seconds(20);
//   HttpRequest request{.method = "GET", .url = url};
//   request.successBody = {16 << 20, /*overflowIsError=*/true};
//   request.errorBody = {4096, false};
//   Result<HttpResponse> response = sendHTTP(client, request);
//
// Result:
//   - an Error when no answer was obtained: bad URL or header, connection, TLS
//     verification, time limit before the answer's headers, too many redirects, or a
//     body over a limit whose overflowIsError is set. The message is curl's, lower
//     case, e.g. "timeout was reached: operation timed out after 1000 milliseconds
//     with 0 bytes received";
//   - the time limit bounds the name lookup as well: a lookup still running when it
//     runs out is left to finish on its own, and a request that needs one while too
//     many such lookups still run fails at once (name_lookups.hpp);
//   - an Error "cannot set CURLOPT_X: <curl's reason>" when libcurl refuses an
//     option (built without it, say): nothing is sent without what it guards;
//   - otherwise the HttpResponse, whatever its status: the status decides nothing here.
//     A body that could not be read to its end (time limit or connection lost after
//     the headers) still gives a response, with the bytes read and readError set.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/error.hpp"
#include "service/connection_pool.hpp"
#include "service/endpoint.hpp"
#include "service/trust.hpp"

namespace quorvel {

// Called with the target of a redirect about to be followed; an error stops it.
using RedirectCheck = std::function<Status(const std::string& url)>;

// Called with where a connection went, before anything is sent on it; an error
// stops the exchange.
using ConnectionCheck = std::function<Status(const Endpoint& peer)>;

// How a request connects. A default-constructed client has the platform's default
// connection settings: proxies from the environment, up to 10 redirects followed,
// the system's trusted roots with full verification.
struct HttpClient {
  // Overall bound on the exchange: connection, TLS handshake, request, answer and
  // body. A ScopedHttpTimeLimit replaces it while one is alive.
  std::chrono::milliseconds timeout{30000};

  // nullopt: curl's environment variables (http_proxy, HTTPS_PROXY, ALL_PROXY,
  // NO_PROXY, ...). "": no proxy at all, whatever the environment says.
  // Otherwise the proxy URL to use.
  std::optional<std::string> proxy;

  // When set, replaces `proxy`: called with the URL of every hop, the request's and
  // each redirect's, it returns the proxy URL for that hop or "" for a direct one.
  std::function<std::string(const std::string& url)> chooseProxy;

  // Redirects followed (http and https only), by curl's default rules: every 3xx
  // answer with a Location is followed, the target resolved as curl resolves it;
  // 301 and 302 turn a POST into a GET without body, 303 every method but GET and
  // HEAD; all else keeps the method. Such an answer is known to be followed once its
  // headers are in, and none of its body is read. Each hop is a request of its own
  // under the one overall time limit. The request's headers and body go only to
  // hops on the request's own origin (scheme, host and port, as curl compares them
  // before it sends credentials): a hop to another origin sends the method without
  // a body and none of the request's headers. 0 follows none: a 3xx answer is
  // returned as the response. More than this many fails the request with "number of
  // redirects hit maximum amount: maximum (N) redirects followed". Any 3xx answer
  // that is not followed is the response, its body bounded by errorBody.
  long maxRedirects = 10;

  // When set, called with the target of every redirect about to be followed, before
  // anything is sent to it; an error ends the exchange with that error.
  RedirectCheck checkRedirect;

  // When set, called at every hop with the address and port that its connection
  // reached (the proxy's, through a proxy), once connected (and for https, the
  // handshake done) or taken up from a pool, before the request is sent on it; an
  // error ends the exchange with that error.
  ConnectionCheck checkConnection;

  // false: neither the peer's certificate chain nor its host name is checked.
  bool verifyTLS = true;

  // Trust anchors when verifyTLS is set; null means systemTrustStore() (the system
  // roots, read once per process). The store is installed as the verify store of
  // the request's TLS context and shared, never copied; curl reads no CA bundle.
  TrustStore trustAnchors;

  // null: the exchange has connections of its own, closed when it ends. Otherwise
  // it runs through this pool: it takes up a connection that an earlier exchange
  // left open there, and leaves its own open for a later one when the server
  // allows it. A pool serves one client's requests; its connections were made with
  // that client's TLS rules.
  ConnectionPool* connections = nullptr;
};

// How much of an answer's body is kept.
struct BodyLimit {
  size_t maxBytes = 65536;
  // false: the body is cut at maxBytes; the transfer stops there, nothing beyond
  // is buffered, and the response carries `truncated`.
  // true: a longer body fails the request with "response body is larger than N bytes".
  bool overflowIsError = false;
};

struct HttpRequest {
  std::string method = "GET";  // any token; a body is sent with every method but GET/HEAD
  std::string url;             // http:// or https:// only
  // Sent in this order, each exactly once. A name that is not an HTTP token, or a
  // value holding CR, LF or NUL, fails the request before anything is sent
  // ("invalid header value for <name>"). Besides these the layer sends only Host
  // and Content-Length: no Accept, Expect, Accept-Encoding or User-Agent of its own.
  std::vector<std::pair<std::string, std::string>> headers;
  // Sent whole with its length declared (Content-Length), never chunked.
  std::string body;
  // The limit is chosen by the final answer's status: successBody below 300,
  // errorBody otherwise.
  BodyLimit successBody;
  BodyLimit errorBody;
  // Bytes that the answer's body is expected to repeat (a report asked for again),
  // which must outlive the call. A body below 300 is compared with them as it arrives
  // and kept only once it departs from them: when it is those very bytes, the
  // response has `sameAsKnown` and an empty `body`, and no copy of it was made.
  std::string_view knownBody;
};

struct HttpResponse {
  long status = 0;
  std::string body;                // at most the chosen limit
  bool truncated = false;          // the body went on beyond the limit
  std::optional<Error> readError;  // the body ended early; `body` holds what came
  bool sameAsKnown = false;        // the body was the request's knownBody whole
};

Result<HttpResponse> sendHTTP(const HttpClient& client, const HttpRequest& request);

// The answer's body as an error or a log line quotes it: without the white space
// around it, at most kMaxQuotedBytes of it (clipped, common/text.hpp), and marked as
// cut when the body went on beyond what was read.
std::string quotedBody(const HttpResponse& response);

// While a hook is set, every request in the process calls it about once a second,
// and more often while data moves, from its name lookup (four times a second while
// it waits for one) to the last byte of the answer: a sign of life during a long
// exchange. No wait of a request goes without it: none outlasts the time limit, a
// lookup's included. Null (the default) calls nothing.
using TransferProgressHook = void (*)();
void setTransferProgressHook(TransferProgressHook hook);

// When the exchange that the calling thread runs must end by its time limit, or
// nullopt outside an exchange: a progress hook may tell how long it can still take.
std::optional<std::chrono::steady_clock::time_point> exchangeDeadline();

// Test seam: while alive, every request in the process (any thread) uses `limit` as
// its overall time limit instead of its client's. Not nestable.
class ScopedHttpTimeLimit {
 public:
  explicit ScopedHttpTimeLimit(std::chrono::milliseconds limit);
  ~ScopedHttpTimeLimit();
  ScopedHttpTimeLimit(const ScopedHttpTimeLimit&) = delete;
  ScopedHttpTimeLimit& operator=(const ScopedHttpTimeLimit&) = delete;
};

// Test seam: while alive, setting the libcurl option called `name` (for example
// "CURLOPT_PROTOCOLS_STR") is refused in every request of the process, as by a
// libcurl built without it: the request fails with "cannot set <name>: ...".
// Not nestable.
class ScopedOptionRefusal {
 public:
  explicit ScopedOptionRefusal(const std::string& name);
  ~ScopedOptionRefusal();
  ScopedOptionRefusal(const ScopedOptionRefusal&) = delete;
  ScopedOptionRefusal& operator=(const ScopedOptionRefusal&) = delete;
};

// Test seam: while alive, direct connections to `host` (any port) go to `address`
// on the same port instead; TLS still checks the certificate against `host`. A
// request that goes through a proxy is left alone. Not nestable.
class ScopedHostRedirect {
 public:
  ScopedHostRedirect(const std::string& host, const std::string& address);
  ~ScopedHostRedirect();
  ScopedHostRedirect(const ScopedHostRedirect&) = delete;
  ScopedHostRedirect& operator=(const ScopedHostRedirect&) = delete;
};

}  // namespace quorvel
