/*
 * Exercises sendHTTP over real loopback connections, so that both sides of an exchange can be
 * checked: the response or error that comes back, and the requests that the server recorded. Tests
 * register handlers on a TestHttpServer, send through an HttpClient whose members set redirects,
 * proxy, TLS checks and connection pool, and then compare. They cover body bounds, redirects, time
 * limits, refused options and headers, and the reuse of connections. Handlers run while the test
 * is blocked in sendHTTP, so what they capture must stay alive until the server is done with them.
 * Stalled handlers wait on a Gate, and ChattyBridge replaces the server where raw bytes have to be
 * written at the wrong moment.
 */
#include "service/http.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <set>
#include <thread>

#include "service/client.hpp"
#include "support/http_server.hpp"
#include "support/loopback_listener.hpp"
#include "support/scoped_env.hpp"

namespace quorvel {
namespace {

using ::testing::HasSubstr;
using testing::ScopedEnv;
using ::testing::StartsWith;
using testing::TestHttpServer;

// Holds server handlers until opened, so a test can stall an answer and release it
// once the client has given up. Declare it after the server: it opens on destruction,
// before the server waits for its handlers.
class Gate {
 public:
  // An ASSERT that leaves the test early still passes through here, so no handler is left waiting
  // for good.
  ~Gate() { open(); }
  void open() {
    // A promise may be fulfilled only once and throws the second time, and open runs again from
    // the destructor after a test has called it.
    std::call_once(opened_, [this] { promise_.set_value(); });
  }
  // What a handler waits on; a copy, so the handler never touches a destroyed Gate.
  std::shared_future<void> waiter() const { return future_; }

