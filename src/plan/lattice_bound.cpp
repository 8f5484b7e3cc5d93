// The counted bound: exact floor sums, lattice points in a cell, and the sieve over small primes.
#include "plan/lattice_bound.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <utility>

namespace collision::detail {

std::uint64_t floor_sum(std::uint64_t n, std::uint64_t m, std::uint64_t a, std::uint64_t b) noexcept {
  // Why 64 bits suffice. Every amount added to `sum` is a non-negative part of the result, so it
  // is below 2^62 with the result. The first round leaves a < m and b < m with a < 2^26; each
  // later round starts from the last one's a as m, so from then on m < 2^26 and, after the whole
  // parts are taken out, a, b < m. The count n never grows: a new n is floor((a n + b) / m) <= n
  // when a < m and b < m. So a n + b < 2^26 * 2^26 + 2^51 < 2^53 in every round.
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
    const std::uint64_t top = a * n + b;  // the last term's numerator, plus a
    if (top < m) return sum;
    n = top / m;
    b = top % m;
    std::swap(m, a);
  }
}

dyadic dyadic_of(double value) noexcept {
  int exponent = 0;
  const double fraction = std::frexp(value, &exponent);  // value = fraction * 2^exponent
  auto numerator = static_cast<std::uint64_t>(std::ldexp(fraction, 53));
  int shift = 53 - exponent;
  const int zeros = std::min(std::countr_zero(numerator), std::max(shift, 0));
  numerator >>= zeros;
  shift -= zeros;
  if (shift < 0) {  // a whole number; 26 significant bits keep it below 2^26 here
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

struct sieve_term {
  std::uint32_t divisor;  // a squarefree product of sieving primes
  bool negative;          // mu(divisor) = -1
};

}  // namespace

std::uint64_t lattice_points(dyadic low, dyadic high, std::uint32_t n) noexcept {
  return floor_multiples(high, n) - floor_multiples(low, n) + whole_multiples(low, n);
}

std::uint64_t counted_bound(const slice_task& slice, number_format format, std::uint32_t limit,
                            std::uint32_t rows, int sieve_primes) noexcept {
  static constexpr std::uint32_t primes[max_sieve_primes] = {2, 3, 5, 7, 11, 13};
  // 1. The terms of the sieve: every squarefree d of the chosen primes, with the sign mu(d).
  sieve_term terms[1 << max_sieve_primes];
  const int term_count = 1 << sieve_primes;
  for (int mask = 0; mask < term_count; ++mask) {
    std::uint32_t divisor = 1;
    for (int p = 0; p < sieve_primes; ++p) {
      if ((mask >> p & 1) != 0) divisor *= primes[p];
    }
    terms[mask] = {divisor, (std::popcount(static_cast<unsigned>(mask)) & 1) != 0};
  }

  // 2. The cells in key order, each closing at the next boundary. Within a run the lower
  //    boundary's G of each term is the upper one of the cell before.
  const std::uint32_t cells = slice.key_last - slice.key_first + 1;
  std::uint64_t highest = 0;
  double low_value = slice.lower_boundary;
  dyadic low = dyadic_of(low_value);
  double run_ceiling = -1;  // no run yet
  std::uint32_t run_columns[1 << max_sieve_primes];
  std::uint64_t low_sums[1 << max_sieve_primes];
  for (std::uint32_t t = 0; t < cells; ++t) {
    const std::uint32_t key = slice.key_first + t;
    const double high_value =
        t + 1 == cells ? slice.upper_boundary : (key_value(key, format) + key_value(key + 1, format)) / 2;
    const dyadic high = dyadic_of(high_value);
    if (high_value > run_ceiling) {
      // A new run: its Q from the cell's lower boundary (step 1 of the header).
      const double columns = std::min<double>(limit, std::floor(static_cast<double>(rows) / low_value));
      if (columns < 1) break;  // no fraction with p <= rows reaches this cell or any above it
      run_ceiling = low_value * (1 + 0x1p-12);
      for (int k = 0; k < term_count; ++k) {
        run_columns[k] = static_cast<std::uint32_t>(columns) / terms[k].divisor;
        low_sums[k] = floor_multiples(low, run_columns[k]);
      }
    }
    std::int64_t sieved = 0;
    for (int k = 0; k < term_count; ++k) {
      const std::uint64_t high_sum = floor_multiples(high, run_columns[k]);
      const auto points = static_cast<std::int64_t>(high_sum - low_sums[k] + whole_multiples(low, run_columns[k]));
      sieved += terms[k].negative ? -points : points;
      low_sums[k] = high_sum;
    }
    highest = std::max(highest, static_cast<std::uint64_t>(sieved));
    low_value = high_value;
    low = high;
  }
  return highest;
}

}  // namespace collision::detail
