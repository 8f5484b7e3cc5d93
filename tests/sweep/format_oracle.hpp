// Test oracle: the key a quotient i/j rounds to in any binary format and rounding direction, in
// exact integer arithmetic from the format's description alone, and the literal walk over it.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace collision_test {

// A format as its description gives it: a sign bit (unused here), X exponent bits, Y fraction bits,
// bias 2^(X-1) - 1, subnormals in exponent field 0, and a top that is one of three kinds.
enum class format_top {
  ieee,          // the top exponent field holds the infinities and NaNs
  single_nan,    // no infinities; of the top exponent field only the all-ones fraction is a NaN
  all_finite,    // no infinities or NaNs: every pattern is a number
};

struct described_format {
  std::string name;  // as the command line names it
  int exponent_bits;
  int fraction_bits;
  format_top top;
};

// The rounding directions, as the command line names them.
enum class oracle_rounding { nearest_even, nearest_away, toward_zero, upward };
inline constexpr oracle_rounding oracle_roundings[] = {oracle_rounding::nearest_even, oracle_rounding::nearest_away,
                                                       oracle_rounding::toward_zero, oracle_rounding::upward};
inline std::string oracle_rounding_name(oracle_rounding r) {
  switch (r) {
    case oracle_rounding::nearest_even: return "nearest-even";
    case oracle_rounding::nearest_away: return "nearest-away";
    case oracle_rounding::toward_zero: return "toward-zero";
    case oracle_rounding::upward: return "upward";
  }
  return "?";
}

// The named formats (the OCP element formats as the OCP Microscaling Formats tables describe them)
// and three given by parameters.
inline const std::vector<described_format>& described_formats() {
  static const std::vector<described_format> formats = {
      {"binary32", 8, 23, format_top::ieee},       {"bfloat16", 8, 7, format_top::ieee},
      {"binary16", 5, 10, format_top::ieee},       {"tf32", 8, 10, format_top::ieee},
      {"fp8-e4m3", 4, 3, format_top::single_nan},  {"fp8-e5m2", 5, 2, format_top::ieee},
      {"fp6-e3m2", 3, 2, format_top::all_finite},  {"fp6-e2m3", 2, 3, format_top::all_finite},
      {"fp4-e2m1", 2, 1, format_top::all_finite},  {"e3m4", 3, 4, format_top::ieee},
      {"e6m9", 6, 9, format_top::ieee},            {"e8m15", 8, 15, format_top::ieee},
  };
  return formats;
}

__extension__ typedef unsigned __int128 oracle_u128;  // a GCC type: -Wpedantic stays quiet

// The largest finite value as significand * 2^exponent, both integers.
struct oracle_value {
  std::uint64_t significand;
  int exponent;
};

inline int oracle_bias(const described_format& f) { return (1 << (f.exponent_bits - 1)) - 1; }

// The top exponent field that holds numbers, and its largest fraction field.
inline std::uint32_t top_field(const described_format& f) {
  const std::uint32_t all_ones = (1u << f.exponent_bits) - 1;
  return f.top == format_top::ieee ? all_ones - 1 : all_ones;
}
inline std::uint32_t top_fraction(const described_format& f) {
  const std::uint32_t all_ones = (1u << f.fraction_bits) - 1;
  return f.top == format_top::single_nan ? all_ones - 1 : all_ones;
}

inline std::uint32_t largest_finite_key(const described_format& f) {
  return (top_field(f) << f.fraction_bits) | top_fraction(f);
}

inline oracle_value largest_finite_value(const described_format& f) {
  return {(std::uint64_t{1} << f.fraction_bits) | top_fraction(f),
          static_cast<int>(top_field(f)) - oracle_bias(f) - f.fraction_bits};
}