 private:
  std::promise<void> promise_;
  // Has to stay below promise_, since members are initialised in order of declaration. get_future
  // may be called once per promise, so the shared future is taken here and copied from then on.
  std::shared_future<void> future_ = promise_.get_future().share();
  std::once_flag opened_;
};

// The header names on the wire, without the test server's own address entries.
std::set<std::string> headerNames(const testing::RecordedRequest& request) {
  // A set forgets order and repetition, so a header sent twice looks like one sent once.
  std::set<std::string> names;
  for (const auto& [name, value] : request.headers) {
    if (!name.starts_with("remote_") && !name.starts_with("local_")) names.insert(name);
  }
  return names;
}

// Leaves all other members at their defaults, the method being GET; callers change the returned
// request where they need more.
HttpRequest get(const std::string& url) {
  HttpRequest r;
  r.url = url;
  return r;
}

// A GET with the bounds of the bridge's report: 16 MiB for a 200, 4096 bytes otherwise.
Result<HttpResponse> getWithReportBounds(const std::string& url, long maxRedirects) {
  HttpRequest request = get(url);
  // The false means that a longer body is cut and marked truncated; true would turn it into an
  // error.
  request.successBody = {16 << 20, false};
  request.errorBody = {4096, false};
  HttpClient client;
  client.maxRedirects = maxRedirects;
  return sendHTTP(client, request);
}

TEST(WebhookTimeout, InventoryAfterLowerCasingAndTrimmingGets180Seconds) {
  // Trimming covers Unicode space too: the bytes C2 A0 are a no-break space. A space inside the
  // word stays, so "in ventory" falls back to 30 seconds, like any other kind listed here.
  struct Case {
    std::string kind;
    long seconds;
  } cases[] = {
      {"inventory", 180}, {"INVENTORY", 180}, {" Inventory\t", 180}, {"\xC2\xA0inventory", 180},
      {"inventory1", 30}, {"inventor", 30},   {"lastheard", 30},     {"enroll", 30},
      {"", 30},           {"in ventory", 30},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(webhookTimeout(c.kind).count(), c.seconds) << c.kind;
  }
}

TEST(SendHTTP, BodyLimitChosenByStatusCutsOrFails) {
  TestHttpServer server;
  server.on("GET", "/ok",
            [](auto&, auto& res) { res.set_content(std::string(10000, 'a'), "t/p"); });
  server.on("GET", "/exact",
            [](auto&, auto& res) { res.set_content(std::string(64, 'b'), "t/p"); });
  server.on("GET", "/bad", [](auto&, auto& res) {
    res.status = 500;
    res.set_content(std::string(10000, 'c'), "t/p");
  });
  // In each row the limit that does not apply is set so that picking it by mistake would change
  // the outcome. Limits are inclusive: 64 bytes pass a limit of 64, while 10000 bytes fail a
  // strict limit of 9999. A cutting limit of 0 yields an empty body that is marked truncated.
  struct Case {
    std::string path;
    BodyLimit success, error;
    std::string wantError;  // empty: a response is expected
    long status;
    size_t bodySize;
    bool truncated;
  } cases[] = {
      {"/ok", {4096, false}, {10, true}, "", 200, 4096, true},
      {"/ok", {10000, true}, {10, true}, "", 200, 10000, false},
      {"/ok", {9999, true}, {20000, false}, "response body is larger than 9999 bytes", 0, 0, false},
      {"/exact", {64, true}, {1, true}, "", 200, 64, false},
      {"/exact", {0, false}, {1, true}, "", 200, 0, true},
      {"/bad", {1, true}, {4096, false}, "", 500, 4096, true},
      {"/bad", {20000, false}, {100, true}, "response body is larger than 100 bytes", 0, 0, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path + " " + std::to_string(c.success.maxBytes) + "/" +
                 std::to_string(c.error.maxBytes));
    HttpRequest request = get(server.baseURL() + c.path);
    request.successBody = c.success;
    request.errorBody = c.error;
    Result<HttpResponse> response = sendHTTP(HttpClient{}, request);
    if (!c.wantError.empty()) {
      ASSERT_FALSE(response);
      EXPECT_EQ(response.error().message(), c.wantError);
      continue;
    }
    ASSERT_TRUE(response) << response.error().message();
    EXPECT_EQ(response->status, c.status);
    EXPECT_EQ(response->body.size(), c.bodySize);
    EXPECT_EQ(response->truncated, c.truncated);
    // Stopping at the limit is the client's own doing and is not reported as a failed read.
    EXPECT_FALSE(response->readError);
  }
}

TEST(SendHTTP, FollowsRedirectsOnlyWhenAllowed) {
  TestHttpServer server;
  server.on("GET", "/from", [](auto&, auto& res) { res.set_redirect("/to", 302); });
  server.on("GET", "/to", [](auto&, auto& res) { res.set_content("arrived", "text/plain"); });
  server.on("GET", "/loop", [](auto&, auto& res) { res.set_redirect("/loop", 307); });

  HttpClient noRedirects;
  // With no redirects allowed, the 302 itself is the response and not an error.
  noRedirects.maxRedirects = 0;
  Result<HttpResponse> first = sendHTTP(noRedirects, get(server.baseURL() + "/from"));
  ASSERT_TRUE(first) << first.error().message();
  EXPECT_EQ(first->status, 302);
  EXPECT_EQ(server.requestCount(), 1u);

  Result<HttpResponse> followed = sendHTTP(HttpClient{}, get(server.baseURL() + "/from"));
  ASSERT_TRUE(followed) << followed.error().message();
  EXPECT_EQ(followed->status, 200);
  EXPECT_EQ(followed->body, "arrived");

  server.clearRequests();
  HttpClient few;
  // Three redirects are followed after the first request, which makes four requests; the redirect
  // in the fourth answer is the one that fails.
  few.maxRedirects = 3;
  Result<HttpResponse> looping = sendHTTP(few, get(server.baseURL() + "/loop"));
  ASSERT_FALSE(looping);
  EXPECT_EQ(looping.error().message(),
            "number of redirects hit maximum amount: maximum (3) redirects followed");
  EXPECT_EQ(server.requestCount(), 4u);

  // Redirects may not leave HTTP: the new scheme is refused with libcurl's message, before any
  // connection to it.
  server.on("GET", "/ftp", [](auto&, auto& res) { res.set_redirect("ftp://127.0.0.1/x", 302); });
  Result<HttpResponse> ftp = sendHTTP(HttpClient{}, get(server.baseURL() + "/ftp"));
  ASSERT_FALSE(ftp);
  EXPECT_EQ(ftp.error().message(),
            "unsupported protocol: protocol \"ftp\" not supported or disabled in libcurl");
}

// Every answer that ends the exchange with a status of 300 or more is bounded by
// errorBody, whether or not it looks like a redirect.
TEST(SendHTTP, RedirectAnswersThatAreNotFollowedGetTheErrorBound) {
  TestHttpServer server;
  // Far above the error bound of 4096 and far below the 16 MiB for a 200, so the size of the body
  // received tells which bound was applied.
  const std::string big(100000, 'x');
  server.on("GET", "/empty-location", [&](auto&, httplib::Response& res) {
    res.status = 302;
    res.set_header("Location", "");
    res.set_content(big, "text/plain");
  });
  server.on("GET", "/no-location", [&](auto&, httplib::Response& res) {
    res.status = 307;
    res.set_content(big, "text/plain");
  });
  server.on("GET", "/to-empty", [](auto&, auto& res) { res.set_redirect("/empty-location", 301); });
  server.on("GET", "/multiple-choices", [&](auto&, httplib::Response& res) {
    res.status = 300;
    res.set_header("Location", "/arrived");
    res.set_content(big, "text/plain");
  });
  server.on("GET", "/arrived", [](auto&, auto& res) { res.set_content("arrived", "text/plain"); });
  const std::string bounded(4096, 'x');
  // "/to-empty" is followed once, by its 301, and then ends at the 302 of "/empty-location"; the
  // final status is therefore 302. The same 300 answer is followed with ten redirects allowed, and
  // is bounded as an error with none.
  struct Case {
    std::string path;
    long maxRedirects;
    long status;
    std::string body;
    bool truncated;
  } cases[] = {
      {"/empty-location", 10, 302, bounded, true},
      {"/no-location", 10, 307, bounded, true},
      {"/to-empty", 10, 302, bounded, true},
      {"/multiple-choices", 10, 200, "arrived", false},  // followed: curl follows any 3xx
      {"/multiple-choices", 0, 300, bounded, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path + " " + std::to_string(c.maxRedirects));
    Result<HttpResponse> response = getWithReportBounds(server.baseURL() + c.path, c.maxRedirects);
    ASSERT_TRUE(response) << response.error().message();
    EXPECT_EQ(response->status, c.status);
    EXPECT_EQ(response->body.size(), c.body.size());  // the size first: bodies are large
    EXPECT_TRUE(response->body == c.body);
    EXPECT_EQ(response->truncated, c.truncated);
  }
}

// A body that never ends: 64 KiB chunks until `cap` bytes (so that a client that
// reads it all still finishes). `most` keeps the largest count of bytes that one
// answer got out to the client.
void endlessBody(httplib::Response& res, std::shared_ptr<std::atomic<size_t>> most, size_t cap) {
  // One count for each answer. It is shared because the provider outlives this call, being run
  // later while the answer is sent.
  auto served = std::make_shared<size_t>(0);
  res.set_chunked_content_provider(
      "text/plain", [most, cap, served](size_t, httplib::DataSink& sink) {
        static const std::string chunk(64 << 10, 'e');
        // Ends the chunked body properly, so a client that reads everything sees a complete
        // answer.
        if (*served >= cap) {
          sink.done();
          return true;
        }
        // The write fails once the client has hung up; returning false then ends the answer.
        if (!sink.write(chunk.data(), chunk.size())) return false;
        *served += chunk.size();
        // Raises the maximum without a lock. When another answer has changed it, the failed
        // exchange reloads seen, and the loop ends as soon as seen is no smaller than this
        // answer's count.
        size_t seen = most->load();
        while (seen < *served && !most->compare_exchange_weak(seen, *served)) {
        }
        return true;
      });
}

// Whether a redirect is followed is known once its headers are in: its body is not
// read. What an answer got out before the client hung up is what the socket buffers
// took, far below the cap and below what a 200 may hold.
TEST(SendHTTP, AFollowedRedirectIsNotReadBeyondItsHeaders) {
  constexpr size_t kCap = 32 << 20;
  // The same 16 MiB that getWithReportBounds allows a 200. The cap is twice that, so a client that
  // read a redirect's body up to this bound would push the count to it and fail the last
  // expectation.
  constexpr size_t kBound = 16 << 20;
  TestHttpServer server;
  auto most = std::make_shared<std::atomic<size_t>>(0);
  for (int status : {301, 302, 303, 307, 308}) {
    server.on("GET", "/endless/" + std::to_string(status), [=](auto&, httplib::Response& res) {
      res.status = status;
      res.set_header("Location", "/arrived");
      endlessBody(res, most, kCap);
    });
  }
  server.on("GET", "/loop", [=](auto&, httplib::Response& res) {
    res.status = 302;
    res.set_header("Location", "/loop");
    endlessBody(res, most, kCap);
  });
  server.on("GET", "/arrived", [](auto&, auto& res) { res.set_content("arrived", "text/plain"); });
  // "/loop" also covers the redirect that goes over the limit: the error must come without its
  // body being read either.
  struct Case {
    std::string path;
    long maxRedirects;
    std::string want;  // the body, or the error
  } cases[] = {
      {"/endless/301", 10, "arrived"},
      {"/endless/302", 10, "arrived"},
      {"/endless/303", 10, "arrived"},
      {"/endless/307", 10, "arrived"},
      {"/endless/308", 10, "arrived"},
      {"/loop", 3, "number of redirects hit maximum amount: maximum (3) redirects followed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    *most = 0;
    Result<HttpResponse> response = getWithReportBounds(server.baseURL() + c.path, c.maxRedirects);
    if (response) {
      EXPECT_EQ(response->status, 200);
      EXPECT_EQ(response->body, c.want);
    } else {
      EXPECT_EQ(response.error().message(), c.want);
    }
    EXPECT_LT(most->load(), kBound);
  }
}

// The target of a redirect is the one libcurl names for it (CURLINFO_REDIRECT_URL).
TEST(SendHTTP, RedirectTargetsAreResolvedAsCurlResolvesThem) {
  TestHttpServer server;
  // Read by the handler through a reference and changed for each row.
  std::string location;
  server.on("GET", "/dir/sub/page", [&](const httplib::Request& req, httplib::Response& res) {
    // A location such as "?q=1" leads back to this path and so to this handler. Its target now
    // differs, and returning here without a redirect ends the chain.
    if (req.target != "/dir/sub/page") return;  // arrived
    res.status = 302;
    res.set_header("Location", location);
  });
  // Relative locations start from the directory of the page, /dir/sub/: "b/c" is added to it, and
  // "../../x" climbs both levels to /x. A space becomes %20 in the path but a plus sign in the
  // query, and outer white space is dropped.
  struct Case {
    std::string location, target;
  } cases[] = {
      {"/a", "/a"},
      {"b/c", "/dir/sub/b/c"},
      {"../../x", "/x"},
      {"?q=1", "/dir/sub/page?q=1"},
      {"/a b", "/a%20b"},
      {"/p?a b", "/p?a+b"},
      {"\t/lead  ", "/lead"},
      {"//127.0.0.1:" + std::to_string(server.port()) + "/p", "/p"},
      {"HTTP://127.0.0.1:" + std::to_string(server.port()) + "/abs", "/abs"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.location);
    location = c.location;
    server.clearRequests();
    // Targets without a handler are fine here, since an answer with an error status is still a
    // response; only the recorded target counts.
    ASSERT_TRUE(sendHTTP(HttpClient{}, get(server.baseURL() + "/dir/sub/page")));
    std::vector<testing::RecordedRequest> got = server.requests();
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[1].target, c.target);
  }
}

// Like curl's credentials, the request's own headers and body go only to its origin:
// the same scheme, host and port.
TEST(SendHTTP, TheRequestsHeadersAndBodyStayOnItsOrigin) {
  TestHttpServer home;
  TestHttpServer other;
  const std::string homeURL = home.baseURL();
  // The same server under another name: the connection reaches the same port, but the host
  // differs, so it counts as another origin.
  const std::string homeByName = home.baseURLWithHost("localhost");
  for (TestHttpServer* server : {&home, &other}) {
    for (const char* method : {"GET", "POST"}) {
      server->on(method, "/to", [](auto&, auto& res) { res.set_content("arrived", "t/p"); });
      server->on(method, "/from", [](const httplib::Request& req, httplib::Response& res) {
        // 307 keeps the POST and its body. A 302 would turn it into a GET, and the body would be
        // gone for a reason that has nothing to do with the origin.
        res.status = req.method == "POST" ? 307 : 302;
        res.set_header("Location", req.get_param_value("next"));
      });
    }
  }
  // base + "/from", which redirects to `next`.
  const auto via = [](const std::string& base, const std::string& next) {
    // Encoding makes the next address a single query value. For a nested route the inner address
    // is encoded twice, and each hop's get_param_value takes one layer off.
    return base + "/from?next=" + httplib::detail::encode_query_param(next);
  };
  struct Case {
    std::string name, method, url;
    // The server on which the last request must arrive, and whether the headers and body must
    // still be with it there.
    TestHttpServer* arrives;
    bool kept;
  } cases[] = {
      {"same origin", "POST", via(homeURL, homeURL + "/to"), &home, true},
      {"same origin, the host in capitals", "POST",
       via(homeByName, "HTTP://LOCALHOST:" + std::to_string(home.port()) + "/to"), &home, true},
      {"another host name", "POST", via(homeURL, homeByName + "/to"), &home, false},
      {"another port", "POST", via(homeURL, other.baseURL() + "/to"), &other, false},
      {"another port, GET", "GET", via(homeURL, other.baseURL() + "/to"), &other, false},
      {"back home through another origin", "POST",
       via(homeURL, via(other.baseURL(), homeURL + "/to")), &home, true},
  };
  // The row that returns home shows that the choice is made anew for each hop against the first
  // origin: what was withheld from the other server is sent again once the request is back.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    home.clearRequests();
    other.clearRequests();
    HttpRequest request = get(c.url);
    request.method = c.method;
    request.headers = {{"X-Secret", "s3cret"}, {"Content-Type", "text/plain"}};
    if (c.method == "POST") request.body = "body";
    Result<HttpResponse> response = sendHTTP(HttpClient{}, request);
    ASSERT_TRUE(response) << response.error().message();
    EXPECT_EQ(response->body, "arrived");
    const std::vector<testing::RecordedRequest> got = c.arrives->requests();
    ASSERT_FALSE(got.empty());
    // The hops through "/from" are recorded as well, so only the last request is the arrival.
    const testing::RecordedRequest& last = got.back();
    EXPECT_EQ(last.path, "/to");
    // The method survives even where the body is withheld, so a POST reaches another origin with
    // an empty body.
    EXPECT_EQ(last.method, c.method);
    EXPECT_EQ(last.header("X-Secret"), c.kept ? "s3cret" : "");
    EXPECT_EQ(last.hasHeader("Content-Type"), c.kept);
    EXPECT_EQ(last.body, c.kept ? request.body : "");
  }
}

TEST(SendHTTP, RedirectsKeepOrDropTheMethodAsCurlDoes) {
  TestHttpServer server;
  for (int status : {301, 302, 303, 307, 308}) {
    const std::string from = "/from/" + std::to_string(status);
    for (const char* method : {"POST", "PUT"}) {
      server.on(method, from, [status](auto&, auto& res) { res.set_redirect("/to", status); });
    }
  }
  // 301 and 302 turn a POST into a GET but leave a PUT alone, 303 turns both into a GET, and 307
  // and 308 change nothing. The body goes exactly where the method is kept.
  struct Case {
    std::string method;
    int status;
    std::string wantMethod;
    std::string wantBody;
  } cases[] = {
      {"POST", 301, "GET", ""},      {"POST", 302, "GET", ""},      {"POST", 303, "GET", ""},
      {"POST", 307, "POST", "body"}, {"POST", 308, "POST", "body"}, {"PUT", 301, "PUT", "body"},
      {"PUT", 302, "PUT", "body"},   {"PUT", 303, "GET", ""},       {"PUT", 307, "PUT", "body"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method + " " + std::to_string(c.status));
    server.clearRequests();
    HttpRequest request = get(server.baseURL() + "/from/" + std::to_string(c.status));
    request.method = c.method;
    request.body = "body";
    request.headers = {{"X-Kept", "1"}};
    ASSERT_TRUE(sendHTTP(HttpClient{}, request));
    std::vector<testing::RecordedRequest> got = server.requests();
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[1].path, "/to");
    EXPECT_EQ(got[1].method, c.wantMethod);
    EXPECT_EQ(got[1].body, c.wantBody);
    // The origin is unchanged, so the request's headers stay even when its body is dropped.
    EXPECT_EQ(got[1].header("X-Kept"), "1");
  }
}

