// What every libcurl exchange of the HTTP layer shares (http.cpp, http_redirect.cpp,
// connection_probe.cpp): a fresh easy handle, options that fail the request when
// libcurl refuses them, curl's words as errors, the overall time limit, the TLS
// trust, and what changes from one hop to the next. The process-wide seams that
// http.hpp declares are read here and nowhere else.
#pragma once

#include <curl/curl.h>

#include <chrono>
#include <memory>
#include <string>
#include <string_view>

#include "common/error.hpp"
#include "service/http.hpp"
#include "service/name_lookups.hpp"

namespace quorvel {

struct CurlDeleter {
  void operator()(CURL* h) const { curl_easy_cleanup(h); }
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
  void operator()(CURLU* u) const { curl_url_cleanup(u); }
};
using CurlHandle = std::unique_ptr<CURL, CurlDeleter>;
using CurlList = std::unique_ptr<curl_slist, CurlDeleter>;
using CurlURL = std::unique_ptr<CURLU, CurlDeleter>;

// A fresh handle, libcurl's global set-up done first; null when either fails.
CurlHandle newCurlHandle();

// A libcurl message as part of an error: "Couldn't connect." -> "couldn't connect",
// but "SSL certificate" stays.
std::string curlWords(std::string_view text);

// curl's summary of `code`, followed by the detail of `detailBuffer` when that says
// more: "couldn't connect to server: failed to connect to 127.0.0.1 port 9 ...".
Error curlError(CURLcode code, const char* detailBuffer);

// Whether the option refusal seam refuses the option called `name`.
bool isOptionRefused(std::string_view name);

// Sets one libcurl option. A refusal (a libcurl built without the option or its
// feature, or out of memory) fails the request, naming the option, instead of
// sending it without what the option guards.
template <typename T>
Status setOption(CURL* h, CURLoption option, T value, std::string_view name) {
  const CURLcode rc =
      isOptionRefused(name) ? CURLE_UNKNOWN_OPTION : curl_easy_setopt(h, option, value);
  if (rc == CURLE_OK) return {};
  return fail("cannot set " + std::string(name) + ": " + curlWords(curl_easy_strerror(rc)));
}

// What every exchange sets: http and https only, no signals, curl's words in
// `errorBuffer` (CURL_ERROR_SIZE bytes), no wait at the end of a transfer for a name
// lookup still running (name_lookups.hpp), and unless `keepConnection`, a connection
// of its own that is closed when the transfer ends.
Status setBaseOptions(CURL* h, char* errorBuffer, bool keepConnection = false);

// The client's TLS rules: no verification at all, or full verification against
// its trust anchors (the system roots when it names none); curl reads no CA bundle.
Status setTLS(CURL* h, const HttpClient& client);

// Calls the transfer progress hook, when one is set, while the transfer runs.
Status setProgressHook(CURL* h);

using Deadline = std::chrono::steady_clock::time_point;

// Now plus the client's overall time limit, or the time limit seam's.
Deadline deadlineOf(const HttpClient& client);

// The host redirect seam's CURLOPT_CONNECT_TO entry, or null when it is not in use.
CurlList hostRedirectEntry();

// What changes from one hop of the exchange to the next: the URL, its proxy, and
// the part of the time limit that is left. `connectTo` (hostRedirectEntry(), or
// null) applies to direct connections only: through a proxy curl would tunnel.
// `lookups` is told which host the hop's connection looks up.
Status setHop(CURL* h, const HttpClient& client, const std::string& url, Deadline deadline,
              curl_slist* connectTo, LookupWatch& lookups);

}  // namespace quorvel
