// The one description of every number format: the run-time table and the kernels' template
// arguments are both made from these constants.
#pragma once

#include <cstdint>

#include "collision/number_format.hpp"

namespace collision::detail {

// A binary floating-point format with subnormals, as far as positive finite values go. A value's
// key is its bit pattern read as an unsigned integer: for positive values keys and values are in
// the same order, and consecutive keys are neighbouring values.
//
// The kernels take a layout as a template argument. The three formats of old, rounded to nearest
// with ties to even, have layouts of their own, with every parameter known when the kernels are
// compiled. Every other format and rounding takes a parametric layout, one per rounding direction:
// its precision and smallest exponent are the run's, read at run time from a key_rounding, and
// its fields here are the widest any format takes, for the static checks. layout_of(format) gives
// every format's own layout at run time, for everything that needs only its numbers.
struct format_layout {
  const char* name;            // as on the command line
  int precision;               // significand bits, the leading one included
  int min_exponent;            // the smallest normal value is 2^min_exponent
  int max_exponent;            // the largest finite value lies in the binade of 2^max_exponent
  std::uint32_t max_limit;     // the largest bound N: every i/j with i, j <= N is finite, and every
                               // integer up to N is exact in binary32 and in binary64
  bool hardware_binary32;      // the quotient is one binary32 division, (float)i / (float)j
  bool parametric = false;     // precision and min_exponent are the run's (key_rounding)
  rounding_direction rounding = rounding_direction::nearest_even;
  // The bits of a key below its exponent field: a binade holds 2^fraction_bits() keys.
  constexpr int fraction_bits() const { return precision - 1; }
  constexpr std::uint32_t binade_keys() const { return std::uint32_t{1} << fraction_bits(); }
};

// A key's fields, as IEEE 754 names them (in the manner of LLVM libc's FPBits): the exponent field
// above fraction_bits() bits of fraction field. The key's value is significand() *
// 2^quantum_exponent(), for subnormals (exponent field 0) as for normal values.
class key_bits {
 public:
  constexpr key_bits(const format_layout& layout, std::uint32_t key) noexcept
      : key_(key), fraction_bits_(layout.fraction_bits()), min_exponent_(layout.min_exponent) {}

  constexpr std::uint32_t exponent_field() const noexcept { return key_ >> fraction_bits_; }
  constexpr std::uint32_t fraction_field() const noexcept { return key_ & ((std::uint32_t{1} << fraction_bits_) - 1); }
  constexpr bool is_subnormal() const noexcept { return exponent_field() == 0; }
  // The fraction field, with the leading one of a normal value.
  constexpr std::uint32_t significand() const noexcept {
    return is_subnormal() ? fraction_field() : (std::uint32_t{1} << fraction_bits_) | fraction_field();
  }
  // The exponent of the significand's last bit: min_exponent - fraction_bits() in the subnormals
  // and the first binade of normals, one more with each binade above.
  constexpr int quantum_exponent() const noexcept {
    const int quantum = min_exponent_ - fraction_bits_;
    return is_subnormal() ? quantum : quantum + static_cast<int>(exponent_field()) - 1;
  }
  // The first key of the key's binade (of the subnormals for exponent field 0), and the first past it.
  constexpr std::uint32_t binade_first() const noexcept { return exponent_field() << fraction_bits_; }
  constexpr std::uint64_t binade_end() const noexcept { return std::uint64_t{exponent_field() + 1} << fraction_bits_; }