TEST(SendHTTP, OneTimeLimitCoversEveryRedirect) {
  TestHttpServer server;
  Gate gate;
  std::shared_future<void> released = gate.waiter();
  // Each hop answers well within the limit; together they do not.
  server.on("GET", "/first", [](auto&, auto& res) {
    // 700 ms here and 700 ms in the next hop make 1.4 seconds, over the limit of one second,
    // though neither passes it alone. A limit that began again with each hop would let the request
    // succeed.
    std::this_thread::sleep_for(std::chrono::milliseconds(700));
    res.set_redirect("/second", 302);
  });
  server.on("GET", "/second", [released](auto&, auto& res) {
    // Waits on the gate instead of sleeping, so the handler can finish as soon as the client has
    // given up.
    released.wait_for(std::chrono::milliseconds(700));
    res.set_content("late", "text/plain");
  });
  ScopedHttpTimeLimit limit(std::chrono::seconds(1));
  Result<HttpResponse> response = sendHTTP(HttpClient{}, get(server.baseURL() + "/first"));
  gate.open();
  ASSERT_FALSE(response);
  EXPECT_THAT(response.error().message(), HasSubstr("timed out"));
}

TEST(SendHTTP, ARefusedOptionFailsTheRequestNamingIt) {
  TestHttpServer server;
  HttpClient direct;
  direct.proxy = "";
  HttpClient unverified;
  unverified.verifyTLS = false;
  // Rows differ in client or method where the option depends on it: the host check is refused on a
  // client that does not verify TLS, and the body size on a POST.
  struct Case {
    std::string option;
    const HttpClient* client;
    std::string method;
  } cases[] = {
      {"CURLOPT_PROTOCOLS_STR", &direct, "GET"},
      {"CURLOPT_SSL_VERIFYPEER", &direct, "GET"},
      {"CURLOPT_SSL_VERIFYHOST", &unverified, "GET"},
      {"CURLOPT_SSL_CTX_FUNCTION", &direct, "GET"},
      {"CURLOPT_TIMEOUT_MS", &direct, "GET"},
      {"CURLOPT_PROXY", &direct, "GET"},
      {"CURLOPT_WRITEFUNCTION", &direct, "GET"},
      {"CURLOPT_POSTFIELDSIZE_LARGE", &direct, "POST"},
  };
  for (const Case& c : cases) {
    // Lives for one turn of the loop, so the refusals do not pile up and none is left for the
    // request after it.
    ScopedOptionRefusal refuse(c.option);
    HttpRequest request = get(server.baseURL() + "/any");
    request.method = c.method;
    Result<HttpResponse> response = sendHTTP(*c.client, request);
    ASSERT_FALSE(response) << c.option;
    EXPECT_EQ(response.error().message(),
              "cannot set " + c.option + ": an unknown option was passed in to libcurl");
  }
  // A refused option must stop the request altogether; sending it without the option would lose a
  // protection or a bound unnoticed.
  EXPECT_EQ(server.requestCount(), 0u);
  EXPECT_TRUE(sendHTTP(direct, get(server.baseURL() + "/any")));  // none refused any more
}

