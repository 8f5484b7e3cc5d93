// The number formats: their parameters, exact rounding of i/j into them, and key decoding.
#include "collision/number_format.hpp"

#include <cmath>
#include <iterator>

#include "formats/format_layout.hpp"
#include "formats/format_rounding.hpp"

namespace collision {
namespace {

constexpr format_info info_of(const detail::format_layout& f) {
  return {f.name, f.precision, f.min_exponent, f.max_limit, f.default_limit()};
}

// The same order as detail::format_layouts and number_format.
constexpr format_info formats[] = {
    info_of(*detail::format_layouts[0]),
    info_of(*detail::format_layouts[1]),
    info_of(*detail::format_layouts[2]),
};
static_assert(std::size(formats) == std::size(detail::format_layouts));

}  // namespace

const format_info& info(number_format format) noexcept {
  return formats[static_cast<int>(format)];
}

std::optional<number_format> parse_format(std::string_view name) noexcept {
  for (std::size_t index = 0; index < std::size(formats); ++index) {
    if (formats[index].name == name) return static_cast<number_format>(index);
  }
  return std::nullopt;
}

std::uint32_t nearest_key(std::uint32_t i, std::uint32_t j, number_format format) noexcept {
  return detail::visit_layout(format, [&]<const detail::format_layout& layout>() {
    return detail::quotient_key<layout>(i, j);
  });
}

double key_value(std::uint32_t key, number_format format) noexcept {
  const detail::key_bits bits(detail::layout_of(format), key);
  return std::ldexp(static_cast<double>(bits.significand()), bits.quantum_exponent());
}

}  // namespace collision
