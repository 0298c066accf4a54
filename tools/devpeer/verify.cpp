/*
 * Unpacks gzip bodies in memory under an output cap and checks HMAC signatures on webhooks. The
 * two halves share no state, and checkSignature works on the body bytes exactly as given, so pass
 * it the body before gunzip. Within it, cheap header checks come first, then the MAC, then the
 * clock. Failures come back as a Result or an enum value.
 */
#include "verify.hpp"

#include <zlib.h>

#include <cstdlib>
#include <limits>

#include "common/crypto.hpp"
#include "common/text.hpp"

namespace quorvel::devpeer {
namespace {

// Shared by gunzip, which starts its limit error with it, and isInflateLimitError, which looks for
// it at position 0.
constexpr std::string_view kLimitPrefix = "body inflates beyond ";

}  // namespace

Result<std::string> gunzip(std::string_view body, size_t maxBytes) {
  if (body.size() > std::numeric_limits<uInt>::max()) return fail("gzip body too large");
  z_stream zs{};
  // 15 is the largest window (32 KiB); adding 16 makes zlib accept only the gzip wrapper.
  if (inflateInit2(&zs, 16 + 15) != Z_OK) return fail("inflateInit2 failed");
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(body.data()));
  zs.avail_in = static_cast<uInt>(body.size());
  std::string out;
  char chunk[16384];
  int rc = Z_OK;
  while (rc != Z_STREAM_END) {
    zs.next_out = reinterpret_cast<Bytef*>(chunk);
    zs.avail_out = sizeof chunk;
    rc = inflate(&zs, Z_NO_FLUSH);
    if (rc != Z_OK && rc != Z_STREAM_END) {
      std::string why = zs.msg != nullptr ? zs.msg : "truncated or broken stream";
      // With output space free in each round, Z_BUF_ERROR means the input ran out before the end;
      // an empty body lands here too.
      if (rc == Z_BUF_ERROR) why = "truncated gzip stream";
      inflateEnd(&zs);
      return fail("gunzip: " + why);
    }
    size_t got = sizeof chunk - zs.avail_out;
    // Tested before appending, so out never grows past maxBytes; exactly maxBytes still passes.
    if (out.size() + got > maxBytes) {
      inflateEnd(&zs);
      return fail(std::string(kLimitPrefix) + std::to_string(maxBytes) + " bytes");
    }
    out.append(chunk, got);
  }
  size_t trailing = zs.avail_in;
  inflateEnd(&zs);
  if (trailing != 0) {
    return fail("gunzip: " + std::to_string(trailing) + " bytes after the gzip member");
  }
  return out;
}

bool isInflateLimitError(const Error& e) {
  return e.message().rfind(kLimitPrefix, 0) == 0;
}

std::string expectedSignature(std::string_view secret, std::string_view timestamp,
                              std::string_view body) {
  Result<Digest> mac = hmacSHA256(secret, {timestamp, ".", body});
  if (!mac) return {};  // matches no signature: the request is refused
  return "sha256=" + hexLower(*mac);
}

bool constantTimeEquals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  volatile unsigned char diff = 0;
  for (size_t i = 0; i < a.size(); ++i) {
    // Differing bits stay set: 'a' ^ 'b' is 3, and later equal bytes cannot clear it.
    diff = static_cast<unsigned char>(
        diff | (static_cast<unsigned char>(a[i]) ^ static_cast<unsigned char>(b[i])));
  }
  return diff == 0;
}

SignatureCheck checkSignature(std::string_view secret, std::string_view timestamp,
                              std::string_view signature, std::string_view body, int64_t nowUnix,
                              int64_t maxSkewSeconds) {
  if (timestamp.empty() || signature.empty()) return SignatureCheck::MissingHeaders;
  // Whole seconds in decimal: no sign, no leading zero, at most 18 digits.
  if (timestamp.size() > 18 || (timestamp.size() > 1 && timestamp[0] == '0')) {
    return SignatureCheck::BadTimestamp;
  }
  // 18 digits stay below 10^18, so ts cannot overflow int64_t.
  int64_t ts = 0;
  for (char c : timestamp) {
    if (c < '0' || c > '9') return SignatureCheck::BadTimestamp;
    ts = ts * 10 + (c - '0');
  }
  // Checked before the skew, so StaleTimestamp is reported only for a correctly signed request.
  if (!constantTimeEquals(expectedSignature(secret, timestamp, body), signature)) {
    return SignatureCheck::Mismatch;
  }
  // Works both ways: 1000 against 1300 gives 300, which passes when maxSkewSeconds is 300.
  int64_t skew = ts > nowUnix ? ts - nowUnix : nowUnix - ts;
  if (skew > maxSkewSeconds) return SignatureCheck::StaleTimestamp;
  return SignatureCheck::Ok;
}

const char* describe(SignatureCheck check) {
  switch (check) {
    case SignatureCheck::Ok:
      return "signature ok";
    case SignatureCheck::MissingHeaders:
      return "signature or time stamp header missing";
    case SignatureCheck::BadTimestamp:
      return "time stamp is not whole seconds in decimal";
    case SignatureCheck::StaleTimestamp:
      return "time stamp outside the allowed skew";
    case SignatureCheck::Mismatch:
      return "signature mismatch";
  }
  return "unknown";
}

}  // namespace quorvel::devpeer
