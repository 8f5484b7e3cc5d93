// The number formats: their parameters, exact rounding of i/j into them, key decoding and cells.
#include "collision/number_format.hpp"

#include <array>
#include <bit>
#include <cmath>
#include <cstdio>
#include <iterator>
#include <string>

#include "checked/checked.hpp"
#include "formats/cell_edges.hpp"
#include "formats/format_layout.hpp"
#include "formats/format_rounding.hpp"

namespace collision {
namespace {

constexpr std::uint32_t widest_limit = std::uint32_t{1} << 24;

constexpr std::uint32_t limit_below(double largest) {
  return largest >= widest_limit ? widest_limit : static_cast<std::uint32_t>(largest);
}

// The bound of a run that names none: the three formats of old keep theirs (100000, or binary16's
// largest); the others take 2^(11 + floor(precision / 2)), at most 100000 and their largest
// bound. Near 1 a cell holds about 0.6 N^2 2^-precision fractions, and the lines of a run about as
// many: some 1.2 to 2.5 million at that bound.
constexpr std::uint32_t default_limit_of(int precision, std::uint32_t max_limit) {
  const std::uint32_t by_precision = std::uint32_t{1} << (11 + precision / 2);
  std::uint32_t limit = by_precision < default_limit ? by_precision : default_limit;
  return limit < max_limit ? limit : max_limit;
}

// An IEEE 754-style format eXmY: bias 2^(X-1) - 1, the top exponent field for infinities and NaNs.
constexpr format_info ieee_style(std::string_view name, int exponent_bits, int fraction_bits) {
  const int bias = (1 << (exponent_bits - 1)) - 1;
  const double largest = detail::binade_top(fraction_bits + 1, bias);
  const std::uint32_t max_limit = limit_below(largest);
  return {name, exponent_bits, fraction_bits, fraction_bits + 1, 1 - bias, bias, largest, true, max_limit,
          default_limit_of(fraction_bits + 1, max_limit)};
}

// An OCP element format: no infinities, so the top exponent field holds values too. `largest` is
// the largest finite value its tables give (fp8-e4m3 keeps 1.111 of the top binade for its NaN).
constexpr format_info ocp_element(std::string_view name, int exponent_bits, int fraction_bits, double largest) {
  const int bias = (1 << (exponent_bits - 1)) - 1;
  const std::uint32_t max_limit = limit_below(largest);
  return {name, exponent_bits, fraction_bits, fraction_bits + 1, 1 - bias, bias + 1, largest, false, max_limit,
          default_limit_of(fraction_bits + 1, max_limit)};
}

constexpr format_info with_default(format_info f, std::uint32_t default_limit) {
  f.default_limit = default_limit;
  return f;
}

// The named formats, in the order of number_format. The OCP formats as the OCP Microscaling
// Formats (MX) v1.0 specification's element tables give them.
constexpr format_info named[] = {
    with_default(ieee_style("binary32", 8, 23), default_limit),
    with_default(ieee_style("bfloat16", 8, 7), default_limit),
    ieee_style("binary16", 5, 10),
    ieee_style("tf32", 8, 10),
    ocp_element("fp8-e4m3", 4, 3, 448),
    ieee_style("fp8-e5m2", 5, 2),
    ocp_element("fp6-e3m2", 3, 2, 28),
    ocp_element("fp6-e2m3", 2, 3, 7.5),
    ocp_element("fp4-e2m1", 2, 1, 6),
};
static_assert(std::size(named) == named_format_count);
static_assert(named[2].max_limit == 65504 && named[2].default_limit == 65504);
static_assert(named[4].largest_finite == 448 && named[4].max_exponent == 8 && named[4].min_exponent == -6);
static_assert(named[5].largest_finite == 57344 && named[6].largest_finite == 28);
static_assert(named[7].largest_finite == 7.5 && named[8].largest_finite == 6 && named[8].max_limit == 6);

constexpr bool sound(const format_info& f) {
  return detail::shape_is_sound(f.precision, f.min_exponent, f.max_exponent, f.max_limit, f.largest_finite) &&
         f.largest_finite <= detail::binade_top(f.precision, f.max_exponent) &&
         f.largest_finite > detail::binade_top(f.precision, f.max_exponent - 1) && f.default_limit >= 1 &&
         f.default_limit <= f.max_limit;
}

constexpr bool every_format_sound() {
  for (const format_info& f : named) {
    if (!sound(f)) return false;
  }
  for (int x = least_exponent_bits; x <= most_exponent_bits; ++x) {
    for (int y = least_fraction_bits; y <= most_fraction_bits; ++y) {
      if (!sound(ieee_style("", x, y))) return false;
    }
  }
  return true;
}
static_assert(every_format_sound(), "every format meets what the exactness arguments take for granted");

constexpr int parameter_index(int exponent_bits, int fraction_bits) {
  return named_format_count + (exponent_bits - least_exponent_bits) * (most_fraction_bits - least_fraction_bits + 1) +
         (fraction_bits - least_fraction_bits);
}

// Every format, the ones given by parameters named eXmY, and its layout: the built-in one of the
// three formats of old, else one made from its parameters.
struct format_table {
  std::array<std::string, format_count> names;
  std::array<format_info, format_count> formats;
  std::array<detail::format_layout, format_count> layouts;
  format_table() {
    for (int n = 0; n < named_format_count; ++n) formats[n] = named[n];
    for (int x = least_exponent_bits; x <= most_exponent_bits; ++x) {
      for (int y = least_fraction_bits; y <= most_fraction_bits; ++y) {
        const int index = parameter_index(x, y);
        char name[8];
        std::snprintf(name, sizeof name, "e%dm%d", x, y);
        names[index] = name;
        formats[index] = ieee_style(names[index], x, y);
      }
    }
    for (int n = 0; n < format_count; ++n) {
      const format_info& f = formats[n];
      layouts[n] = {f.name.data(), f.precision, f.min_exponent, f.max_exponent, f.max_limit, false, true};
    }
    layouts[0] = detail::binary32_layout;
    layouts[1] = detail::bfloat16_layout;
    layouts[2] = detail::binary16_layout;
  }
};

const format_table& table() {
  static const format_table every_format;
  return every_format;
}

static_assert(detail::binary32_layout.precision == named[0].precision && detail::bfloat16_layout.precision == named[1].precision &&
              detail::binary16_layout.precision == named[2].precision && detail::binary16_layout.max_limit == named[2].max_limit &&
              detail::binary16_layout.min_exponent == named[2].min_exponent && detail::binary32_layout.min_exponent == named[0].min_exponent,
              "the built-in layouts and the table agree");

constexpr std::string_view rounding_names[] = {"nearest-even", "nearest-away", "toward-zero", "upward"};

// Digits alone, no sign or leading zero, at most two of them.
std::optional<int> small_number(std::string_view text) {
  if (text.empty() || text.size() > 2 || text[0] == '0') return std::nullopt;
  int value = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + (c - '0');
  }
  return value;
}

}  // namespace

