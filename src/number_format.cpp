// The number formats: their parameters, exact rounding of i/j into them, and key decoding.
#include "collision/number_format.hpp"

#include <bit>
#include <cfloat>
#include <cmath>

#include "format_rounding.hpp"

// The binary32 quotient must be one IEEE division, not a wider one rounded again.
static_assert(FLT_EVAL_METHOD == 0, "float arithmetic must be evaluated in float");

namespace collision {
namespace {

constexpr std::uint32_t binary32_max_limit = std::uint32_t{1} << 24;  // every integer exact in float

constexpr format_info formats[] = {
    {"binary32", 24, -126, binary32_max_limit},
    {"bfloat16", 8, -126, binary32_max_limit},
    {"binary16", 11, -14, 65504},  // 65504 = (2 - 2^-10) * 2^15, the largest finite binary16
};

}  // namespace

const format_info& info(number_format format) noexcept {
  return formats[static_cast<int>(format)];
}

std::optional<number_format> parse_format(std::string_view name) noexcept {
  for (int index = 0; index < 3; ++index) {
    if (formats[index].name == name) return static_cast<number_format>(index);
  }
  return std::nullopt;
}

std::uint32_t nearest_key(std::uint32_t i, std::uint32_t j, number_format format) noexcept {
  if (format == number_format::binary32) {
    const float quotient = static_cast<float>(i) / static_cast<float>(j);
    return std::bit_cast<std::uint32_t>(quotient);
  }
  const format_info& f = info(format);
  return detail::round_to_key(static_cast<double>(i) / static_cast<double>(j), f.precision,
                              f.min_exponent);
}

double key_value(std::uint32_t key, number_format format) noexcept {
  const format_info& f = info(format);
  const std::uint32_t fraction_bits = static_cast<std::uint32_t>(f.precision - 1);
  const std::uint32_t field = key >> fraction_bits;
  const std::uint32_t fraction = key & ((std::uint32_t{1} << fraction_bits) - 1);
  const int quantum_exponent = f.min_exponent - static_cast<int>(fraction_bits);
  if (field == 0) return std::ldexp(static_cast<double>(fraction), quantum_exponent);
  const double significand = static_cast<double>((std::uint32_t{1} << fraction_bits) | fraction);
  return std::ldexp(significand, quantum_exponent + static_cast<int>(field) - 1);
}

}  // namespace collision