 private:
  std::uint32_t key_;
  int fraction_bits_;
  int min_exponent_;
};

inline constexpr format_layout binary32_layout{"binary32", 24, -126, 127, std::uint32_t{1} << 24, true};
inline constexpr format_layout bfloat16_layout{"bfloat16", 8, -126, 127, std::uint32_t{1} << 24, false};
// 65504 = (2 - 2^-10) * 2^15, the largest finite binary16.
inline constexpr format_layout binary16_layout{"binary16", 11, -14, 15, 65504, false};

// The parametric layouts: eXmY for X <= 8, Y <= 23 reaches at most these.
inline constexpr format_layout parametric_nearest_even{
    "parametric", 24, -126, 127, std::uint32_t{1} << 24, false, true, rounding_direction::nearest_even};
inline constexpr format_layout parametric_nearest_away{
    "parametric", 24, -126, 127, std::uint32_t{1} << 24, false, true, rounding_direction::nearest_away};
inline constexpr format_layout parametric_toward_zero{
    "parametric", 24, -126, 127, std::uint32_t{1} << 24, false, true, rounding_direction::toward_zero};
inline constexpr format_layout parametric_upward{
    "parametric", 24, -126, 127, std::uint32_t{1} << 24, false, true, rounding_direction::upward};

// The layout of `format`, at run time: the built-in layout of the three formats of old, and for
// every other one a layout made from its parameters (number_format.cpp).
const format_layout& layout_of(number_format format) noexcept;

// What rounding a quotient to a key takes at run time beside its layout: the format's fraction
// bits and smallest normal exponent (the direction is the layout's own). A built-in layout ignores
// it, its constants being the same.
struct key_rounding {
  int fraction_bits;
  int min_exponent;
};

inline key_rounding key_rounding_of(number_format format) noexcept {
  const format_layout& layout = layout_of(format);
  return {layout.fraction_bits(), layout.min_exponent};
}

namespace {  // internal linkage: called from code built for several instruction sets

// Calls visitor.template operator()<layout>() with the layout that rounds to `format` in
// direction `rounding`: the one place where a run-time format becomes a template argument.
template <class Visitor>
[[gnu::always_inline]] inline decltype(auto) visit_layout(number_format format, rounding_direction rounding,
                                                           Visitor&& visitor) {
  if (rounding == rounding_direction::nearest_even) {
    switch (format) {
      case number_format::binary32: return visitor.template operator()<binary32_layout>();
      case number_format::bfloat16: return visitor.template operator()<bfloat16_layout>();
      case number_format::binary16: return visitor.template operator()<binary16_layout>();
      default: break;
    }
  }
  switch (rounding) {
    case rounding_direction::nearest_away: return visitor.template operator()<parametric_nearest_away>();
    case rounding_direction::toward_zero: return visitor.template operator()<parametric_toward_zero>();
    case rounding_direction::upward: return visitor.template operator()<parametric_upward>();
    case rounding_direction::nearest_even: break;
  }
  return visitor.template operator()<parametric_nearest_even>();
}

}  // namespace

// The largest value of the binade of 2^max_exponent, (2 - 2^(1 - precision)) * 2^max_exponent: at
// least the largest finite value.
constexpr double binade_top(int precision, int max_exponent) {
  double value = 2.0 - 1.0 / static_cast<double>(std::uint64_t{1} << (precision - 1));
  for (int e = 0; e < max_exponent; ++e) value *= 2;
  return value;
}
constexpr double largest_finite(const format_layout& f) { return binade_top(f.precision, f.max_exponent); }

// What the exactness arguments of the sweep take for granted, for every format.
constexpr bool shape_is_sound(int precision, int min_exponent, int max_exponent, std::uint32_t max_limit,
                              double largest) {
  return max_limit >= 1 &&
         // i and j are exact in binary32 (the hardware quotient) and far below 2^25 (the rounding
         // and column-range arguments).
         max_limit <= (std::uint32_t{1} << 24) &&
         // Every quotient i/j <= max_limit is at most the largest finite value.
         static_cast<double>(max_limit) <= largest &&
         // A rounding boundary (a value, or the midpoint of two neighbours) has at most
         // precision + 1 significant bits; with j < 2^25, j * boundary is exact in binary64
         // (25 + 26 <= 53), and one binary64 division followed by one rounding is exact
         // (format_rounding.hpp).
         precision >= 2 && precision + 1 <= 26 &&
         // Keys fit 32 bits, the one past the largest finite value included: the exponent field
         // runs from 0 (subnormals) to max_exponent - min_exponent + 2.
         (std::uint64_t(max_exponent - min_exponent + 3) << (precision - 1)) <= (std::uint64_t{1} << 32) &&
         // A quotient i/j >= 1/N > 2^-(max_exponent + 1) lies at most 3 binades below the
         // smallest normal one, so that rounding it cuts at most 54 bits of a binary64 significand.
         min_exponent + max_exponent + 1 <= 3;
}
constexpr bool layout_is_sound(const format_layout& f) {
  return shape_is_sound(f.precision, f.min_exponent, f.max_exponent, f.max_limit, largest_finite(f));
}

static_assert(layout_is_sound(binary32_layout));
static_assert(layout_is_sound(bfloat16_layout));
static_assert(layout_is_sound(binary16_layout));
static_assert(layout_is_sound(parametric_nearest_even) && layout_is_sound(parametric_nearest_away) &&
              layout_is_sound(parametric_toward_zero) && layout_is_sound(parametric_upward));
static_assert(binary32_layout.precision == 24 && binary32_layout.min_exponent == -126,
              "the hardware quotient is IEEE binary32");

}  // namespace collision::detail