TEST(SendHTTP, RefusesUnsafeHeadersAndURLsBeforeSending) {
  TestHttpServer server;
  // A line break inside a value would start a header line of its own, so CR, LF and NUL are
  // refused, as are names with a space or colon. The NUL value is built with a length because the
  // literal would otherwise end at "a". For the unclosed bracket only the prefix of the error is
  // checked.
  struct Case {
    std::string url, name, value, wantError;
  } cases[] = {
      {server.baseURL(), "X-Quorvel-Device", "abc\r\nX-Evil: 1",
       "invalid header value for X-Quorvel-Device"},
      {server.baseURL(), "X-Test", "a\nb", "invalid header value for X-Test"},
      {server.baseURL(), "X-Test", "a\r", "invalid header value for X-Test"},
      {server.baseURL(), "X-Test", std::string("a\0b", 3), "invalid header value for X-Test"},
      {server.baseURL(), "Bad Name", "v", "invalid header name \"Bad Name\""},
      {server.baseURL(), "X:Y", "v", "invalid header name \"X:Y\""},
      {"file:///etc/passwd", "X-Test", "v", "unsupported protocol scheme \"file\""},
      {"http://[::1", "X-Test", "v", ""},
  };
  for (const Case& c : cases) {
    HttpRequest request = get(c.url);
    // A valid header comes first, to show that one bad header refuses the request as a whole.
    request.headers = {{"Content-Type", "text/plain"}, {c.name, c.value}};
    Result<HttpResponse> response = sendHTTP(HttpClient{}, request);
    ASSERT_FALSE(response) << c.url << " " << c.name;
    if (c.wantError.empty()) {
      EXPECT_THAT(response.error().message(), StartsWith("invalid url: "));
    } else {
      EXPECT_EQ(response.error().message(), c.wantError);
    }
  }
  EXPECT_EQ(server.requestCount(), 0u);
}

