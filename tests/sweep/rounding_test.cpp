// Checks the library's rounding of i/j and its decoding of keys against the integer oracle.
#include <gtest/gtest.h>

#include <bit>
#include <cstdint>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "collision/number_format.hpp"
#include "exact_rounding_oracle.hpp"
#include "failure_limit.hpp"
#include "format_names.hpp"
#include "key_decoding.hpp"

namespace collision_test {
namespace {

using collision::number_format;

// Compares bit patterns, not values, so an error of one unit in the last place fails. The result
// carries the whole diagnosis, so callers can hand it to EXPECT_TRUE or to a failure_limit. The
// quotient in the message is a double and rounded itself, hence "about"; it takes no part in the
// comparison.
testing::AssertionResult library_matches_oracle(std::uint32_t i, std::uint32_t j,
                                                number_format format) {
  const oracle_format& shape = oracle_format_of(format);
  const std::uint32_t expected = oracle_key(i, j, shape);
  const std::uint32_t actual = collision::nearest_key(i, j, format);
  if (actual == expected) return testing::AssertionSuccess();
  return testing::AssertionFailure()
         << format_name(format) << " " << i << "/" << j << " (about "
         << hexfloat_text(static_cast<double>(i) / j) << "): expected " << hex_text(expected)
         << " (" << hexfloat_text(decoded_value(expected, shape)) << "), actual "
         << hex_text(actual) << " (" << hexfloat_text(decoded_value(actual, shape)) << ")";
}

// Small operands already reach ties in bfloat16, which keeps 8 significant bits: an odd i from 257
// to 399 over a power of two lies halfway between two keys. In binary16 a tie needs a numerator of
// at least 2049, so this range has none and the table of cases below covers them.
TEST(RoundingMatchesOracle, AllPairsUpToBound400) {
  for (const number_format format : all_formats) {
    // A new limit for each format, so that failures in one do not use up the reports of the next.
    // Both loop conditions ask it, because leaving the inner loop alone would go on with the next
    // i.
    failure_limit failures;
    for (std::uint32_t i = 1; i <= 400 && failures.more(); ++i) {
      for (std::uint32_t j = 1; j <= 400 && failures.more(); ++j) {
        failures.expect(library_matches_oracle(i, j, format));
      }
    }
  }
}

TEST(RoundingMatchesOracle, RandomPairsUpToMaxBound) {
  // The fixed seed makes a failure repeatable. One generator runs through the formats in turn, so
  // changing the number of draws for one format changes the pairs of those after it.
  std::mt19937_64 generator(7);
  for (const number_format format : all_formats) {
    // Both ends are included: the largest operand can be drawn, and zero, which would be an
    // invalid divisor, cannot.
    std::uniform_int_distribution<std::uint32_t> operand(1, max_bound(format));
    failure_limit failures;
    for (int n = 0; n < 300000 && failures.more(); ++n) {
      // Drawn in a statement of its own: the order in which function arguments are evaluated is
      // unspecified, so two draws inside one call could swap i and j between compilers.
      const std::uint32_t i = operand(generator);
      failures.expect(library_matches_oracle(i, operand(generator), format));
    }
  }
}

// The expected keys were worked out with exact rationals apart from the oracle, so that each row
// also checks the oracle where hardware division cannot (bfloat16 and binary16).
struct rounding_case {
  number_format format;
  std::uint32_t i;
  std::uint32_t j;
  // The format's bit pattern; the 16-bit formats use the low 16 bits.
  std::uint32_t key;
  const char* why;
};

// Worked example of a tie: bfloat16 steps by 2 from 256 to 512, so 257 is halfway between 256
// (0x4380) and 258 (0x4381), and the even key 0x4380 wins. 515/2 = 257.5 is past that tie and goes
// to 0x4381. For binary16 subnormals the step is 2^-24: 1/16385 is about 1023.94 steps, which
// rounds to 1024, key 0x0400, the smallest normal.
const std::vector<rounding_case> rounding_cases = {
    {number_format::binary32, 1, 1, 0x3f800000, "one"},
    {number_format::binary32, 1, 3, 0x3eaaaaab, "remainder above a half"},
    {number_format::binary32, 2, 3, 0x3f2aaaab, "remainder above a half"},
    {number_format::binary32, 1, 16777216, 0x33800000, "smallest quotient at the max bound"},
    {number_format::binary32, 16777216, 1, 0x4b800000, "largest quotient at the max bound"},
    {number_format::binary32, 16777215, 1, 0x4b7fffff, "largest odd integer"},
    {number_format::binary32, 16777216, 16777215, 0x3f800001, "just above the tie 1 + 2^-24"},
    {number_format::binary32, 16777215, 16777216, 0x3f7fffff, "just below one, exact"},
    {number_format::binary32, 15963661, 15952729, 0x3f801674, "remainder 2^-25 below a half"},
    {number_format::binary32, 15083816, 15266241, 0x3f7cf0e0, "remainder 2^-25 above a half"},

    {number_format::bfloat16, 257, 1, 0x4380, "tie, even is below"},
    {number_format::bfloat16, 259, 1, 0x4382, "tie, even is above"},
    {number_format::bfloat16, 511, 1, 0x4400, "tie, even is the next binade"},
    {number_format::bfloat16, 257, 256, 0x3f80, "tie above one, even is below"},
    {number_format::bfloat16, 259, 256, 0x3f82, "tie above one, even is above"},
    {number_format::bfloat16, 257, 512, 0x3f00, "tie below one, even is below"},
    {number_format::bfloat16, 515, 2, 0x4381, "above the tie 257: up, not to even"},
    {number_format::bfloat16, 517, 2, 0x4381, "below the tie 259: down, not to even"},
    {number_format::bfloat16, 8421377, 8388608, 0x3f81, "2^-23 above the tie 257/256"},
    {number_format::bfloat16, 8486911, 8388608, 0x3f81, "2^-23 below the tie 259/256"},
    {number_format::bfloat16, 11560146, 7530273, 0x3fc5, "via binary32: lands on a tie, goes down"},
    {number_format::bfloat16, 9244863, 8132938, 0x3f91, "via binary32: lands on a tie, goes up"},
    {number_format::bfloat16, 1, 16777216, 0x3380, "smallest quotient at the max bound"},
    {number_format::bfloat16, 16777216, 1, 0x4b80, "largest quotient at the max bound"},
    {number_format::bfloat16, 16777215, 1, 0x4b80, "rounds up into 2^24"},
    {number_format::bfloat16, 16777215, 16777216, 0x3f80, "rounds up into one"},
    {number_format::bfloat16, 16777216, 16777215, 0x3f80, "rounds down to one"},

    {number_format::binary16, 2049, 1, 0x6800, "tie, even is below"},
    {number_format::binary16, 2051, 1, 0x6802, "tie, even is above"},
    {number_format::binary16, 4095, 1, 0x6c00, "tie, even is the next binade"},
    {number_format::binary16, 2049, 2048, 0x3c00, "tie above one, even is below"},
    {number_format::binary16, 2051, 2048, 0x3c02, "tie above one, even is above"},
    {number_format::binary16, 4099, 2, 0x6801, "above the tie 2049: up, not to even"},
    {number_format::binary16, 4101, 2, 0x6801, "below the tie 2051: down, not to even"},
    {number_format::binary16, 1, 65504, 0x0100, "subnormal, smallest quotient at the max bound"},
    {number_format::binary16, 1, 20000, 0x0347, "subnormal"},
    {number_format::binary16, 3, 65504, 0x0300, "subnormal"},
    {number_format::binary16, 1, 16400, 0x03ff, "largest subnormal"},
    {number_format::binary16, 1, 16385, 0x0400, "subnormal rounding up into the normal range"},
    {number_format::binary16, 2, 32769, 0x0400, "subnormal rounding up into the normal range"},
    {number_format::binary16, 1, 16384, 0x0400, "smallest normal"},
    {number_format::binary16, 1, 18631, 0x0385, "subnormal; via binary32: lands on a tie"},
    {number_format::binary16, 1, 8283, 0x07e9, "via binary32: lands on a tie"},
    {number_format::binary16, 65504, 1, 0x7bff, "largest quotient, largest finite value"},
    {number_format::binary16, 65503, 1, 0x7bff, "rounds up to the largest finite value"},
    {number_format::binary16, 65504, 2, 0x77ff, "exact"},
    {number_format::binary16, 65504, 65503, 0x3c00, "rounds down to one"},
    {number_format::binary16, 65503, 65504, 0x3c00, "rounds up to one"},
};

TEST(RoundingMatchesOracle, CasesThatMatter) {
  for (const rounding_case& c : rounding_cases) {
    SCOPED_TRACE(format_name(c.format) + " " + std::to_string(c.i) + "/" + std::to_string(c.j) +
                 ": " + c.why);
    // The oracle is held to the table first, then the library to the oracle, so a failure here
    // points at the oracle or the row and a failure of the next line alone at the library.
    EXPECT_EQ(hex_text(oracle_key(c.i, c.j, oracle_format_of(c.format))), hex_text(c.key));
    EXPECT_TRUE(library_matches_oracle(c.i, c.j, c.format));
  }
}

// Keeps the two rows above honest: rounding the binary32 quotient to bfloat16 a second time (ties
// to even on the bit pattern) must give another key than one rounding.
TEST(RoundingMatchesOracle, TableHoldsPairsWhereTwoRoundingsDiffer) {
  for (const auto& [i, j] : {std::pair<std::uint32_t, std::uint32_t>{11560146, 7530273},
                             {9244863, 8132938}}) {
    // Both operands are below 2^24 and so exact as floats; the division is then the single
    // rounding to binary32 that the second rounding starts from.
    const std::uint32_t binary32 =
        std::bit_cast<std::uint32_t>(static_cast<float>(i) / static_cast<float>(j));
    // Adding 0x7fff plus the lowest kept bit carries into the upper half when the dropped 16 bits
    // exceed 0x8000, or equal it and the kept part is odd. The first pair gives 0x3fc48000, a tie
    // with an even kept part, and stays at 0x3fc4 where one rounding gives 0x3fc5. The second
    // gives 0x3f918000, whose kept part is odd, and goes up to 0x3f92 instead of 0x3f91.
    const std::uint32_t twice = (binary32 + 0x7fff + ((binary32 >> 16) & 1)) >> 16;
    EXPECT_NE(hex_text(twice), hex_text(oracle_key(i, j, oracle_bfloat16))) << i << "/" << j;
    // Fails if the library ever reaches bfloat16 by way of a rounded binary32 quotient.
    EXPECT_NE(hex_text(twice), hex_text(collision::nearest_key(i, j, number_format::bfloat16)))
        << i << "/" << j;
  }
}

struct key_value_case {
  number_format format;
  std::uint32_t key;
  // A double holds the values of these formats exactly, down to binary32's 2^-149, so the tests
  // can compare with plain equality and no tolerance.
  double value;
};

// The keys one past the largest finite value, 0x7f800000 and 0x7c00, are infinity as bit patterns,
// but key_value must give them the next power of two, 2^128 and 65536.
TEST(KeyValueIsExact, NamedKeys) {
  const key_value_case cases[] = {
      {number_format::binary32, 0x3f800000, 1.0},
      {number_format::binary32, 0x3f800001, 0x1.000002p0},
      {number_format::binary32, 0x00000001, 0x1p-149},
      {number_format::binary32, 0x33800000, 0x1p-24},
      {number_format::binary32, 0x7f7fffff, 0x1.fffffep127},
      {number_format::binary32, 0x7f800000, 0x1p128},
      {number_format::bfloat16, 0x3f80, 1.0},
      {number_format::bfloat16, 0x3f81, 0x1.02p0},
      {number_format::bfloat16, 0x0001, 0x1p-133},
      {number_format::bfloat16, 0x7f7f, 0x1.fep127},
      {number_format::binary16, 0x3c00, 1.0},
      {number_format::binary16, 0x0001, 0x1p-24},
      {number_format::binary16, 0x03ff, 0x1.ff8p-15},
      {number_format::binary16, 0x0400, 0x1p-14},
      {number_format::binary16, 0x7bff, 65504.0},
      {number_format::binary16, 0x7c00, 65536.0},
  };
  for (const key_value_case& c : cases) {
    const double actual = collision::key_value(c.key, c.format);
    EXPECT_EQ(actual, c.value) << format_name(c.format) << " key " << hex_text(c.key)
                               << ": expected " << hexfloat_text(c.value) << ", actual "
                               << hexfloat_text(actual);
  }
}

// Every positive key of the 16-bit formats and a stride through binary32's, each range up to the
// key one past the largest finite value.
TEST(KeyValueIsExact, KeysAcrossTheRange) {
  struct key_range {
    number_format format;
    std::uint32_t last_key;
    std::uint32_t stride;
  };
  // The stride of 4093 leaves about half a million binary32 keys. Being odd, it also varies the
  // low bits of the key from step to step.
  const key_range ranges[] = {{number_format::bfloat16, 0x7f80, 1},
                              {number_format::binary16, 0x7c00, 1},
                              {number_format::binary32, 0x7f800000, 4093}};
  for (const key_range& range : ranges) {
    std::vector<std::uint32_t> keys;
    // Stops short of last_key, which is added afterwards, so that the end of the range is checked
    // exactly once whatever the stride.
    for (std::uint32_t key = 1; key < range.last_key; key += range.stride) keys.push_back(key);
    keys.push_back(range.last_key);
    failure_limit failures;
    for (std::size_t n = 0; n < keys.size() && failures.more(); ++n) {
      const std::uint32_t key = keys[n];
      const double expected = decoded_value(key, oracle_format_of(range.format));
      const double actual = collision::key_value(key, range.format);
      // The conditional builds the message texts for a mismatch only, which matters over this many
      // keys.
      failures.expect(actual == expected ? testing::AssertionSuccess()
                                         : testing::AssertionFailure()
                                               << format_name(range.format) << " key " << hex_text(key)
                                               << ": expected " << hexfloat_text(expected)
                                               << ", actual " << hexfloat_text(actual));
    }
  }
}

}  // namespace
}  // namespace collision_test
