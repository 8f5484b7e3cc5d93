// The number formats a quotient is rounded to, the rounding directions, and the exact rounding of
// i/j into each of them.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace collision {

// The named formats. Every other value up to format_count - 1 is a format given by its
// parameters, eXmY, made by parameter_format(); parse_format() makes either from its name.
enum class number_format {
  binary32,
  bfloat16,
  binary16,
  tf32,      // e8m10
  fp8_e4m3,  // the OCP element format: no infinities, largest finite 448
  fp8_e5m2,  // IEEE-style, largest finite 57344
  fp6_e3m2,  // no infinities or NaNs, largest finite 28
  fp6_e2m3,  // no infinities or NaNs, largest finite 7.5
  fp4_e2m1,  // no infinities or NaNs, largest finite 6
};

// The named formats, in the order of the enumeration; the first is the default. The formats
// given by parameters follow them, up to format_count (parameter_format).
inline constexpr number_format all_formats[] = {
    number_format::binary32, number_format::bfloat16, number_format::binary16,
    number_format::tf32,     number_format::fp8_e4m3, number_format::fp8_e5m2,
    number_format::fp6_e3m2, number_format::fp6_e2m3, number_format::fp4_e2m1};

// The bound N of a run that names none: the default of sweep_options, and of binary32 and
// bfloat16 (format_info::default_limit).
inline constexpr std::uint32_t default_limit = 100000;

// How a quotient between two neighbouring values is rounded. Quotients are positive, so rounding
// downward is rounding toward zero.
enum class rounding_direction { nearest_even, nearest_away, toward_zero, upward };

// The parameters of a binary floating-point format with subnormals, as far as positive finite
// values are concerned. A value's key is its bit pattern read as an unsigned integer: for positive
// values, keys and values are in the same order, and consecutive keys are neighbouring values.
// Key 0 is the value zero, which a quotient may round to in the smallest formats.
struct format_info {
  std::string_view name;        // as on the command line: "binary32", "fp8-e4m3", "e5m10", ...
  int exponent_bits;            // X of eXmY
  int fraction_bits;            // Y of eXmY: stored fraction bits
  int precision;                // significand bits, the leading one included: Y + 1
  int min_exponent;             // the smallest normal value is 2^min_exponent: 1 - bias
  int max_exponent;             // the largest finite value lies in the binade of 2^max_exponent
  double largest_finite;        // exact
  bool infinities;              // whether the format encodes infinities (IEEE-style)
  std::uint32_t max_limit;      // the largest bound N: min(2^24, largest finite); every i/j with
                                // i, j <= N is finite and every integer up to N is exact in binary32
  std::uint32_t default_limit;  // the bound of a run that names none
};

// The formats given by parameters: X exponent bits, Y fraction bits.
inline constexpr int least_exponent_bits = 2;
inline constexpr int most_exponent_bits = 8;
inline constexpr int least_fraction_bits = 1;
inline constexpr int most_fraction_bits = 23;
inline constexpr int named_format_count = static_cast<int>(sizeof all_formats / sizeof all_formats[0]);
inline constexpr int format_count = named_format_count + (most_exponent_bits - least_exponent_bits + 1) *
                                                             (most_fraction_bits - least_fraction_bits + 1);

// Returns the parameters of `format`. Requires static_cast<int>(format) < format_count.
const format_info& info(number_format format) noexcept;

// Returns the format named `name`: one of the named formats, or eXmY with X and Y in the ranges
// above (an IEEE 754-style format: bias 2^(X-1) - 1, subnormals, infinities, largest finite
// (2 - 2^-Y) * 2^bias). Nothing for any other text.
std::optional<number_format> parse_format(std::string_view name) noexcept;

// Returns the format eXmY, or nothing when X or Y is out of range.
std::optional<number_format> parameter_format(int exponent_bits, int fraction_bits) noexcept;

// "nearest-even", "nearest-away", "toward-zero", "upward".
std::string_view rounding_name(rounding_direction rounding) noexcept;

// Returns the direction named `name`, one of rounding_name's or "downward", which is toward-zero
// for positive quotients; nothing for any other text.
std::optional<rounding_direction> parse_rounding(std::string_view name) noexcept;

// Returns the key of the value of `format` that the exact rational i/j rounds to in direction
// `rounding`: one rounding from the exact value. Requires 1 <= i, j <= info(format).max_limit. For
// binary32 and ties to even the result is the bit pattern of (float)i / (float)j.
std::uint32_t rounded_key(std::uint32_t i, std::uint32_t j, number_format format,
                          rounding_direction rounding) noexcept;

// rounded_key with ties to even.
std::uint32_t nearest_key(std::uint32_t i, std::uint32_t j, number_format format) noexcept;

// Returns the exact value of `key` in `format`. The key one past the largest finite value maps to
// the value it would have without the format's special encodings (65536 for binary16, 480 for
// fp8-e4m3), so that the rounding boundary above the largest finite value can be computed like any
// other.
double key_value(std::uint32_t key, number_format format) noexcept;

}  // namespace collision