TEST(SendHTTP, SendsOnlyTheGivenHeadersAndADeclaredLength) {
  TestHttpServer server;
  HttpRequest request;
  request.method = "PUT";
  request.url = server.baseURL() + "/put";
  request.headers = {{"X-First", "1"}, {"User-Agent", "ua"}};
  request.body = std::string(100000, 'z');  // large enough that curl would ask to continue
  ASSERT_TRUE(sendHTTP(HttpClient{}, request));
  ASSERT_EQ(server.requestCount(), 1u);
  testing::RecordedRequest got = server.requests()[0];
  EXPECT_EQ(got.method, "PUT");
  EXPECT_EQ(got.body, request.body);
  // The sets must be equal, so this also rules out what curl would add by itself to such a
  // request: Accept, Expect and a form Content-Type.
  EXPECT_EQ(headerNames(got),
            (std::set<std::string>{"host", "content-length", "x-first", "user-agent"}));
  EXPECT_EQ(got.header("content-length"), "100000");
}

TEST(SendHTTP, ServiceClientIgnoresTheEnvironmentsProxy) {
  // An ordinary test server is enough as a proxy: a plain HTTP request sent through it is recorded
  // and answered like any other.
  TestHttpServer proxy;
  TestHttpServer target;
  ScopedEnv httpProxy("http_proxy", proxy.baseURL());
  // An entry in either spelling could exempt the loopback address and bypass the proxy, and then
  // the first half of the test would prove nothing.
  ScopedEnv noProxyLower("no_proxy", std::nullopt);
  ScopedEnv noProxyUpper("NO_PROXY", std::nullopt);
  std::string url = target.baseURL() + "/direct";

  // The platform default takes the proxy from the environment...
  ASSERT_TRUE(sendHTTP(HttpClient{}, get(url)));
  EXPECT_EQ(proxy.requestCount(), 1u);
  EXPECT_EQ(target.requestCount(), 0u);

  // ...the service's client never does.
  Config cfg;
  cfg.WebhookBaseURL = target.baseURL();
  // The environment is still the same, so the proxy's count staying at 1 is down to the client
  // that newHTTPClient built.
  ASSERT_TRUE(sendHTTP(newHTTPClient(cfg, "lastheard"), get(url)));
  EXPECT_EQ(proxy.requestCount(), 1u);
  EXPECT_EQ(target.requestCount(), 1u);
}

