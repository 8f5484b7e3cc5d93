// Test helpers: each format's name, largest bound and oracle shape, written out apart from the
// library.
#pragma once

#include <cstdint>
#include <string>

#include "collision/number_format.hpp"
#include "exact_rounding_oracle.hpp"

namespace collision_test {

// Lists three formats and maps a format to its text, bound and oracle shape; the lookups also
// answer for a format outside the list, with a fallback instead of an error.
inline constexpr collision::number_format all_formats[] = {collision::number_format::binary32,
                                                           collision::number_format::bfloat16,
                                                           collision::number_format::binary16};

inline std::string format_name(collision::number_format format) {
  switch (format) {
    case collision::number_format::binary32: return "binary32";
    case collision::number_format::bfloat16: return "bfloat16";
    case collision::number_format::binary16: return "binary16";
    default: break;  // the other formats: format_oracle.hpp describes them
  }
  return "?";
}

inline std::uint32_t max_bound(collision::number_format format) {
  // 2047 * 2^5 = 65504 is binary16's largest finite value; every other format, even a narrower
  // one, gets 2^24 = 16777216.
  return format == collision::number_format::binary16 ? 65504 : 16777216;
}

inline const oracle_format& oracle_format_of(collision::number_format format) {
  switch (format) {
    case collision::number_format::bfloat16: return oracle_bfloat16;
    case collision::number_format::binary16: return oracle_binary16;
    // binary32 has no case of its own: it shares the return below with every unlisted format,
    // which silently gets binary32's shape.
    default: break;
  }
  return oracle_binary32;
}

}  // namespace collision_test
