// The AVX-512 kernel's narrow lanes, lane by lane: each lane's key of a narrow-format quotient
// against the integer rounding oracle and the library's scalar rounding, subnormals and ties
// included. Skipped where the processor (or the build) has no such lanes.
#include <gtest/gtest.h>

#include <bit>
#include <span>
#include <cstdint>
#include <string>
#include <vector>

#include "collision/number_format.hpp"
#include "exact_rounding_oracle.hpp"
#include "failure_limit.hpp"
#include "format_names.hpp"
#include "format_oracle.hpp"
#include "run/instruction_sets.hpp"

namespace collision_test {
namespace {

using collision::number_format;

struct block_start {
  std::uint32_t numerator;
  std::uint32_t first_column;
  std::uint32_t step;
};

// Deterministic pseudo-random numbers (splitmix64), the same on every platform.
std::uint64_t splitmix(std::uint64_t& state) {
  std::uint64_t z = (state += 0x9e3779b97f4a7c15u);
  z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9u;
  z = (z ^ (z >> 27)) * 0x94d049bb133111ebu;
  return z ^ (z >> 31);
}

// Blocks of 8 lanes whose columns stay within the bound (steps 1 and 2, as rows of odd and even
// numerators take): at both ends of rows, where the quotient crosses 1, on ties, in binary16's
// subnormals (below 2^-14: columns above 2^14 times the numerator), and at random.
std::vector<block_start> blocks_of(number_format format, std::uint32_t precision) {
  const std::uint32_t limit = max_bound(format);
  std::vector<block_start> blocks;
  const auto add = [&](std::uint64_t numerator, std::uint64_t column, std::uint32_t lane) {
    for (const std::uint32_t step : {1u, 2u}) {
      if (numerator < 1 || numerator > limit || column < std::uint64_t{lane} * step + 1) continue;
      const std::uint64_t first = column - std::uint64_t{lane} * step;
      if (first + 7 * step > limit) continue;
      blocks.push_back({static_cast<std::uint32_t>(numerator), static_cast<std::uint32_t>(first), step});
    }
  };
  for (std::uint32_t i = 1; i <= 300; ++i) {
    add(i, 1, 0);
    add(i, i, 3);
    add(i, limit, 7);
    add(i, std::uint64_t{i} << 14, 2);  // 2^-14, binary16's least normal value
  }
  // Across binary16's subnormals, whose quotients' numerators are 1 to 3.
  for (std::uint64_t i = 1; i <= 3 && format == number_format::binary16; ++i) {
    for (std::uint64_t j = (i << 14) + 1; j <= limit; j += 101) add(i, j, 0);
  }
  // Ties of the format: an odd numerator of precision + 1 significant bits over a power of two
  // lies halfway between two neighbours; scaled by 2^t it stays one.
  for (std::uint64_t odd = (std::uint64_t{1} << precision) + 1; odd < (std::uint64_t{2} << precision); odd += 2) {
    for (std::uint32_t t = 0; t < 24; t += 7) {
      for (std::uint64_t power = 1; power <= limit; power <<= 3) add(odd << t, power, odd % 8);
    }
  }
  std::uint64_t state = 0x1a9e5u;
  for (int draw = 0; draw < 5000; ++draw) {
    const std::uint64_t numerator = 1 + splitmix(state) % (draw % 2 == 0 ? 64 : limit);
    add(numerator, 1 + splitmix(state) % limit, static_cast<std::uint32_t>(splitmix(state) % 8));
  }
  return blocks;
}

// The kernel with narrow lanes, or null when this build or this processor has none, with what is
// missing in `missing`.
const collision::detail::narrow_lanes_kernel* narrow_lanes_here(std::string& missing) {
  const std::span<const collision::detail::narrow_lanes_kernel> kernels = collision::detail::narrow_lanes_kernels();
  if (kernels.empty()) {
    missing = "this build has no kernel with narrow lanes";
    return nullptr;
  }
  if (!collision::instruction_set_supported(kernels.front().isa)) {
    missing = "this processor lacks " + std::string(collision::detail::instruction_set_of(kernels.front().isa)->name);
    return nullptr;
  }
  return &kernels.front();
}

TEST(NarrowLanesMatchTheOracle, LaneByLane) {
  std::string missing;
  const collision::detail::narrow_lanes_kernel* const lanes = narrow_lanes_here(missing);
  if (lanes == nullptr) GTEST_SKIP() << missing;

  failure_limit failures;
  for (const number_format format : {number_format::binary16, number_format::bfloat16}) {
    const oracle_format& shape = oracle_format_of(format);
    const std::vector<block_start> blocks = blocks_of(format, static_cast<std::uint32_t>(shape.precision));
    std::uint64_t subnormal_lanes = 0;
    std::uint64_t tie_lanes = 0;
    for (const block_start& b : blocks) {
      if (!failures.more()) break;
      std::uint32_t keys[16];
      const unsigned width = lanes->block_keys(format, collision::rounding_direction::nearest_even, b.numerator,
                                               b.first_column, b.step, keys);
      ASSERT_EQ(width, 8u);
      for (unsigned lane = 0; lane < width; ++lane) {
        const std::uint32_t j = b.first_column + lane * b.step;
        const std::uint32_t expected = oracle_key(b.numerator, j, shape);
        subnormal_lanes += expected < (std::uint32_t{1} << (shape.precision - 1));
        // On a tie: j a power of two, and the numerator's odd part of precision + 1 bits.
        const std::uint32_t odd_part = b.numerator >> std::countr_zero(b.numerator);
        tie_lanes += std::has_single_bit(j) && std::bit_width(odd_part) == static_cast<unsigned>(shape.precision) + 1;
        const std::uint32_t scalar = collision::nearest_key(b.numerator, j, format);
        failures.expect(testing::AssertionResult(keys[lane] == expected && scalar == expected)
                        << format_name(format) << " " << b.numerator << "/" << j << " (lane " << lane << ", step "
                        << b.step << "): the lanes give key " << keys[lane] << ", the scalar rounding " << scalar
                        << ", the oracle " << expected);
      }
    }
    if (format == number_format::binary16) {
      EXPECT_GT(subnormal_lanes, 1000u) << "binary16's subnormals";
    }
    EXPECT_GT(tie_lanes, 100u) << format_name(format) << ": ties";
  }
}

// Every described format in every rounding direction, through the lanes of the parametric
// layouts (and binary32's, which the lanes round too in any direction but ties to even): rows at
// both ends of the range and every block of small rows, where the values of the format and their
// midpoints, the boundaries of the directed and the nearest modes, are met often.
TEST(NarrowLanesMatchTheOracle, EveryFormatAndDirection) {
  std::string missing;
  const collision::detail::narrow_lanes_kernel* const lanes = narrow_lanes_here(missing);
  if (lanes == nullptr) GTEST_SKIP() << missing;
  const collision::rounding_direction directions[] = {
      collision::rounding_direction::nearest_even, collision::rounding_direction::nearest_away,
      collision::rounding_direction::toward_zero, collision::rounding_direction::upward};
  failure_limit failures;
  for (const described_format& d : described_formats()) {
    const number_format format = *collision::parse_format(d.name);
    const std::uint32_t limit = oracle_max_limit(d);
    if (limit < 8) continue;  // no block of 8 columns fits
    std::vector<block_start> blocks;
    for (std::uint32_t i = 1; i <= std::min<std::uint32_t>(limit, 96); ++i) {
      for (std::uint32_t first = 1; first + 7 <= std::min<std::uint32_t>(limit, 96); first += 8) blocks.push_back({i, first, 1});
      blocks.push_back({limit - i + 1, 1, 1});
      blocks.push_back({i, limit - 7, 1});
      blocks.push_back({i, limit - 14, 2});
    }
    for (std::size_t r = 0; r < 4; ++r) {
      const unsigned expected_width = format == number_format::binary32 && r == 0 ? 0 : 8;
      for (const block_start& b : blocks) {
        if (!failures.more()) break;
        std::uint32_t keys[16];
        const unsigned width =
            lanes->block_keys(format, directions[r], b.numerator, b.first_column, b.step, keys);
        ASSERT_EQ(width, expected_width) << d.name;
        for (unsigned lane = 0; lane < width; ++lane) {
          const std::uint32_t j = b.first_column + lane * b.step;
          const std::uint32_t expected = described_key(b.numerator, j, d, oracle_roundings[r]);
          failures.expect(testing::AssertionResult(keys[lane] == expected)
                          << d.name << " " << oracle_rounding_name(oracle_roundings[r]) << " " << b.numerator << "/"
                          << j << ": the lanes give key " << keys[lane] << ", the oracle " << expected);
        }
      }
    }
  }
}

}  // namespace
}  // namespace collision_test