TEST(SendHTTP, TimeLimitEndsAStalledExchange) {
  TestHttpServer server;
  Gate gate;
  std::shared_future<void> released = gate.waiter();
  server.on("GET", "/silent", [released](auto&, auto&) { released.wait(); });
  server.on("GET", "/dribble", [released](auto&, httplib::Response& res) {
    res.status = 500;
    // Sends the headers and seven bytes, then holds the connection open; returning false ends the
    // answer once the gate opens.
    res.set_chunked_content_provider("text/plain", [released](size_t, httplib::DataSink& sink) {
      sink.write("partial", 7);
      released.wait();
      return false;
    });
  });
  // Takes the place of the much longer limit of an inventory request, so that the test ends after
  // about a second for each exchange.
  ScopedHttpTimeLimit limit(std::chrono::seconds(1));
  Config cfg;
  cfg.WebhookBaseURL = server.baseURL();

  // No answer at all: the request fails with curl's words.
  Result<HttpResponse> silent =
      sendHTTP(newHTTPClient(cfg, "inventory"), get(server.baseURL() + "/silent"));
  ASSERT_FALSE(silent);
  EXPECT_THAT(silent.error().message(), HasSubstr("timed out"));

  // Headers came, the body stalled: the answer stands with what was read.
  Result<HttpResponse> dribble =
      sendHTTP(newHTTPClient(cfg, "inventory"), get(server.baseURL() + "/dribble"));
  // Lets both stalled handlers go before the assertions.
  gate.open();
  ASSERT_TRUE(dribble) << dribble.error().message();
  EXPECT_EQ(dribble->status, 500);
  EXPECT_EQ(dribble->body, "partial");
  // The timeout is reported beside the status and the partial body, so a caller can still use the
  // 500 and must look here to learn that the body is incomplete.
  ASSERT_TRUE(dribble->readError);
  EXPECT_THAT(dribble->readError->message(), HasSubstr("timed out"));
}

TEST(SendHTTP, ConnectionFailureIsCurlsMessage) {
  int port;
  {
    // Destroyed at the end of the block, which leaves a port number that was just in use and that
    // nobody is expected to listen on.
    TestHttpServer gone;
    port = gone.port();
  }
  Result<HttpResponse> response =
      sendHTTP(HttpClient{}, get("http://127.0.0.1:" + std::to_string(port) + "/"));
  ASSERT_FALSE(response);
  EXPECT_THAT(response.error().message(), HasSubstr("connect"));
}

// The client ports of the connections that the server's requests came over.
std::vector<int> connectionsOf(const TestHttpServer& server) {
  // Ports are listed in the order of the requests. Each new connection gets a client port of its
  // own, so equal numbers here mean a shared connection.
  std::vector<int> ports;
  for (const auto& request : server.requests()) ports.push_back(request.clientPort);
  return ports;
}

