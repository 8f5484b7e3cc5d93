// Checks the integer rounding oracle itself against the hardware's binary32 division.
#include <gtest/gtest.h>

#include <bit>
#include <cstdint>
#include <random>

#include "exact_rounding_oracle.hpp"
#include "failure_limit.hpp"
#include "key_decoding.hpp"

namespace collision_test {
namespace {

// IEEE division is correctly rounded and every integer up to 2^24 is exact in binary32, so the
// bit pattern of (float)i / (float)j is the one-rounding binary32 key of i/j.
testing::AssertionResult oracle_matches_hardware(std::uint32_t i, std::uint32_t j) {
  const float quotient = static_cast<float>(i) / static_cast<float>(j);
  const std::uint32_t hardware = std::bit_cast<std::uint32_t>(quotient);
  const std::uint32_t oracle = oracle_key(i, j, oracle_binary32);
  if (oracle == hardware) return testing::AssertionSuccess();
  return testing::AssertionFailure()
         << i << "/" << j << ": hardware " << hex_text(hardware) << " ("
         << hexfloat_text(quotient) << "), oracle " << hex_text(oracle) << " ("
         << hexfloat_text(decoded_value(oracle, oracle_binary32)) << ")";
}

TEST(OracleMatchesHardwareBinary32, AllPairsUpToBound1500) {
  failure_limit failures;
  for (std::uint32_t i = 1; i <= 1500 && failures.more(); ++i) {
    for (std::uint32_t j = 1; j <= 1500 && failures.more(); ++j) {
      failures.expect(oracle_matches_hardware(i, j));
    }
  }
}

TEST(OracleMatchesHardwareBinary32, RandomPairsUpToMaxBound) {
  std::mt19937_64 generator(20240611);
  std::uniform_int_distribution<std::uint32_t> operand(1, 16777216);
  failure_limit failures;
  for (int n = 0; n < 2000000 && failures.more(); ++n) {
    const std::uint32_t i = operand(generator);
    failures.expect(oracle_matches_hardware(i, operand(generator)));
  }
}

// Near 1 and at the ends of the range the quotient's remainder comes closest to a half, and the
// binade search meets its extremes.
TEST(OracleMatchesHardwareBinary32, EdgesOfTheRange) {
  for (std::uint32_t a = 16777216 - 300; a <= 16777216; ++a) {
    for (std::uint32_t b = 16777216 - 300; b <= 16777216; ++b) {
      EXPECT_TRUE(oracle_matches_hardware(a, b));
    }
    for (std::uint32_t small = 1; small <= 300; ++small) {
      EXPECT_TRUE(oracle_matches_hardware(a, small));
      EXPECT_TRUE(oracle_matches_hardware(small, a));
    }
  }
}

}  // namespace
}  // namespace collision_test
