// The one description of every number format: the run-time table and the kernels' template
// arguments are both made from these constants.
#pragma once

#include <cstdint>

#include "collision/number_format.hpp"

namespace collision::detail {

// A binary floating-point format with subnormals, as far as positive finite values go. A value's
// key is its bit pattern read as an unsigned integer: for positive values keys and values are in
// the same order, and consecutive keys are neighbouring values.
struct format_layout {
  const char* name;            // as on the command line
  int precision;               // significand bits, the leading one included
  int min_exponent;            // the smallest normal value is 2^min_exponent
  int max_exponent;            // the largest finite value is (2 - 2^(1 - precision)) * 2^max_exponent
  std::uint32_t max_limit;     // the largest bound N: every i/j with i, j <= N is finite, and every
                               // integer up to N is exact in binary32 and in binary64
  bool hardware_binary32;      // the quotient is one binary32 division, (float)i / (float)j

  // The bound of a run that names none.
  constexpr std::uint32_t default_limit() const {
    return max_limit < collision::default_limit ? max_limit : collision::default_limit;
  }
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

// In the order of collision::number_format.
inline constexpr const format_layout* format_layouts[] = {&binary32_layout, &bfloat16_layout, &binary16_layout};

// The layout of `format`, at run time.
constexpr const format_layout& layout_of(number_format format) { return *format_layouts[static_cast<int>(format)]; }

namespace {  // internal linkage: called from code built for several instruction sets

// Calls visitor.template operator()<layout>() with the layout of `format`: the one place where a
// run-time format becomes a template argument.
template <class Visitor>
[[gnu::always_inline]] inline decltype(auto) visit_layout(number_format format, Visitor&& visitor) {
  switch (format) {
    case number_format::bfloat16: return visitor.template operator()<bfloat16_layout>();
    case number_format::binary16: return visitor.template operator()<binary16_layout>();
    case number_format::binary32: break;
  }
  return visitor.template operator()<binary32_layout>();
}

}  // namespace

// The largest finite value, as computed from the layout (used to check max_limit below).
constexpr double largest_finite(const format_layout& f) {
  double value = 2.0 - 1.0 / static_cast<double>(f.binade_keys());
  for (int e = 0; e < f.max_exponent; ++e) value *= 2;
  return value;
}

// What the exactness arguments of the sweep take for granted, for every format.
constexpr bool layout_is_sound(const format_layout& f) {
  return f.max_limit >= 1 &&
         // i and j are exact in binary32 (the hardware quotient) and far below 2^25 (the rounding
         // and column-range arguments).
         f.max_limit <= (std::uint32_t{1} << 24) &&
         // Every quotient i/j <= max_limit is below the largest finite value.
         static_cast<double>(f.max_limit) <= largest_finite(f) &&
         // A rounding boundary (the midpoint of two neighbours) has at most precision + 1
         // significant bits; with j < 2^25, j * boundary is exact in binary64 (25 + 26 <= 53), and
         // one binary64 division followed by one rounding is exact (format_rounding.hpp).
         f.precision + 1 <= 26 &&
         // Keys fit 32 bits, the infinity encoding included: the exponent field runs from 0
         // (subnormals) to max_exponent - min_exponent + 2 (infinity).
         (std::uint64_t(f.max_exponent - f.min_exponent + 3) << f.fraction_bits()) <= (std::uint64_t{1} << 32);
}

static_assert(layout_is_sound(binary32_layout));
static_assert(layout_is_sound(bfloat16_layout));
static_assert(layout_is_sound(binary16_layout));
static_assert(binary32_layout.precision == 24 && binary32_layout.min_exponent == -126,
              "the hardware quotient is IEEE binary32");

}  // namespace collision::detail
