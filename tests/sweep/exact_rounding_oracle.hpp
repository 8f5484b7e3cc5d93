// Test oracle: the key of the value nearest to i/j in each format, by integer arithmetic alone.
#pragma once

#include <cstdint>

namespace collision_test {

// The shape of a positive binary format with subnormals, written out here rather than taken from
// the library so that the oracle shares nothing with the code it checks.
struct oracle_format {
  int precision;     // significand bits, the leading one included
  int min_exponent;  // the smallest normal value is 2^min_exponent
  int bias;          // the biased exponent field of 2^e holds e + bias
};

inline constexpr oracle_format oracle_binary32{24, -126, 127};
inline constexpr oracle_format oracle_bfloat16{8, -126, 127};
inline constexpr oracle_format oracle_binary16{11, -14, 15};

// Returns the key (bit pattern) of the value of `format` nearest to i/j, ties to even. A quotient
// that rounds past the largest finite value gets the key one past it (the infinity pattern).
// Requires 1 <= i, j < 2^32.
inline std::uint32_t oracle_key(std::uint64_t i, std::uint64_t j, const oracle_format& format) {
  __extension__ typedef unsigned __int128 u128;  // a GCC type: -Wpedantic stays quiet
  const u128 numerator = i;
  const u128 denominator = j;

  // The binade: 2^e <= i/j < 2^(e+1). Quotients of 32-bit integers lie within 2^-32 .. 2^32.
  int e = 0;
  if (numerator >= denominator) {
    while (numerator >= (denominator << (e + 1))) ++e;
  } else {
    while ((numerator << -e) < denominator) --e;
  }

  // Below the normal range the spacing stays that of the smallest binade.
  const int scale_exponent = e < format.min_exponent ? format.min_exponent : e;

  // significand = floor(i/j * 2^shift), with shift = precision - 1 - scale_exponent. The shifted
  // operands stay below 2^88 for every format and quotient accepted here.
  const int shift = format.precision - 1 - scale_exponent;
  const u128 scaled_numerator = shift >= 0 ? numerator << shift : numerator;
  const u128 scaled_denominator = shift >= 0 ? denominator : denominator << -shift;
  u128 significand = scaled_numerator / scaled_denominator;
  const u128 remainder = scaled_numerator % scaled_denominator;

  const u128 twice_remainder = remainder * 2;
  if (twice_remainder > scaled_denominator ||
      (twice_remainder == scaled_denominator && (significand & 1) != 0)) {
    ++significand;
  }

  const u128 hidden_bit = u128{1} << (format.precision - 1);
  int result_exponent = scale_exponent;
  if (significand == hidden_bit << 1) {  // rounded up into the next binade
    significand = hidden_bit;
    ++result_exponent;
  }

  if (significand < hidden_bit) {  // subnormal: exponent field 0, the fraction is the significand
    return static_cast<std::uint32_t>(significand);
  }
  const std::uint64_t exponent_field = static_cast<std::uint64_t>(result_exponent + format.bias);
  const std::uint64_t fraction_field = static_cast<std::uint64_t>(significand - hidden_bit);
  return static_cast<std::uint32_t>((exponent_field << (format.precision - 1)) | fraction_field);
}

}  // namespace collision_test
