// The number formats a quotient is rounded to, and the exact rounding of i/j into each of them.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace collision {

enum class number_format { binary32, bfloat16, binary16 };

// Every format, in the order of the enumeration; the first is the default.
inline constexpr number_format all_formats[] = {number_format::binary32, number_format::bfloat16,
                                                number_format::binary16};

// The bound N of a run that names none: the default of sweep_options, and of every format whose
// max_limit is not below it (format_info::default_limit).
inline constexpr std::uint32_t default_limit = 100000;

// The parameters of a binary floating-point format with subnormals, as far as positive finite
// values are concerned. A value's key is its bit pattern read as an unsigned integer: for positive
// values, keys and values are in the same order, and consecutive keys are neighbouring values.
struct format_info {
  std::string_view name;        // as on the command line: "binary32", "bfloat16", "binary16"
  int precision;                // significand bits, the leading one included
  int min_exponent;             // the smallest normal value is 2^min_exponent
  std::uint32_t max_limit;      // the largest bound N for which every i/j with i, j <= N is finite
                                // and every integer up to N is exact in binary32
  std::uint32_t default_limit;  // the bound of a run that names none: min(default_limit, max_limit)
};

// Returns the parameters of `format`.
const format_info& info(number_format format) noexcept;

// Returns the format named `name` ("binary32", "bfloat16", "binary16"), or nothing.
std::optional<number_format> parse_format(std::string_view name) noexcept;

// Returns the key of the value of `format` nearest to the exact rational i/j, ties to even: one
// rounding from the exact value. Requires 1 <= i, j <= info(format).max_limit. For binary32 the
// result is the bit pattern of (float)i / (float)j.
std::uint32_t nearest_key(std::uint32_t i, std::uint32_t j, number_format format) noexcept;

// Returns the exact value of `key` in `format`. The key one past the largest finite value maps to
// the power of two it would be without the infinity encoding (65536 for binary16), so that the
// rounding boundary above the largest finite value can be computed like any other.
double key_value(std::uint32_t key, number_format format) noexcept;

}  // namespace collision
