#include "service/http_redirect.hpp"

#include <utility>

#include "common/text.hpp"
#include "service/curl_easy.hpp"

namespace quorvel {
namespace {

bool isCurlSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// libcurl's default rules for the method after a redirect: 301 and 302 turn a POST
// into a GET without body, 303 turns every method but GET and HEAD into one; all
// other redirects keep the method and the body.
bool turnsIntoGET(long status, std::string_view method) {
  if (method == "GET" || method == "HEAD") return false;
  return status == 303 || ((status == 301 || status == 302) && method == "POST");
}

// `location` resolved against `from` as libcurl names the target of a redirect
// that it does not follow itself (CURLINFO_REDIRECT_URL), `location` when it cannot.
std::string resolve(const std::string& from, const std::string& location) {
  CurlURL u(curl_url());
  if (u == nullptr ||
      curl_url_set(u.get(), CURLUPART_URL, from.c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK ||
      curl_url_set(u.get(), CURLUPART_URL, location.c_str(), CURLU_NON_SUPPORT_SCHEME) !=
          CURLUE_OK) {
    return location;
  }
  char* target = nullptr;
  if (curl_url_get(u.get(), CURLUPART_URL, &target, 0) != CURLUE_OK || target == nullptr) {
    return location;
  }
  std::string resolved(target);
  curl_free(target);
  return resolved;
}

}  // namespace

std::string locationValue(std::string_view headerLine) {
  constexpr std::string_view kName = "location:";
  if (headerLine.size() < kName.size() ||
      toLowerASCII(headerLine.substr(0, kName.size())) != kName) {
    return "";
  }
  std::string_view value = headerLine.substr(kName.size());
  while (!value.empty() && isCurlSpace(value.front())) value.remove_prefix(1);
  value = value.substr(0, value.find_first_of("\r\n"));
  while (!value.empty() && isCurlSpace(value.back())) value.remove_suffix(1);
  return std::string(value);
}

RedirectFollower::RedirectFollower(const HttpClient& client, const HttpRequest& request)
    : client_(client), hop_{request.url, request.method, true} {}

std::optional<std::string> RedirectFollower::targetOf(long status,
                                                      const std::string& location) const {
  if (client_.maxRedirects <= 0 || status < 300 || status >= 400 || location.empty()) {
    return std::nullopt;
  }
  return resolve(hop_.url, location);
}

Status RedirectFollower::follow(long status, std::string target) {
  if (followed_ == client_.maxRedirects) {
    const std::string detail =
        "Maximum (" + std::to_string(client_.maxRedirects) + ") redirects followed";
    return fail(curlError(CURLE_TOO_MANY_REDIRECTS, detail.c_str()));
  }
  if (client_.checkRedirect) {
    if (Status allowed = client_.checkRedirect(target); !allowed) return allowed;
  }
  if (followed_++ == 0) {
    // Worked out at the first redirect only: most exchanges have none.
    if (Result<UrlOrigin> home = urlOrigin(hop_.url)) home_ = std::move(*home);
  }
  if (turnsIntoGET(status, hop_.method)) hop_.method = "GET";
  // As curl keeps credentials from other hosts: only the request's own origin hears
  // what the caller chose to send. A target that does not parse has no origin.
  const Result<UrlOrigin> there = urlOrigin(target);
  hop_.callersParts = home_ && there && sameOrigin(*there, *home_);
  hop_.url = std::move(target);
  return {};
}

}  // namespace quorvel
