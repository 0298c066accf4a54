#include "service/name_lookups.hpp"

#include <arpa/inet.h>
#include <dirent.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <mutex>
#include <optional>
#include <string_view>

#include "common/text.hpp"
#include "service/curl_easy.hpp"

namespace quorvel {
namespace {

std::mutex leftoverMu;
std::vector<pid_t> leftovers;  // thread ids of lookups left running, under leftoverMu

std::vector<pid_t> threadIDs() {
  std::vector<pid_t> ids;
  DIR* dir = ::opendir("/proc/self/task");
  if (dir == nullptr) return ids;
  while (const dirent* entry = ::readdir(dir)) {
    const std::string_view name = entry->d_name;
    pid_t id = 0;
    const auto [end, ec] = std::from_chars(name.data(), name.data() + name.size(), id);
    if (ec == std::errc() && end == name.data() + name.size()) ids.push_back(id);
  }
  ::closedir(dir);
  return ids;
}

bool threadRuns(pid_t id) {
  return ::access(("/proc/self/task/" + std::to_string(id)).c_str(), F_OK) == 0;
}

// Under leftoverMu: forgets the threads that have ended.
size_t liveLeftovers() {
  std::erase_if(leftovers, [](pid_t id) { return !threadRuns(id); });
  return leftovers.size();
}

// The host of `url` as libcurl reads it (IPv4 forms normalised, IPv6 in brackets).
std::optional<std::string> hostOf(const std::string& url) {
  CurlURL u(curl_url());
  if (u == nullptr || curl_url_set(u.get(), CURLUPART_URL, url.c_str(),
                                   CURLU_NON_SUPPORT_SCHEME | CURLU_GUESS_SCHEME) != CURLUE_OK) {
    return std::nullopt;
  }
  char* host = nullptr;
  if (curl_url_get(u.get(), CURLUPART_HOST, &host, 0) != CURLUE_OK || host == nullptr) {
    return std::nullopt;
  }
  std::string out(host);
  curl_free(host);
  return out;
}

// Whether libcurl looks `host` up on a thread: not for an IP literal, nor for
// "localhost" and the names under it, which it answers itself.
bool needsThread(std::string_view host) {
  if (host.starts_with('[')) return false;
  in_addr v4{};
  if (::inet_pton(AF_INET, std::string(host).c_str(), &v4) == 1) return false;
  std::string name = toLowerASCII(host);
  if (name.ends_with('.')) name.pop_back();
  return name != "localhost" && !name.ends_with(".localhost");
}

// The host of `url` when it is plainly written (no user information), without
// brackets' contents checked: a quick look that spares the requests to an address
// a parse of their URL. nullopt where only libcurl's parser can tell.
std::optional<std::string_view> plainHost(std::string_view url) {
  const size_t scheme = url.find("://");
  if (scheme == std::string_view::npos) return std::nullopt;
  std::string_view authority = url.substr(scheme + 3);
  authority = authority.substr(0, authority.find_first_of("/?#"));
  if (authority.find('@') != std::string_view::npos) return std::nullopt;
  if (authority.starts_with('[')) return authority.substr(0, authority.find(']') + 1);
  return authority.substr(0, authority.find(':'));
}

// The host that a connect-to entry "HOST::ADDRESS:" sends `host` to, or `host`.
std::string connectedHost(const std::string& host, const curl_slist* connectTo) {
  for (; connectTo != nullptr; connectTo = connectTo->next) {
    const std::string_view entry = connectTo->data;
    const size_t split = entry.find("::");
    if (split == std::string_view::npos ||
        toLowerASCII(entry.substr(0, split)) != toLowerASCII(host)) {
      continue;
    }
    std::string_view address = entry.substr(split + 2);
    if (const size_t colon = address.rfind(':'); colon != std::string_view::npos) {
      address = address.substr(0, colon);
    }
    return std::string(address);
  }
  return host;
}

int onResolverStart(void*, void*, void* watch) {
  return static_cast<LookupWatch*>(watch)->onLookupStart() ? 0 : 1;
}

}  // namespace

Status LookupWatch::arm(CURL* h) {
  Status set = setOption(h, CURLOPT_RESOLVER_START_FUNCTION, onResolverStart,
                         "CURLOPT_RESOLVER_START_FUNCTION");
  if (set) set = setOption(h, CURLOPT_RESOLVER_START_DATA, this, "CURLOPT_RESOLVER_START_DATA");
  return set;
}

void LookupWatch::startHop(const std::string& url, std::string_view proxy,
                           const curl_slist* connectTo) {
  url_ = &url;
  proxy_.assign(proxy);
  connectTo_ = connectTo;
}

bool LookupWatch::onLookupStart() {
  const std::string* lookedUp = !proxy_.empty() ? &proxy_ : url_;
  if (lookedUp == nullptr) return true;
  if (const std::optional<std::string_view> host = plainHost(*lookedUp);
      host && connectTo_ == nullptr && !needsThread(*host)) {
    return true;
  }
  const std::optional<std::string> parsed = hostOf(*lookedUp);
  const std::string host = parsed ? connectedHost(*parsed, connectTo_) : std::string();
  // A URL that does not parse is not known to need none.
  if (parsed && !needsThread(host)) return true;
  std::lock_guard lock(leftoverMu);
  if (liveLeftovers() >= kMaxLeftoverLookups) {
    refusal_ = Error("couldn't resolve host name: lookup of " + clipped(host) + " not started: " +
                     std::to_string(kMaxLeftoverLookups) + " earlier lookups have not ended");
    return false;
  }
  before_ = threadIDs();
  watching_ = true;
  return true;
}

void LookupWatch::endHop() {
  if (!watching_) return;
  watching_ = false;
  // A lookup that ended was joined before the transfer returned: a thread that
  // appeared since it started is one left running.
  const std::vector<pid_t> after = threadIDs();
  std::lock_guard lock(leftoverMu);
  for (pid_t id : after) {
    if (std::find(before_.begin(), before_.end(), id) == before_.end()) leftovers.push_back(id);
  }
}

}  // namespace quorvel
