// The key of the value nearest to i/j in each format: one rounding from the exact quotient.
//
// Everything here has internal linkage: the file is included by translation units compiled for
// different instruction sets, and no copy may be merged with another by the linker.
#pragma once

#include <bit>
#include <cfloat>
#include <cstdint>

#include "formats/format_layout.hpp"

namespace collision::detail {
namespace {

// Returns the key (bit pattern) of the value of a format with `fraction_bits` bits below the
// exponent field (precision - 1) and smallest normal exponent `min_exponent` that is nearest to
// the positive normal double `d`, ties to even. Keys of normal values are
// ((e - min_exponent + 1) << fraction_bits) + fraction field, which equals
// ((e - min_exponent) << fraction_bits) + significand; subnormals have e clamped to min_exponent
// and a significand below 2^fraction_bits. A carry out of the significand moves into the exponent
// field by itself.
//
// Used on d = (double)i / (double)j, this is one rounding from the exact i/j whenever
// i, j <= 2^24 and precision + 1 <= 26 (layout_is_sound). A tie t of the target is the midpoint of
// two neighbours: t = T * 2^s with T < 2^26 an integer. Suppose i/j != t; then
// |i/j - t| / t = |i - j*t| / (j*t), and:
//   - for s <= 0, i - j*t = (i * 2^-s - j*T) * 2^s with an integer in the brackets, so
//     |i - j*t| >= 2^s, and the relative distance is at least 1 / (j*T) > 2^-(24 + 26);
//   - for s > 0 (in bfloat16 above 2^8, where ties such as 514 = 257 * 2 are even integers),
//     j*t is an integer, so |i - j*t| >= 1, and only ties t < 2^25 can be near a quotient
//     i/j <= 2^24, so the relative distance is at least 1 / (j*t) > 2^-(24 + 25).
// Either way it exceeds 2^-51. The binary64 division moves the quotient by at most 2^-53
// relative, so it never reaches or crosses a tie it was not on, and an exact tie stays exact.
inline std::uint32_t round_to_key(double d, int fraction_bits, int min_exponent) noexcept {
  const std::uint64_t bits = __builtin_bit_cast(std::uint64_t, d);
  const int exponent = static_cast<int>(bits >> 52) - 1023;
  const std::uint64_t significand = (bits & ((std::uint64_t{1} << 52) - 1)) | (std::uint64_t{1} << 52);
  const int target_exponent = exponent < min_exponent ? min_exponent : exponent;
  const int shift = 52 - fraction_bits + (target_exponent - exponent);
  std::uint64_t rounded = significand >> shift;
  const std::uint64_t remainder = significand & ((std::uint64_t{1} << shift) - 1);
  const std::uint64_t half = std::uint64_t{1} << (shift - 1);
  rounded += static_cast<std::uint64_t>((remainder > half) | ((remainder == half) & (rounded & 1)));
  return static_cast<std::uint32_t>(
      (static_cast<std::uint64_t>(target_exponent - min_exponent) << fraction_bits) + rounded);
}

// The key of the value of format `layout` nearest to i/j, 1 <= i, j <= layout.max_limit.
template <const format_layout& layout>
inline std::uint32_t quotient_key(std::uint32_t i, std::uint32_t j) noexcept {
  static_assert(layout_is_sound(layout));
  if constexpr (layout.hardware_binary32) {
    // Exact conversions (i, j <= 2^24), then the one IEEE division: in float, not a wider one
    // rounded again.
    static_assert(FLT_EVAL_METHOD == 0, "float arithmetic must be evaluated in float");
    return __builtin_bit_cast(std::uint32_t, static_cast<float>(i) / static_cast<float>(j));
  } else {
    return round_to_key(static_cast<double>(i) / static_cast<double>(j), layout.fraction_bits(), layout.min_exponent);
  }
}

}  // namespace
}  // namespace collision::detail
