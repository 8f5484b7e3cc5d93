// Test helpers: the exact value of a key from its bit fields, and hex text for failure messages.
#pragma once

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <string>

#include "exact_rounding_oracle.hpp"

namespace collision_test {

// Every value of the three formats, and the power of two one past each largest finite value, is
// exact in a double, so ldexp of the integer fields gives it without rounding.
inline double decoded_value(std::uint32_t key, const oracle_format& format) {
  const int fraction_bits = format.precision - 1;
  const std::uint32_t fraction = key & ((std::uint32_t{1} << fraction_bits) - 1);
  const std::uint32_t exponent_field = key >> fraction_bits;
  if (exponent_field == 0) {
    return std::ldexp(static_cast<double>(fraction), format.min_exponent - fraction_bits);
  }
  const std::uint32_t significand = fraction | (std::uint32_t{1} << fraction_bits);
  return std::ldexp(static_cast<double>(significand),
                    static_cast<int>(exponent_field) - format.bias - fraction_bits);
}

inline std::string hex_text(std::uint64_t value) {
  char text[32];
  std::snprintf(text, sizeof text, "0x%llx", static_cast<unsigned long long>(value));
  return text;
}

inline std::string hexfloat_text(double value) {
  char text[64];
  std::snprintf(text, sizeof text, "%a", value);
  return text;
}

}  // namespace collision_test