// The largest bound N: min(2^24, largest finite), so that every quotient i/j <= N is finite.
inline std::uint32_t oracle_max_limit(const described_format& f) {
  const oracle_value top = largest_finite_value(f);
  const oracle_u128 whole = top.exponent >= 0 ? oracle_u128{top.significand} << top.exponent
                                              : oracle_u128{top.significand} >> -top.exponent;
  return whole >= (oracle_u128{1} << 24) ? (1u << 24) : static_cast<std::uint32_t>(whole);
}

// The key (bit pattern, sign 0) of the value that i/j rounds to, 1 <= i, j <= oracle_max_limit(f).
inline std::uint32_t described_key(std::uint64_t i, std::uint64_t j, const described_format& f, oracle_rounding r) {
  const int min_exponent = 1 - oracle_bias(f);
  // The binade: 2^e <= i/j < 2^(e+1).
  int e = 0;
  if (i >= j) {
    while (oracle_u128{i} >= (oracle_u128{j} << (e + 1))) ++e;
  } else {
    while ((oracle_u128{i} << -e) < j) --e;
  }
  const int scale = e < min_exponent ? min_exponent : e;  // subnormals keep the smallest spacing
  // i/j = (q + rest / denominator) * 2^(scale - fraction_bits), q the significand cut down.
  const int shift = f.fraction_bits - scale;
  const oracle_u128 numerator = shift >= 0 ? oracle_u128{i} << shift : oracle_u128{i};
  const oracle_u128 denominator = shift >= 0 ? oracle_u128{j} : oracle_u128{j} << -shift;
  oracle_u128 q = numerator / denominator;
  const oracle_u128 rest = numerator % denominator;
  bool up = false;
  switch (r) {
    case oracle_rounding::nearest_even: up = 2 * rest > denominator || (2 * rest == denominator && (q & 1) != 0); break;
    case oracle_rounding::nearest_away: up = 2 * rest >= denominator; break;
    case oracle_rounding::toward_zero: up = false; break;
    case oracle_rounding::upward: up = rest != 0; break;
  }
  if (up) ++q;
  // q * 2^(scale - fraction_bits): q < 2^fraction_bits is a subnormal (field 0), q = 2^(Y+1) a
  // carry into the next binade.
  const oracle_u128 hidden = oracle_u128{1} << f.fraction_bits;
  int field_exponent = scale;
  if (q == hidden << 1) {
    q = hidden;
    ++field_exponent;
  }
  if (q < hidden) return static_cast<std::uint32_t>(q);
  const std::uint32_t field = static_cast<std::uint32_t>(field_exponent + oracle_bias(f));
  return (field << f.fraction_bits) | static_cast<std::uint32_t>(q - hidden);
}

struct oracle_line {
  std::uint64_t count;
  std::uint32_t numerator;
  std::uint32_t denominator;
  friend bool operator==(const oracle_line&, const oracle_line&) = default;
};

struct oracle_walk_result {
  std::vector<oracle_line> lines;
  std::map<std::uint32_t, std::uint64_t> count_by_key;  // the fractions on each value
};

inline std::uint32_t oracle_gcd(std::uint32_t a, std::uint32_t b) {
  while (b != 0) {
    const std::uint32_t t = a % b;
    a = b;
    b = t;
  }
  return a;
}

// Every pair (i, j), i then j ascending, Euclid for each, the key of each reduced one, a line each
// time a count passes the highest so far (counts from 3 on).
inline oracle_walk_result oracle_walk(std::uint32_t limit, const described_format& f, oracle_rounding r) {
  oracle_walk_result result;
  std::uint64_t record = 2;
  for (std::uint32_t i = 1; i <= limit; ++i) {
    for (std::uint32_t j = 1; j <= limit; ++j) {
      if (oracle_gcd(i, j) != 1) continue;
      const std::uint64_t count = ++result.count_by_key[described_key(i, j, f, r)];
      if (count > record) {
        record = count;
        result.lines.push_back({count, i, j});
      }
    }
  }
  return result;
}

}  // namespace collision_test
