/*
 * Checks webhook posts from payload to wire and back: the JSON text is gzipped, signed together
 * with a timestamp or sent with an enrollment token, posted to the path of its kind, and the
 * answer's status turned into success or an error text. Tests of exact headers and bytes read them
 * back from a capturing server, while tests that need particular answers register handlers on an
 * HTTP server. Expected signatures are computed again from the received request, so they cover the
 * bytes that really arrived. The last test covers how a caller reads such an error text to decide
 * whether its approval is gone.
 */
#include "service/webhook.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <set>

#include "common/clock.hpp"
#include "common/crypto.hpp"
#include "common/version.hpp"
#include "support/gzip.hpp"
#include "support/http_server.hpp"
#include "support/signature.hpp"
#include "support/wire_capture_server.hpp"

namespace quorvel {
namespace {

using testing::expectedSignature;
using testing::gunzip;
using ::testing::HasSubstr;
using ::testing::MatchesRegex;
using testing::RecordedRequest;
using testing::TestHttpServer;
using testing::WireCaptureServer;

// Hands back the stored result, be it text or an error, so that a test can also make the
// serialising step fail.
class FixedPayload : public WebhookPayload {
 public:
  explicit FixedPayload(Result<std::string> json) : json_(std::move(json)) {}
  Result<std::string> toJSON() const override { return json_; }