TEST(SendHTTP, OnlyRequestsThroughAPoolShareAConnection) {
  TestHttpServer server;
  server.on("GET", "/r", [](auto&, auto& res) { res.set_content("report", "text/plain"); });
  server.on("POST", "/p", [](auto&, auto& res) { res.set_content("taken", "text/plain"); });
  const std::string url = server.baseURL() + "/r";

  // Has no pool, so each of its requests opens a connection of its own.
  HttpClient own;
  ASSERT_TRUE(sendHTTP(own, get(url)));
  ASSERT_TRUE(sendHTTP(own, get(url)));

  // What they share is the connection: each request's method, headers, body and
  // bounds are its own.
  ConnectionPool pool;
  HttpClient pooled;
  pooled.connections = &pool;
  HttpRequest post = get(server.baseURL() + "/p");
  post.method = "POST";
  post.body = "rows";
  post.headers = {{"X-Only-Here", "1"}};
  // Cuts "taken" to "ta". The rest of the answer is left unread, so this connection cannot carry
  // another request.
  post.successBody = {2, false};
  Result<HttpResponse> posted = sendHTTP(pooled, post);
  ASSERT_TRUE(posted) << posted.error().message();
  EXPECT_EQ(posted->body, "ta");
  for (int i = 0; i < 2; ++i) {
    Result<HttpResponse> response = sendHTTP(pooled, get(url));
    ASSERT_TRUE(response) << response.error().message();
    EXPECT_EQ(response->body, "report");
  }

  // The order is two requests without a pool, the POST, then two pooled GETs. Only the last pair
  // shares a port: the first GET has to connect anew after the cut POST, and the second takes up
  // its connection.
  const std::vector<int> ports = connectionsOf(server);
  ASSERT_EQ(ports.size(), 5u);
  EXPECT_NE(ports[0], ports[1]);
  EXPECT_NE(ports[1], ports[2]);
  // The POST's answer was cut at its bound, which ends its connection.
  EXPECT_NE(ports[2], ports[3]);
  EXPECT_EQ(ports[3], ports[4]);
  const auto requests = server.requests();
  // The first GET after the POST on the same pool: method, body and header of the POST must not
  // linger in what the pool keeps.
  EXPECT_EQ(requests[3].method, "GET");
  EXPECT_EQ(requests[3].body, "");
  EXPECT_FALSE(requests[3].hasHeader("X-Only-Here"));
}

