// The key of the value i/j rounds to in each format and direction: one rounding from the exact
// quotient.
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

// Whether a significand cut at `shift` bits, leaving `rounded` with `remainder` below and `half`
// the weight of the first bit cut, goes up by one in direction R. Quotients are positive, so
// toward zero is truncation and upward is any remainder at all.
template <rounding_direction R>
[[gnu::always_inline]] inline bool rounds_up(std::uint64_t rounded, std::uint64_t remainder, std::uint64_t half) noexcept {
  if constexpr (R == rounding_direction::nearest_even) {
    return (remainder > half) | ((remainder == half) & ((rounded & 1) != 0));
  } else if constexpr (R == rounding_direction::nearest_away) {
    return remainder >= half;
  } else if constexpr (R == rounding_direction::toward_zero) {
    return false;
  } else {
    return remainder != 0;
  }
}

// Returns the key (bit pattern) of the value of a format with `fraction_bits` fraction bits
// (precision - 1) and smallest normal exponent `min_exponent` that the positive normal double `d`
// rounds to in direction R. Keys of normal values are ((e - min_exponent + 1) << fraction_bits) +
// fraction field, which equals ((e - min_exponent) << fraction_bits) + significand; subnormals
// have e clamped to min_exponent and a significand below 2^fraction_bits, and zero is key 0. A carry
// out of the significand moves into the exponent field by itself.
//
// Used on d = (double)i / (double)j, this is one rounding from the exact i/j whenever
// i, j <= 2^24 and precision + 1 <= 26 (layout_is_sound). A boundary t of the rounding is, to
// nearest, the midpoint of two neighbours, and in a directed mode a value of the format; either
// way t = T * 2^s with T < 2^26 an integer. Suppose i/j != t; then |i/j - t| / t = |i - j*t| / (j*t),
// and:
//   - for s <= 0, i - j*t = (i * 2^-s - j*T) * 2^s with an integer in the brackets, so
//     |i - j*t| >= 2^s, and the relative distance is at least 1 / (j*T) > 2^-(24 + 26);
//   - for s > 0 (in bfloat16 above 2^8, where ties such as 514 = 257 * 2 are even integers),
//     j*t is an integer, so |i - j*t| >= 1, and only boundaries t < 2^25 can be near a quotient
//     i/j <= 2^24, so the relative distance is at least 1 / (j*t) > 2^-(24 + 25).
// Either way it exceeds 2^-51. The binary64 division moves the quotient by at most 2^-53
// relative, so it never reaches or crosses a boundary it was not on, and a quotient exactly on
// one stays exactly on it: the cut bits are then exactly half (a midpoint) or exactly zero (a
// value), and R decides the side as it would for the exact quotient. The binary32 format, in any
// direction other than ties to even, is rounded here too, with precision 24.
template <rounding_direction R>
inline std::uint32_t round_to_key(double d, int fraction_bits, int min_exponent) noexcept {
  const std::uint64_t bits = __builtin_bit_cast(std::uint64_t, d);
  const int exponent = static_cast<int>(bits >> 52) - 1023;
  const std::uint64_t significand = (bits & ((std::uint64_t{1} << 52) - 1)) | (std::uint64_t{1} << 52);
  const int target_exponent = exponent < min_exponent ? min_exponent : exponent;
  // The shift is at most 54 < 64: d >= 1/N >= 2^-(max_exponent + 1), and
  // min_exponent + max_exponent + 1 <= 3 (layout_is_sound), so target_exponent - exponent <= 3.
  const int shift = 52 - fraction_bits + (target_exponent - exponent);
  std::uint64_t rounded = significand >> shift;
  const std::uint64_t remainder = significand & ((std::uint64_t{1} << shift) - 1);
  const std::uint64_t half = std::uint64_t{1} << (shift - 1);
  rounded += static_cast<std::uint64_t>(rounds_up<R>(rounded, remainder, half));
  return static_cast<std::uint32_t>(
      (static_cast<std::uint64_t>(target_exponent - min_exponent) << fraction_bits) + rounded);
}

// The key of the value of format `layout` that i/j rounds to, 1 <= i, j <= the format's max_limit;
// `key` gives a parametric layout its precision and smallest exponent.
template <const format_layout& layout>
inline std::uint32_t quotient_key(std::uint32_t i, std::uint32_t j, const key_rounding& key) noexcept {
  static_assert(layout_is_sound(layout));
  if constexpr (layout.hardware_binary32) {
    // Exact conversions (i, j <= 2^24), then the one IEEE division: in float, not a wider one
    // rounded again.
    static_assert(FLT_EVAL_METHOD == 0, "float arithmetic must be evaluated in float");
    static_assert(layout.rounding == rounding_direction::nearest_even, "the division rounds to nearest, ties to even");
    return __builtin_bit_cast(std::uint32_t, static_cast<float>(i) / static_cast<float>(j));
  } else if constexpr (layout.parametric) {
    return round_to_key<layout.rounding>(static_cast<double>(i) / static_cast<double>(j), key.fraction_bits,
                                         key.min_exponent);
  } else {
    return round_to_key<layout.rounding>(static_cast<double>(i) / static_cast<double>(j), layout.fraction_bits(),
                                         layout.min_exponent);
  }
}

}  // namespace
}  // namespace collision::detail