 private:
  Result<std::string> json_;
};

// The text contains <, > and &, which some JSON writers escape; the tests compare the unzipped
// body with it byte for byte.
const FixedPayload kRows(std::string(R"({"rows":[{"line":"a <b> & c"}],"metadata":{}})"));
const FixedPayload kBroken(std::unexpected(Error("json: unsupported value")));

// The names of the request's headers; fails the test when one was sent twice.
std::set<std::string> uniqueHeaderNames(const RecordedRequest& request) {
  std::set<std::string> names;
  for (const auto& [name, value] : request.headers) {
    // The set folds repeated names into one, so a repeat has to be caught here, while the headers
    // are walked.
    EXPECT_EQ(request.headers.count(name), 1u) << "header sent twice: " << name;
    names.insert(name);
  }
  return names;
}

Config configFor(const TestHttpServer& server) {
  Config cfg;
  cfg.WebhookBaseURL = server.baseURL();
  return cfg;
}

TEST(GzipBody, OneBareMemberThatInflatesToTheInput) {
  std::string large;
  for (int i = 0; i < 20000; ++i) large += "line " + std::to_string(i) + "\n";
  for (const std::string& text : {std::string(), std::string("{}"), large}) {
    Result<std::string> wire = gzipBody(text);
    ASSERT_TRUE(wire) << wire.error().message();
    // A gzip member has a 10-byte header and an 8-byte trailer, so even the empty text takes more
    // than 18 bytes or exactly that at the least. The first eight header bytes are compared next:
    // two of magic, one each for method and flags, four of time.
    ASSERT_GE(wire->size(), 18u);
    // Magic, deflate, no flags (no name or comment), modification time zero.
    EXPECT_EQ(wire->substr(0, 8), std::string("\x1f\x8b\x08\x00\x00\x00\x00\x00", 8));
    EXPECT_EQ(gunzip(*wire), text);
  }
  EXPECT_LT(gzipBody(large)->size(), large.size() / 3);  // really compressed
}

TEST(GzipBody, WrittenInPiecesTheMemberIsTheSameBytes) {
  // The wire body, and so its signature, must not depend on how the text was cut.
  std::string text;
  for (int i = 0; i < 40000; ++i) text += R"({"raw":"line )" + std::to_string(i * 7919) + R"("},)";
  const Result<std::string> whole = gzipBody(text);
  ASSERT_TRUE(whole);
  // The text is 985964 bytes long. Pieces of 4093 make 241 writes, the last of 3644 bytes, as
  // substr stops at the end; 65536 makes 16 writes; 1 << 20 is more than the whole text and makes
  // a single one. One-byte pieces are the other extreme.
  for (size_t piece : {1u, 4093u, 65536u, 1u << 20}) {
    SCOPED_TRACE(piece);
    GzipWriter writer;
    for (size_t at = 0; at < text.size(); at += piece) {
      ASSERT_TRUE(writer.write(std::string_view(text).substr(at, piece)));
    }
    const Result<std::string> pieces = writer.finish();
    ASSERT_TRUE(pieces);
    EXPECT_TRUE(*pieces == *whole);  // EXPECT_EQ would print both members
  }
  // The thread's compressor starts afresh for the next member.
  EXPECT_EQ(gunzip(*gzipBody("{}")), "{}");
}

TEST(SignPayload, HMACOverTimestampDotBody) {
  // The length is given because the literal holds a NUL, at which the plain constructor would
  // stop: 2 bytes, 8 for " binary ", the NUL and 5 for " body" make 16.
  std::string body("\x1f\x8b binary \0 body", 16);
  Result<Signature> sig = signPayload("secret", body);
  ASSERT_TRUE(sig) << sig.error().message();
  EXPECT_THAT(sig->timestamp, MatchesRegex("[1-9][0-9]*"));
  EXPECT_EQ(sig->header, expectedSignature("secret", sig->timestamp, body));
  EXPECT_EQ(sig->header.size(), 71u);
}

// A failed signature must end the post before anything is sent, for both kinds, and its message is
// passed on unchanged. The server is ready to answer 202, so a request that slipped through would
// show up as a success and in the recorded list.
TEST(PostSignedWebhook, SendsNothingWhenTheBodyCannotBeSigned) {
  WireCaptureServer server;
  server.answer(202, "");
  Config cfg;
  cfg.WebhookBaseURL = server.baseURL();
  // HMAC fails from here to the end of the test, both for the direct call and within the posts.
  ScopedHmacFailure failing;
  Result<Signature> sig = signPayload("secret", "body");
  ASSERT_FALSE(sig);
  EXPECT_EQ(sig.error().message(), "sign webhook: hmac-sha256 failed");
  for (const char* kind : {"lastheard", "inventory"}) {
    Status sent = postSignedWebhook(cfg, "dev-1", "secret", kind, kRows);
    ASSERT_FALSE(sent) << kind;
    EXPECT_EQ(sent.error().message(), "sign webhook: hmac-sha256 failed");
  }
  EXPECT_TRUE(server.requests().empty());
}

TEST(PostSignedWebhook, PutsASignedGzipBodyOnTheWire) {
  WireCaptureServer server;
  server.answer(202, "");
  Config cfg;
  cfg.WebhookBaseURL = server.baseURL();
  // The device id is trimmed before it goes into its header, but the secret is not: its blanks are
  // part of the key. The second post uses the trimmed form of both, so the two requests carry the
  // same device and are signed with different keys.
  Status lastheard = postSignedWebhook(cfg, "  dev-1 ", " s3cret ", "lastheard", kRows);
  ASSERT_TRUE(lastheard) << lastheard.error().message();
  Status inventory = postSignedWebhook(cfg, "dev-1", "s3cret", "inventory", kRows);
  ASSERT_TRUE(inventory) << inventory.error().message();

  std::vector<RecordedRequest> got = server.requests();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].method, "POST");
  EXPECT_EQ(got[0].target, "/webhook/cbridge/lastheard/delta");
  EXPECT_EQ(got[1].method, "POST");
  EXPECT_EQ(got[1].target, "/webhook/cbridge/inventory");
  const std::string secrets[] = {" s3cret ", "s3cret"};  // the key is used as passed
  for (size_t i = 0; i < got.size(); ++i) {
    const RecordedRequest& r = got[i];
    // Compares the whole set, so a header that the HTTP library adds by itself fails the test just
    // as a missing one does.
    EXPECT_EQ(uniqueHeaderNames(r),
              (std::set<std::string>{"host", "content-length", "content-type", "content-encoding",
                                     "x-quorvel-device", "x-quorvel-timestamp",
                                     "x-quorvel-signature", "user-agent"}));
    EXPECT_EQ(r.header("content-type"), "application/json");
    EXPECT_EQ(r.header("content-encoding"), "gzip");
    EXPECT_EQ(r.header("x-quorvel-device"), "dev-1");
    EXPECT_EQ(r.header("user-agent"), userAgent);
    // Computed over the compressed body as received, not over the JSON text, so a receiver has to
    // check the signature before it unzips.
    EXPECT_EQ(r.header("x-quorvel-signature"), expectedSignature(secrets[i], r));
    EXPECT_EQ(gunzip(r.body), *kRows.toJSON());
  }
}

