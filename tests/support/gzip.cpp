/*
 * Inflates a gzip member with zlib in 16 KiB steps.
 */
#include "support/gzip.hpp"

#include <gtest/gtest.h>
#include <zlib.h>

namespace quorvel::testing {

std::string gunzip(const std::string& wire) {
  z_stream s{};
  // Adding 16 selects the gzip wrapper; 15 is the largest window.
  EXPECT_EQ(inflateInit2(&s, 16 + 15), Z_OK);
  s.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(wire.data()));
  s.avail_in = static_cast<uInt>(wire.size());
  std::string out;
  char buf[16384];
  int rc = Z_OK;
  // Truncated input ends the loop with Z_BUF_ERROR, which the check below reports.
  while (rc == Z_OK) {
    s.next_out = reinterpret_cast<Bytef*>(buf);
    s.avail_out = sizeof buf;
    rc = inflate(&s, Z_NO_FLUSH);
    out.append(buf, sizeof buf - s.avail_out);
  }
  EXPECT_EQ(rc, Z_STREAM_END);
  EXPECT_EQ(s.avail_in, 0u) << "bytes after the gzip member";
  inflateEnd(&s);
  return out;
}

}  // namespace quorvel::testing
