// The public side of the census: the stretches of the profile, the decimals of its values, and the text of the histogram and profile files.
#include <algorithm>
#include <charconv>
#include <cmath>
#include <string>

#include "collision/value_census.hpp"
#include "formats/format_layout.hpp"
#include "formats/format_rounding.hpp"

namespace collision {

int stretch_shift(number_format format) noexcept { return std::max(0, info(format).fraction_bits - stretch_bits); }

std::string decimal_text(std::uint32_t key, number_format format) {
  char text[64];
  const double value = key_value(key, format);
  // A binary32 value is a float, and its shortest float form is what a reader of that type
  // expects; the other formats have no C++ type, and a double holds each of their values exactly.
  const auto end = format == number_format::binary32
                       ? std::to_chars(text, text + sizeof text, static_cast<float>(value)).ptr
                       : std::to_chars(text, text + sizeof text, value).ptr;
  return std::string(text, end);
}

std::optional<std::uint32_t> key_at_or_below(double value, number_format format) noexcept {
  const format_info& f = info(format);
  const double smallest = std::ldexp(1.0, f.min_exponent - f.fraction_bits);
  const double largest = f.largest_finite;
  if (!(value >= smallest)) return std::nullopt;  // NaN too
  value = std::min(value, largest);
  // The key below, then steps up while the next value is still at most `value`: neighbouring
  // keys are neighbouring values.
  std::uint32_t key =
      detail::round_to_key<rounding_direction::toward_zero>(value, f.fraction_bits, f.min_exponent);
  while (key_value(key, format) > value) --key;
  while (key_value(key + 1, format) <= std::min(value, largest)) ++key;
  return key;
}

census_totals histogram_totals(const value_census& census) noexcept {
  census_totals totals;
  for (const count_frequency& f : census.histogram) {
    totals.values += f.values;
    totals.fractions += f.count * f.values;
  }
  totals.highest_count = census.histogram.empty() ? 0 : census.histogram.back().count;
  return totals;
}

census_totals profile_totals(const value_census& census) noexcept {
  census_totals totals;
  for (const stretch_figures& s : census.profile) {
    totals.values += s.values;
    totals.fractions += s.fractions;
    totals.highest_count = std::max(totals.highest_count, s.highest_count);
  }
  return totals;
}

namespace {

void append_number(std::string& text, std::uint64_t number) {
  char digits[24];
  text.append(digits, std::to_chars(digits, digits + sizeof digits, number).ptr);
}

// Ties to even, the default, goes unnamed, as in the files of old.
std::string header_start(const value_census& census) {
  const std::string direction = census.rounding == rounding_direction::nearest_even
                                    ? std::string()
                                    : ", rounding " + std::string(rounding_name(census.rounding));
  return "# format " + std::string(info(census.format).name) + direction + ", limit " + std::to_string(census.limit);
}

}  // namespace

std::string histogram_text(const value_census& census) {
  const census_totals totals = histogram_totals(census);
  std::string text = header_start(census) +
                     "; columns: k, values holding exactly k reduced fractions; in all " +
                     std::to_string(totals.values) + " values, " + std::to_string(totals.fractions) + " fractions\n";
  for (const count_frequency& f : census.histogram) {
    append_number(text, f.count);
    text += '\t';
    append_number(text, f.values);
    text += '\n';
  }
  return text;
}

std::string profile_text(const value_census& census) {
  const number_format format = census.format;
  std::string text = header_start(census) + ", " + std::to_string(1 << stretch_bits) +
                     " stretches per binade; columns: first value, last value, reduced fractions, values, "
                     "highest count\n";
  for (const stretch_figures& s : census.profile) {
    text += decimal_text(s.key_first, format);
    text += '\t';
    text += decimal_text(s.key_last, format);
    for (const std::uint64_t number : {s.fractions, s.values, s.highest_count}) {
      text += '\t';
      append_number(text, number);
    }
    text += '\n';
  }
  return text;
}

std::string histogram_text(const value_census& census, number_format format, std::uint32_t limit) {
  value_census named = census;
  named.format = format;
  named.limit = limit;
  return histogram_text(named);
}

std::string profile_text(const value_census& census, number_format format, std::uint32_t limit) {
  value_census named = census;
  named.format = format;
  named.limit = limit;
  return profile_text(named);
}

}  // namespace collision
