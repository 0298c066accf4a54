// Redirect following for sendHTTP, one hop at a time, by curl's default rules with
// two differences: an answer that is followed is known as one once its headers are
// in and is read no further, and a hop away from the request's origin (scheme, host
// and port) carries none of the caller's headers and no body.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "common/error.hpp"
#include "service/curl_url.hpp"
#include "service/http.hpp"

namespace quorvel {

// The value of a "Location:" header line (the name in any ASCII case) as libcurl
// takes it: from the first character after the colon that is not white space to the
// first CR or LF, trailing white space trimmed. "" for any other line.
std::string locationValue(std::string_view headerLine);

// One hop of an exchange.
struct Hop {
  std::string url;
  std::string_view method;
  bool callersParts = true;  // the caller's headers and body go with it
};

class RedirectFollower {
 public:
  // Starts with the request's own hop. Both must outlive the follower.
  RedirectFollower(const HttpClient& client, const HttpRequest& request);

  const Hop& hop() const { return hop_; }

  // Where an answer of `status` to the current hop, with `location` (locationValue,
  // the first that is not empty), leads: the target when it is a redirect to follow
  // (any 3xx with a Location, while the client follows redirects), resolved against
  // the hop's URL as libcurl resolves it; a Location that libcurl cannot resolve is
  // the target as written, and the hop to it fails with curl's words. Nullopt when
  // the answer is the response.
  std::optional<std::string> targetOf(long status, const std::string& location) const;

  // Moves to the hop after a redirect answer of `status` to `target` (targetOf): the
  // method as curl's rules change it (301 and 302 turn a POST into a GET without
  // body, 303 every method but GET and HEAD), the caller's headers and body while the
  // target is on the request's origin. Errors end the exchange: more redirects than
  // the client allows ("number of redirects hit maximum amount: maximum (N)
  // redirects followed"), or the error of the client's checkRedirect.
  Status follow(long status, std::string target);

 private:
  const HttpClient& client_;
  std::optional<UrlOrigin> home_;  // the request's origin, from the first redirect on
  Hop hop_;
  long followed_ = 0;
};

}  // namespace quorvel
