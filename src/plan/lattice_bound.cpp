// The counted bound: exact floor sums, lattice points in a cell, and the sieve over small primes.
#include "plan/lattice_bound.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <utility>

#include "checked/checked.hpp"
#include "formats/cell_edges.hpp"
#include "formats/format_layout.hpp"

namespace collision::detail {

// What the widths argued below take from the formats: boundaries of at most 26 significant bits
// (precision + 1), bounds of at most 2^24, so that a boundary is at least about 2^-25 and
// 2^shift at most 2^51.
constexpr bool widths_hold(const format_layout& f) { return f.precision + 1 <= 26 && f.max_limit <= (1u << 24); }
static_assert(widths_hold(binary32_layout) && widths_hold(bfloat16_layout) && widths_hold(binary16_layout) &&
              widths_hold(parametric_nearest_even));

std::uint64_t floor_sum(std::uint64_t n, std::uint64_t m, std::uint64_t a, std::uint64_t b) noexcept {
  // Why 64 bits suffice. Every amount added to `sum` is a non-negative part of the result, so it
  // is below 2^62 with the result. The first round leaves a < m and b < m with a < 2^26; each
  // later round starts from the last one's a as m, so from then on m < 2^26 and, after the whole
  // parts are taken out, a, b < m. The count n never grows: a new n is floor((a n + b) / m) <= n
  // when a < m and b < m. So a n + b < 2^26 * 2^26 + 2^51 < 2^53 in every round.
  COLLISION_ASSERT(m >= 1 && a < (std::uint64_t{1} << 26) && b < m && m <= (std::uint64_t{1} << 51) &&
                   n <= (std::uint64_t{1} << 26));
  std::uint64_t sum = 0;
  for (;;) {
    if (a >= m) {
      sum += n * (n - 1) / 2 * (a / m);
      a %= m;
    }
    if (b >= m) {
      sum += n * (b / m);
      b %= m;
    }
    COLLISION_ASSERT(a < m && b < m && a < (std::uint64_t{1} << 26) && b < (std::uint64_t{1} << 51));
    const std::uint64_t top = a * n + b;  // the last term's numerator, plus a
    if (top < m) return sum;
    n = top / m;
    b = top % m;
    std::swap(m, a);
  }
}

dyadic boundary_below(std::uint32_t key, number_format format, rounding_direction rounding) noexcept {
  // The edge is a positive double of at most 26 significant bits (cell_edges.hpp): its digits,
  // stripped of trailing zeros, and its exponent give the dyadic exactly.
  const double edge = lower_edge(key, format, rounding).value;
  int exponent = 0;
  const double mantissa = std::frexp(edge, &exponent);  // edge = mantissa * 2^exponent, 1/2 <= mantissa < 1
  std::uint64_t numerator = static_cast<std::uint64_t>(std::ldexp(mantissa, 53));
  int shift = 53 - exponent;
  const int zeros = std::min(std::countr_zero(numerator), std::max(shift, 0));
  numerator >>= zeros;
  shift -= zeros;
  if (shift < 0) {  // a whole number
    numerator <<= -shift;
    shift = 0;
  }
  return {numerator, shift};
}

namespace {

// G(x) = sum_{q = 1}^{n} floor(x q) for x = numerator / 2^shift: the terms q = 0 .. n of the floor
// sum, the first being 0.
std::uint64_t floor_multiples(dyadic x, std::uint32_t n) noexcept {
  return floor_sum(std::uint64_t{n} + 1, std::uint64_t{1} << x.shift, x.numerator, 0);
}

std::uint64_t whole_multiples(dyadic x, std::uint32_t n) noexcept {
  return x.shift >= 32 ? 0 : n >> x.shift;
}

// The lattice points with q <= n in the closed cell [low, high], from the two boundaries' G
// (header, lattice_points): the one sum that both lattice_points and counted_bound take, so that
// they cannot count a cell two ways.
std::uint64_t points_between(std::uint64_t low_sum, std::uint64_t high_sum, dyadic low, std::uint32_t n) noexcept {
  return high_sum - low_sum + whole_multiples(low, n);
}

struct sieve_term {
  std::uint32_t divisor;  // a squarefree product of sieving primes
  bool negative;          // mu(divisor) = -1
};

// The sieving terms in the order of their masks: those of the first s primes are the first 2^s.
struct sieve_terms {
  sieve_term terms[1 << max_sieve_primes];
  constexpr sieve_terms() : terms{} {
    constexpr std::uint32_t primes[max_sieve_primes] = {2, 3, 5, 7, 11, 13};
    for (int mask = 0; mask < (1 << max_sieve_primes); ++mask) {
      std::uint32_t divisor = 1;
      for (int p = 0; p < max_sieve_primes; ++p) {
        if ((mask >> p & 1) != 0) divisor *= primes[p];
      }
      terms[mask] = {divisor, (std::popcount(static_cast<unsigned>(mask)) & 1) != 0};
    }
  }
};
constexpr sieve_terms sieve{};

}  // namespace

std::uint64_t lattice_points(dyadic low, dyadic high, std::uint32_t n) noexcept {
  return points_between(floor_multiples(low, n), floor_multiples(high, n), low, n);
}

std::uint64_t counted_bound(const planned_slice& slice, const run_shape& shape, std::uint32_t rows,
                            int sieve_primes) noexcept {
  const number_format format = shape.format;
  const std::uint32_t limit = shape.limit;
  const int fraction_bits = shape.layout.fraction_bits();
  // Runs of normal cells span at most 2^(fraction_bits - 12) keys, each at most 2^-fraction_bits
  // of the binade's lowest value wide: within 2^-12 of the run's lowest boundary (header, step 3).
  const std::uint32_t run_keys = fraction_bits > 12 ? std::uint32_t{1} << (fraction_bits - 12) : 1;
  std::uint64_t highest = 0;
  dyadic low = boundary_below(slice.key_first, format, shape.rounding);
  std::uint32_t run_end = slice.key_first;  // the first key past the run
  std::uint32_t run_columns[1 << max_sieve_primes];
  std::uint64_t low_sums[1 << max_sieve_primes];
  bool low_known = false;  // low_sums holds the cell's lower boundary's G of every term
  for (std::uint32_t key = slice.key_first; key <= slice.key_last; ++key) {
    const dyadic high = boundary_below(key + 1, format, shape.rounding);
    // 1. A new run: its Q from the lowest boundary (header, step 1).
    if (key == run_end) {
      const double low_value = std::ldexp(static_cast<double>(low.numerator), -low.shift);
      const double columns = std::min<double>(limit, std::floor(static_cast<double>(rows) / low_value));
      if (columns < 1) break;  // no fraction with p <= rows reaches this cell or any above it
      // floor_sum's widths: high * Q <= (1 + 2^-7) rows < 2^26 for every cell of the run.
      COLLISION_ASSERT(high.numerator < (std::uint64_t{1} << 26) && high.shift <= 51 && columns <= (1u << 24));
      const key_bits bits(shape.layout, key);
      run_end = bits.is_subnormal() ? key + 1 : std::min<std::uint64_t>(std::uint64_t{key} + run_keys, bits.binade_end());
      for (int t = 0; t < (1 << sieve_primes); ++t) {
        run_columns[t] = static_cast<std::uint32_t>(columns) / sieve.terms[t].divisor;
      }
      low_known = false;
    }
    // 2. The sieve: one floor sum a term, the lower boundary's being the cell before's upper one.
    std::int64_t sieved = 0;
    for (int t = 0; t < (1 << sieve_primes); ++t) {
      const std::uint32_t n = run_columns[t];
      const std::uint64_t low_sum = low_known ? low_sums[t] : floor_multiples(low, n);
      const std::uint64_t high_sum = floor_multiples(high, n);
      const auto points = static_cast<std::int64_t>(points_between(low_sum, high_sum, low, n));
      sieved += sieve.terms[t].negative ? -points : points;
      low_sums[t] = high_sum;
    }
    highest = std::max(highest, static_cast<std::uint64_t>(sieved));
    low_known = true;
    low = high;
  }
  return highest;
}

}  // namespace collision::detail