TEST(SendHTTP, APoolTakesUpOnlyAConnectionTheServerKeptOpen) {
  struct Case {
    std::string name;
    // Receives the underlying httplib server, to change how it keeps connections before the first
    // request arrives.
    std::function<void(httplib::Server&)> setUp;
    std::string firstPath;
    bool sameConnection;  // whether the second request came over the first's
  } cases[] = {
      {"kept", [](httplib::Server&) {}, "/r", true},
      // The answer says "Connection: close".
      {"one request a connection", [](httplib::Server& s) { s.set_keep_alive_max_count(1); }, "/r",
       false},
      // The server closes a connection as soon as it is idle, without a word.
      {"closed when idle", [](httplib::Server& s) { s.set_keep_alive_timeout(0); }, "/r", false},
      // A redirect ends at its headers, with its body unread on the connection.
      {"redirect", [](httplib::Server&) {}, "/moved", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TestHttpServer server;
    c.setUp(server.raw());
    server.on("GET", "/r", [](auto&, auto& res) { res.set_content("report", "text/plain"); });
    server.on("GET", "/moved", [](auto&, httplib::Response& res) {
      res.status = 302;
      res.set_header("Location", "/elsewhere");
      // Too long to be taken in together with the headers, so unread bytes remain when the
      // redirect is followed.
      res.set_content(std::string(100000, 'x'), "text/plain");
    });
    server.on("GET", "/elsewhere", [](auto&, auto& res) { res.set_content("", "text/plain"); });
    ConnectionPool pool;
    HttpClient client;
    client.connections = &pool;
    Result<HttpResponse> first = sendHTTP(client, get(server.baseURL() + c.firstPath));
    ASSERT_TRUE(first) << first.error().message();
    EXPECT_EQ(first->status, 200);
    // Long enough for an idle connection to be closed by the server.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    // A connection that the server has closed in the meantime must not make this request fail; the
    // pool has to open a new one.
    Result<HttpResponse> second = sendHTTP(client, get(server.baseURL() + "/r"));
    ASSERT_TRUE(second) << second.error().message();
    EXPECT_EQ(second->status, 200);
    EXPECT_EQ(second->body, "report");

    const std::vector<int> ports = connectionsOf(server);
    ASSERT_FALSE(ports.empty());
    // First and last are compared, since the redirect row records three requests: "/moved",
    // "/elsewhere" and then "/r".
    EXPECT_EQ(ports.front() == ports.back(), c.sameConnection);
  }
}

TEST(SendHTTP, ABodyThatRepeatsTheKnownBytesIsNotCopied) {
  // Large enough to arrive in several pieces.
  const std::string known = std::string(300000, 'r') + "end";
  // "shorter" is a pure prefix of the known bytes and still differs, because the answer ends too
  // soon. In "departs at the end" 300000 bytes match before the first difference, and the body
  // must nevertheless come back complete. At a limit of 1000 all the bytes received match, but a
  // cut body is not the known one.
  struct Case {
    std::string name;
    std::string served;
    int status;
    size_t limit;
    bool same;
  } cases[] = {
      {"the same", known, 200, 1 << 20, true},
      {"longer", known + "more", 200, 1 << 20, false},
      {"shorter", known.substr(0, 1000), 200, 1 << 20, false},
      {"departs at the end", std::string(300000, 'r') + "END", 200, 1 << 20, false},
      {"departs at once", "x" + known.substr(1), 200, 1 << 20, false},
      {"an error is never the known body", known, 500, 1 << 20, false},
      {"cut at the limit", known, 200, 1000, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TestHttpServer server;
    server.on("GET", "/r", [&](auto&, httplib::Response& res) {
      res.status = c.status;
      res.set_content(c.served, "text/plain");
    });
    HttpRequest request = get(server.baseURL() + "/r");
    request.successBody = {c.limit, false};
    request.errorBody = {1 << 20, false};
    request.knownBody = known;
    Result<HttpResponse> response = sendHTTP(HttpClient{}, request);
    ASSERT_TRUE(response) << response.error().message();
    EXPECT_EQ(response->sameAsKnown, c.same);
    // On a match the body stays empty and the flag alone says that the caller's known bytes are
    // the answer; otherwise it holds what was served, up to the limit.
    EXPECT_EQ(response->body, c.same ? "" : c.served.substr(0, c.limit));
    EXPECT_EQ(response->truncated, c.served.size() > c.limit);
  }
}

// A bridge that, 50 ms after each answer, writes a second one that nobody asked for:
// "forged-late-N" after "answer-N". One connection at a time, kept open.
class ChattyBridge {
 public:
  // If no listener can be had, the failure is recorded and no thread is started; the destructor
  // then finds nothing to join.
  ChattyBridge() {
    const auto listener = testing::listenOnLoopback(8);
    if (!listener) {
      ADD_FAILURE() << "cannot listen";
      return;
    }
    fd_ = listener->fd;
    port_ = listener->port;
    thread_ = std::thread([this] { serve(); });
  }
  // The shutdown wakes a thread blocked in accept4, which closing the descriptor alone need not do
  // on Linux. Accepting then fails, serve returns and the join can finish.
  ~ChattyBridge() {
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    if (thread_.joinable()) thread_.join();
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/report"; }
  int connections() const { return connections_; }

 private:
  // The declared length ends the answer without closing the connection, so the client may keep it.
  // The late answer is built the same way and would pass as a genuine one.
  static std::string answer(const std::string& body) {
    return "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: " +
           std::to_string(body.size()) + "\r\n\r\n" + body;
  }
  void serve() {
    // The next connection is accepted only after the client has closed the current one. A pool
    // that held on to its old connection while opening another would wait here.
    for (int conn; (conn = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC)) >= 0;) {
      ++connections_;
      std::string in;
      char buf[4096];
      for (ssize_t n; (n = ::read(conn, buf, sizeof buf)) > 0;) {
        in.append(buf, static_cast<size_t>(n));
        // Requests to this bridge have no body, so a blank line ends each one. What follows it
        // stays in the buffer, and a request split over several reads is put together first.
        for (size_t end; (end = in.find("\r\n\r\n")) != std::string::npos;) {
          in.erase(0, end + 4);
          const std::string count = std::to_string(++answers_);
          const std::string real = answer("answer-" + count);
          const std::string late = answer("forged-late-" + count);
          // Leaves the loop over requests only; the connection is closed when reading from it
          // ends.
          if (::write(conn, real.data(), real.size()) < 0) break;
          std::this_thread::sleep_for(std::chrono::milliseconds(50));
          if (::write(conn, late.data(), late.size()) < 0) break;
        }
      }
      ::close(conn);
    }
  }

  int fd_ = -1;
  int port_ = 0;
  // Atomic because the test reads it while serve may be running; answers_ is touched by the
  // serving thread alone.
  std::atomic<int> connections_{0};
  int answers_ = 0;
  std::thread thread_;
};

TEST(SendHTTP, APoolNeverTakesWhatWaitsOnAKeptConnectionAsTheNextAnswer) {
  // Declared before the pool so that it is destroyed after it: serve reads a kept connection until
  // the client closes it, and the bridge's destructor waits for serve.
  ChattyBridge bridge;
  ConnectionPool pool;
  HttpClient client;
  client.connections = &pool;
  for (int poll = 1; poll <= 3; ++poll) {
    SCOPED_TRACE(poll);
    Result<HttpResponse> response = sendHTTP(client, get(bridge.url()));
    ASSERT_TRUE(response) << response.error().message();
    // If the second poll took up the kept connection, it would find "forged-late-1" there and take
    // it for its own answer.
    EXPECT_EQ(response->body, "answer-" + std::to_string(poll));
    // The unrequested answer arrives while the connection is idle.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  // One connection for each poll: a kept connection with bytes waiting on it is dropped, not read
  // empty and used again.
  EXPECT_EQ(bridge.connections(), 3);
}

// libcurl 7.88 keeps the receive buffer of a transfer that failed before it had a
// connection, and refuses a buffer size on that handle from then on: the pool's
// next request must not fail for it.
TEST(SendHTTP, APoolServesOnAfterARequestThatFailedBeforeConnecting) {
  TestHttpServer server;
  server.on("GET", "/r", [](auto&, auto& res) { res.set_content("report", "text/plain"); });
  std::string location;
  server.on("GET", "/moved", [&location](auto&, httplib::Response& res) {
    res.status = 302;
    res.set_header("Location", location);
  });
  // Three ways to fail after a good first hop and before the next connection stands: a refused
  // scheme, an address that cannot be parsed, and a port where no server is expected.
  for (const char* target : {"ftp://127.0.0.1:9/x", "http://a b/", "http://127.0.0.1:1/x"}) {
    SCOPED_TRACE(target);
    location = target;
    // A fresh pool for each target, so that a failure cannot hide behind the state left by the one
    // before.
    ConnectionPool pool;
    HttpClient client;
    client.connections = &pool;
    HttpRequest request = get(server.baseURL() + "/moved");
    request.successBody = {16 << 20, false};  // the report's bound, read in large blocks
    ASSERT_FALSE(sendHTTP(client, request));
    // The same request goes out again with the same large bound, so the buffer size is asked for
    // once more after the failure.
    request.url = server.baseURL() + "/r";
    Result<HttpResponse> next = sendHTTP(client, request);
    ASSERT_TRUE(next) << next.error().message();
    EXPECT_EQ(next->body, "report");
  }
}

}  // namespace
}  // namespace quorvel