TEST(PostSignedWebhook, AnotherSecondSignsTheSameBodyDifferently) {
  WireCaptureServer server;
  server.answer(202, "");
  Config cfg;
  cfg.WebhookBaseURL = server.baseURL();
  // The clock is fixed because two quick posts would often fall within the same second and then
  // carry equal signatures.
  FixedUnixClock clock(1774958400);
  ASSERT_TRUE(postSignedWebhook(cfg, "dev-1", "s3cret", "lastheard", kRows));
  clock.set(1774958401);
  ASSERT_TRUE(postSignedWebhook(cfg, "dev-1", "s3cret", "lastheard", kRows));

  std::vector<RecordedRequest> got = server.requests();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].body, got[1].body);  // the gzip body carries no time of its own
  EXPECT_EQ(got[0].header("x-quorvel-timestamp"), "1774958400");
  EXPECT_EQ(got[1].header("x-quorvel-timestamp"), "1774958401");
  // The bodies and the key are equal, so only the timestamp, which is part of the signed text, can
  // make the signatures differ.
  EXPECT_NE(got[0].header("x-quorvel-signature"), got[1].header("x-quorvel-signature"));
  for (const RecordedRequest& r : got) {
    EXPECT_EQ(r.header("x-quorvel-signature"), expectedSignature("s3cret", r));
  }
}

TEST(PostPendingInventoryWebhook, CarriesTheTokenInsteadOfASignature) {
  WireCaptureServer server;
  server.answer(202, "");
  Config cfg;
  cfg.WebhookBaseURL = server.baseURL();
  // Here both values are trimmed, the token too, unlike the secret of a signed post.
  Status result = postPendingInventoryWebhook(cfg, " dev-1 ", "\ttok-9 ", kRows);
  ASSERT_TRUE(result) << result.error().message();
  ASSERT_EQ(server.requests().size(), 1u);
  RecordedRequest r = server.requests()[0];
  EXPECT_EQ(r.method, "POST");
  EXPECT_EQ(r.target, "/webhook/cbridge/inventory");
  // Neither a timestamp nor a signature is sent: the token header takes the place of both.
  EXPECT_EQ(
      uniqueHeaderNames(r),
      (std::set<std::string>{"host", "content-length", "content-type", "content-encoding",
                             "x-quorvel-device", "x-quorvel-enrollment-token", "user-agent"}));
  EXPECT_EQ(r.header("content-type"), "application/json");
  EXPECT_EQ(r.header("content-encoding"), "gzip");
  EXPECT_EQ(r.header("x-quorvel-device"), "dev-1");
  EXPECT_EQ(r.header("x-quorvel-enrollment-token"), "tok-9");
  EXPECT_EQ(r.header("user-agent"), userAgent);
  EXPECT_EQ(gunzip(r.body), *kRows.toJSON());
}

// Several cases are wrong in two ways at once, and the expected message shows which check comes
// first. An empty device with a blank secret reports the secret; a broken payload with an unknown
// kind reports the payload, so the JSON is made before the kind is looked at. Changing the order
// of the checks changes these messages.
TEST(Webhooks, RefuseBeforeSendingInTheOrderOfTheirChecks) {
  TestHttpServer server;
  Config cfg = configFor(server);
  // The posts run while the array is being filled, in the order written; the loop below only
  // compares their stored results.
  struct Case {
    std::string name;
    Status result;
    std::string want;
  } cases[] = {
      {"blank secret wins over empty device", postSignedWebhook(cfg, "", "  ", "lastheard", kRows),
       "shared secret is required for signed webhook"},
      {"blank device", postSignedWebhook(cfg, " \t", "s", "lastheard", kRows),
       "device id is required for signed webhook"},
      {"broken payload before kind", postSignedWebhook(cfg, "d", "s", "bogus", kBroken),
       "json: unsupported value"},
      {"kind compared exactly", postSignedWebhook(cfg, "d", "s", "INVENTORY", kRows),
       "unsupported webhook kind"},
      {"kind not trimmed", postSignedWebhook(cfg, "d", "s", " lastheard", kRows),
       "unsupported webhook kind"},
      {"device with a line break",
       postSignedWebhook(cfg, "d\r\nX-Evil: 1", "s", "lastheard", kRows),
       "invalid header value for X-Quorvel-Device"},
      {"pending blank device wins", postPendingInventoryWebhook(cfg, " ", "", kRows),
       "device id is required for pending inventory webhook"},
      {"pending blank token", postPendingInventoryWebhook(cfg, "d", " \n", kRows),
       "enrollment token is required for pending inventory webhook"},
      {"pending broken payload", postPendingInventoryWebhook(cfg, "d", "t", kBroken),
       "json: unsupported value"},
      {"token with a NUL", postPendingInventoryWebhook(cfg, "d", std::string("t\0u", 3), kRows),
       "invalid header value for X-Quorvel-Enrollment-Token"},
  };
  for (const Case& c : cases) {
    ASSERT_FALSE(c.result) << c.name;
    EXPECT_EQ(c.result.error().message(), c.want) << c.name;
  }
  // Holds for all the cases together, since every post was made against this one server.
  EXPECT_EQ(server.requestCount(), 0u);
}

