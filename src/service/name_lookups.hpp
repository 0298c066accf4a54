// Name lookups that outlive their request. libcurl looks a host name up on a thread
// of its own. A request whose time limit runs out before the answer ends then and
// there and leaves that thread to finish by itself (CURLOPT_QUICK_EXIT): waiting for
// it would stretch the request, the daemon's watchdog pings and its stop by as long
// as the system's resolver takes. Such leftover threads are counted (by their ids in
// /proc/self/task), and while kMaxLeftoverLookups of them still run, a request that
// needs a lookup fails at once instead of starting another. IP literals and
// "localhost" need none.
#pragma once

#include <curl/curl.h>
#include <sys/types.h>

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.hpp"

namespace quorvel {

inline constexpr size_t kMaxLeftoverLookups = 4;

// The lookups of one exchange, hop by hop. One transfer at a time.
class LookupWatch {
 public:
  // Has libcurl tell the watch before each lookup on `h`
  // (CURLOPT_RESOLVER_START_FUNCTION).
  Status arm(CURL* h);

  // Before each transfer: the hop's URL, which must outlive the transfer; the proxy
  // it goes through ("" for none), whose host is then the one looked up; and the
  // connect-to entries ("HOST::ADDRESS:") that apply, or null. A proxy that libcurl
  // takes from the environment is not known here: the URL's host stands for it.
  void startHop(const std::string& url, std::string_view proxy, const curl_slist* connectTo);
  // After each transfer: counts the lookup thread it left running, if any, as every
  // thread that appeared since the lookup started (exact in a process of one thread
  // besides libcurl's lookups, as the daemon is).
  void endHop();

  // Set when a lookup was not started for the bound: "couldn't resolve host name:
  // lookup of HOST not started: 4 earlier lookups have not ended".
  const std::optional<Error>& refusal() const { return refusal_; }

  // Called by libcurl: false refuses the lookup.
  bool onLookupStart();

 private:
  const std::string* url_ = nullptr;
  std::string proxy_;
  const curl_slist* connectTo_ = nullptr;
  bool watching_ = false;
  std::vector<pid_t> before_;  // the process's threads when the lookup started
  std::optional<Error> refusal_;
};

}  // namespace quorvel