const format_info& info(number_format format) noexcept {
  return table().formats[static_cast<std::size_t>(format)];
}

std::optional<number_format> parameter_format(int exponent_bits, int fraction_bits) noexcept {
  if (exponent_bits < least_exponent_bits || exponent_bits > most_exponent_bits ||
      fraction_bits < least_fraction_bits || fraction_bits > most_fraction_bits) {
    return std::nullopt;
  }
  return static_cast<number_format>(parameter_index(exponent_bits, fraction_bits));
}

std::optional<number_format> parse_format(std::string_view name) noexcept {
  for (const number_format format : all_formats) {
    if (info(format).name == name) return format;
  }
  if (name.size() < 4 || name[0] != 'e') return std::nullopt;
  const std::size_t m = name.find('m');
  if (m == std::string_view::npos) return std::nullopt;
  const std::optional<int> exponent_bits = small_number(name.substr(1, m - 1));
  const std::optional<int> fraction_bits = small_number(name.substr(m + 1));
  if (!exponent_bits || !fraction_bits) return std::nullopt;
  return parameter_format(*exponent_bits, *fraction_bits);
}

std::string_view rounding_name(rounding_direction rounding) noexcept {
  return rounding_names[static_cast<std::size_t>(rounding)];
}

std::optional<rounding_direction> parse_rounding(std::string_view name) noexcept {
  if (name == "downward") return rounding_direction::toward_zero;
  for (std::size_t r = 0; r < std::size(rounding_names); ++r) {
    if (rounding_names[r] == name) return static_cast<rounding_direction>(r);
  }
  return std::nullopt;
}

std::uint32_t rounded_key(std::uint32_t i, std::uint32_t j, number_format format, rounding_direction rounding) noexcept {
  const detail::key_rounding key = detail::key_rounding_of(format);
  return detail::visit_layout(format, rounding, [&]<const detail::format_layout& layout>() {
    return detail::quotient_key<layout>(i, j, key);
  });
}

std::uint32_t nearest_key(std::uint32_t i, std::uint32_t j, number_format format) noexcept {
  return rounded_key(i, j, format, rounding_direction::nearest_even);
}

double key_value(std::uint32_t key, number_format format) noexcept {
  const detail::key_bits bits(detail::layout_of(format), key);
  // The significand (below 2^25) times a power of two made from its bits: both exact, and so is
  // their product, since every format's quantum exponent (-149 at the least, 127 at the most)
  // lies in binary64's normal range. Cheaper than ldexp, which the plan calls for every edge.
  const int exponent = bits.quantum_exponent();
  COLLISION_ASSERT(exponent >= -1022 && exponent <= 1023);
  const double power_of_two = std::bit_cast<double>(static_cast<std::uint64_t>(exponent + 1023) << 52);
  return static_cast<double>(bits.significand()) * power_of_two;
}

namespace detail {

const format_layout& layout_of(number_format format) noexcept {
  return table().layouts[static_cast<std::size_t>(format)];
}

cell_edge lower_edge(std::uint32_t key, number_format format, rounding_direction rounding) noexcept {
  switch (rounding) {
    case rounding_direction::toward_zero:
      if (key == 0) return {below_every_quotient, true};
      return {key_value(key, format), true};
    case rounding_direction::upward:
      if (key <= 1) return {below_every_quotient, true};
      return {key_value(key - 1, format), false};
    case rounding_direction::nearest_even:
    case rounding_direction::nearest_away:
      break;
  }
  if (key == 0) return {below_every_quotient, true};
  // Neighbouring values and their midpoint are exact in binary64 (at most 25 bits).
  const double midpoint = (key_value(key - 1, format) + key_value(key, format)) / 2;
  return {midpoint, rounding == rounding_direction::nearest_away || (key & 1) == 0};
}

cell_edge upper_edge(std::uint32_t key, number_format format, rounding_direction rounding) noexcept {
  // The edge between key and key + 1 belongs to exactly one of their cells.
  const cell_edge above = lower_edge(key + 1, format, rounding);
  return {above.value, !above.inside};
}

}  // namespace detail
}  // namespace collision