TEST(Webhooks, StatusBelow300IsSuccessAndTheRestQuotesTheAnswer) {
  TestHttpServer server;
  int status = 0;
  std::string body;
  // Reads status and body by reference when a request arrives, so they have to be set before the
  // posts and left alone until both have returned.
  auto answer = [&](const httplib::Request&, httplib::Response& res) {
    res.status = status;
    // Gives a client that follows redirects somewhere to go, so that the request count below would
    // expose it.
    if (status >= 300 && status < 400) res.set_header("Location", "/elsewhere");
    res.set_content(body, "text/plain");
  };
  server.on("POST", "/webhook/cbridge/lastheard/delta", answer);
  server.on("POST", "/webhook/cbridge/inventory", answer);
  Config cfg = configFor(server);
  // The answer is trimmed in the error text, and an empty one leaves the blank after the colon. A
  // long one is cut before it is trimmed: of the blank and 10000 x, the first 4096 bytes are kept,
  // and losing the blank leaves the 4095 x expected here.
  struct Case {
    int status;
    std::string body;
    std::string signedError, pendingError;  // empty: success
  } cases[] = {
      {200, "ok", "", ""},
      {299, "", "", ""},
      {300, "  multiple\n", "webhook lastheard returned 300: multiple",
       "pending inventory webhook returned 300: multiple"},
      {302, "moved", "webhook lastheard returned 302: moved",
       "pending inventory webhook returned 302: moved"},
      {401, "Bridge is NOT approved", "webhook lastheard returned 401: Bridge is NOT approved",
       "pending inventory webhook returned 401: Bridge is NOT approved"},
      {500, "", "webhook lastheard returned 500: ", "pending inventory webhook returned 500: "},
      {503, " " + std::string(10000, 'x'),
       "webhook lastheard returned 503: " + std::string(4095, 'x') + "... [the rest cut]",
       "pending inventory webhook returned 503: " + std::string(4095, 'x') + "... [the rest cut]"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.status);
    status = c.status;
    body = c.body;
    // Starts the count afresh, so that each case expects exactly its own two requests.
    server.clearRequests();
    Status signedResult = postSignedWebhook(cfg, "d", "s", "lastheard", kRows);
    Status pendingResult = postPendingInventoryWebhook(cfg, "d", "t", kRows);
    EXPECT_EQ(signedResult ? "" : signedResult.error().message(), c.signedError);
    EXPECT_EQ(pendingResult ? "" : pendingResult.error().message(), c.pendingError);
    EXPECT_EQ(server.requestCount(), 2u);  // redirects are not followed
  }
}

TEST(Webhooks, TransportFailureIsPassedOn) {
  int port;
  {
    // The server lives only for this block. Its port was free to bind a moment ago and nobody
    // listens on it afterwards, so the connection is refused.
    TestHttpServer gone;
    port = gone.port();
  }
  Config cfg;
  cfg.WebhookBaseURL = "http://127.0.0.1:" + std::to_string(port);
  Status result = postSignedWebhook(cfg, "d", "s", "inventory", kRows);
  ASSERT_FALSE(result);
  EXPECT_THAT(result.error().message(), HasSubstr("connect"));
  // Failing to reach the service says nothing about the approval, so it must not be dropped.
  EXPECT_FALSE(shouldClearApproval(result.error()));
}

// The decision rests on the error's text alone: it needs both the 401 of a webhook answer and the
// refusal words, in any case. A 403 with the right words fails, as does a 401 with other words or
// the words alone. The posts produce this "returned 401: " wording, so changing it there would
// also change what is recognised here.
TEST(ShouldClearApproval, Needs401AndTheRefusalWords) {
  struct Case {
    std::string message;
    bool want;
  } cases[] = {
      {"webhook lastheard returned 401: {\"error\":\"Bridge Is Not APPROVED\"}", true},
      {"  WEBHOOK INVENTORY RETURNED 401: bridge is not approved  ", true},
      {"webhook lastheard returned 403: bridge is not approved", false},
      {"webhook lastheard returned 401: invalid signature", false},
      {"bridge is not approved", false},
  };
  for (const Case& c : cases) {
    Error error(c.message);
    EXPECT_EQ(shouldClearApproval(error), c.want) << c.message;
  }
}

}  // namespace
}  // namespace quorvel
