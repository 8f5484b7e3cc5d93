// Checks the shape every record listing must have, so the output of any producer can be tested the same way.
#pragma once

#include <cstddef>
#include <cstdint>
#include <numeric>
#include <string>
#include <string_view>

namespace collision_test {

// Only the walk in ascending numerator order guarantees rising numerators; other formats need not.
enum class Numerators { increasing, any_order };

namespace detail {

// Parses a positive decimal int with no sign and no leading zero, advancing `pos` past its digits.
inline bool parse_positive_int(std::string_view text, std::size_t& pos, std::int64_t& value) {
  const std::size_t start = pos;
  value = 0;
  while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9') {
    if (pos - start == 10) return false;  // longer than any int32
    value = value * 10 + (text[pos] - '0');
    ++pos;
  }
  return pos > start && text[start] != '0' && value <= INT32_MAX;
}

}  // namespace detail

// Returns an empty string when `text` is a valid record listing, else where and how it first breaks the
// rules: each line is "count numerator denominator\n" with single spaces, counts run 3, 4, 5, ... with no
// gap, and each fraction is reduced.
inline std::string first_record_line_violation(std::string_view text, Numerators numerators) {
  std::int64_t expected_count = 3;
  std::int64_t previous_numerator = 0;
  std::size_t pos = 0;
  for (int line = 1; pos < text.size(); ++line) {
    const std::string where = "line " + std::to_string(line) + ": ";
    std::int64_t field[3];
    for (int k = 0; k < 3; ++k) {
      if (!detail::parse_positive_int(text, pos, field[k]))
        return where + "field " + std::to_string(k + 1) +
               " is not a positive decimal integer without sign or leading zero";
      const char separator = k < 2 ? ' ' : '\n';
      if (pos >= text.size() || text[pos] != separator)
        return where + (k < 2 ? "fields must be separated by one space" : "must end right after the third field with a newline");
      ++pos;
    }
    const std::int64_t count = field[0], numerator = field[1], denominator = field[2];
    if (count != expected_count)
      return where + "count " + std::to_string(count) + " where " + std::to_string(expected_count) + " was due";
    if (std::gcd(numerator, denominator) != 1)
      return where + std::to_string(numerator) + "/" + std::to_string(denominator) + " is not reduced";
    if (numerators == Numerators::increasing && numerator <= previous_numerator)
      return where + "numerator " + std::to_string(numerator) + " does not exceed the previous " +
             std::to_string(previous_numerator);
    ++expected_count;
    previous_numerator = numerator;
  }
  return "";
}

}  // namespace collision_test
