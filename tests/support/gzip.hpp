// Test-side gzip decoding, independent of the code under test.
#pragma once

#include <string>

namespace quorvel::testing {

// Inflates one gzip member. Fails the current test when the data is not a complete
// gzip member or when anything follows it.
std::string gunzip(const std::string& wire);

}  // namespace quorvel::testing
