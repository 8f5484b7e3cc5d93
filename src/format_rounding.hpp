// One rounding of a binary64 quotient to a narrower binary format, shared by every kernel.
//
// Everything here has internal linkage: the file is included by translation units compiled for
// different instruction sets, and no copy may be merged with another by the linker.
#pragma once

#include <bit>
#include <cstdint>

namespace collision::detail {
namespace {

// Returns the key (bit pattern) of the value of a format with `precision` significand bits and
// smallest normal exponent `min_exponent` that is nearest to the positive normal double `d`, ties
// to even. Keys of normal values are ((e - min_exponent + 1) << (precision - 1)) + fraction bits,
// which equals ((e - min_exponent) << (precision - 1)) + significand; subnormals have e clamped to
// min_exponent and a significand below 2^(precision - 1). A carry out of the significand moves into
// the exponent field by itself.
//
// Used on d = (double)i / (double)j, this is one rounding from the exact i/j whenever
// i, j < 2^25 and precision + 1 <= 26: a tie t of the target has at most precision + 1
// significant bits, t = T * 2^s, so i - j*t is a multiple of 2^s and, when not zero,
// |i/j - t| >= 2^s / j, a relative distance of at least 1 / (j * T) > 2^-(25 + precision + 1)
// >= 2^-51. The binary64 division moves the quotient by at most 2^-53 relative, so it never
// reaches or crosses a tie it was not on, and an exact tie stays exact.
inline std::uint32_t round_to_key(double d, int precision, int min_exponent) noexcept {
  const std::uint64_t bits = __builtin_bit_cast(std::uint64_t, d);
  const int exponent = static_cast<int>(bits >> 52) - 1023;
  const std::uint64_t significand = (bits & ((std::uint64_t{1} << 52) - 1)) | (std::uint64_t{1} << 52);
  const int target_exponent = exponent < min_exponent ? min_exponent : exponent;
  const int shift = 52 - (precision - 1) + (target_exponent - exponent);
  std::uint64_t rounded = significand >> shift;
  const std::uint64_t remainder = significand & ((std::uint64_t{1} << shift) - 1);
  const std::uint64_t half = std::uint64_t{1} << (shift - 1);
  rounded += static_cast<std::uint64_t>((remainder > half) | ((remainder == half) & (rounded & 1)));
  return static_cast<std::uint32_t>(
      (static_cast<std::uint64_t>(target_exponent - min_exponent) << (precision - 1)) + rounded);
}

}  // namespace
}  // namespace collision::detail
