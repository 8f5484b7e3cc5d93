// Checks the shape every record listing must have, so the output of any producer can be tested the same way.
#pragma once

#include <cstdint>
#include <numeric>
#include <string>
#include <string_view>

#include "record_lines.hpp"

namespace collision_test {

// Only the walk in ascending numerator order guarantees rising numerators; other formats need not.
enum class Numerators { increasing, any_order };

// Returns an empty string when `text` is a valid record listing, else where and how it first breaks the
// rules: it parses as record lines, counts run 3, 4, 5, ... with no gap, and each fraction is reduced.
inline std::string first_record_line_violation(std::string_view text, Numerators numerators) {
  const parsed_record_lines parsed = parse_record_text(text);
  std::uint64_t expected_count = 3;
  std::uint32_t previous_numerator = 0;
  int line = 0;
  for (const collision::record_line& record : parsed.lines) {
    const std::string where = "line " + std::to_string(++line) + ": ";
    if (record.count != expected_count)
      return where + "count " + std::to_string(record.count) + " where " + std::to_string(expected_count) +
             " was due";
    if (std::gcd(record.numerator, record.denominator) != 1)
      return where + std::to_string(record.numerator) + "/" + std::to_string(record.denominator) +
             " is not reduced";
    if (numerators == Numerators::increasing && record.numerator <= previous_numerator)
      return where + "numerator " + std::to_string(record.numerator) + " does not exceed the previous " +
             std::to_string(previous_numerator);
    ++expected_count;
    previous_numerator = record.numerator;
  }
  return parsed.error;
}

}  // namespace collision_test
