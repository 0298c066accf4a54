/*
 * Checks hmacSHA256 against published answers, and that a forced failure comes back as an error.
 */
#include "common/crypto.hpp"

#include <gtest/gtest.h>

#include "common/text.hpp"

namespace quorvel {
namespace {

TEST(HmacSHA256, KnownAnswersOverTheConcatenatedParts) {
  // Test cases 1 and 2 of RFC 4231.
  Result<Digest> one = hmacSHA256(std::string(20, '\x0b'), {"Hi ", "There"});
  ASSERT_TRUE(one) << one.error().message();
  EXPECT_EQ(hexLower(*one), "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7");
  // The empty part in the middle must not change the result.
  Result<Digest> two = hmacSHA256("Jefe", {"what do ya", "", " want for nothing?"});
  ASSERT_TRUE(two) << two.error().message();
  EXPECT_EQ(hexLower(*two), "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843");
}

TEST(HmacSHA256, AFailureIsAnErrorNotAMac) {
  {
    // hmacSHA256 fails while this object lives; the inner braces end that, so the same call
    // succeeds after them.
    ScopedHmacFailure failing;
    Result<Digest> mac = hmacSHA256("key", {"data"});
    ASSERT_FALSE(mac);
    EXPECT_EQ(mac.error().message(), "hmac-sha256 failed");
  }
  EXPECT_TRUE(hmacSHA256("key", {"data"}));  // the seam is gone with its scope
}

}  // namespace
}  // namespace quorvel
