// The counted bound: how many reduced fractions a cell can hold, from an exact count of lattice points.
#pragma once

#include <cstdint>

#include "collision/number_format.hpp"
#include "formats/run_shape.hpp"
#include "plan/planned_slice.hpp"

namespace collision::detail {

// sum_{i = 0}^{n - 1} floor((a i + b) / m), exactly, by the reduction of Euclid's algorithm: take
// the whole parts of a / m and b / m out, then count the same lattice points by the other axis,
// which swaps the roles of a and m. Each round at least halves the larger of a and m, so it ends
// after O(log m) rounds.
//
// Requires m >= 1, a < 2^26, b < m <= 2^51, n <= 2^26 and the result below 2^62: then every
// intermediate fits 64 bits (the proof is beside the code).
std::uint64_t floor_sum(std::uint64_t n, std::uint64_t m, std::uint64_t a, std::uint64_t b) noexcept;

// A positive dyadic rational numerator / 2^shift in lowest terms (numerator odd, or shift 0).
struct dyadic {
  std::uint64_t numerator;
  int shift;
};

// The lower edge of the cell of `key` (formats/cell_edges.hpp), exactly: to nearest the mean of
// `key - 1` and `key`, toward zero the value of `key`, upward that of `key - 1`. Requires key at
// most one past the largest finite value (whose value is then the one it would have without the
// format's special encodings).
dyadic boundary_below(std::uint32_t key, number_format format,
                      rounding_direction rounding = rounding_direction::nearest_even) noexcept;

// The lattice points (p, q) with 1 <= q <= n and low <= p / q <= high: exactly
// sum_q (floor(high q) - ceil(low q) + 1) = G(high) - G(low) + floor(n / 2^low.shift), where
// G(x) = sum_{q <= n} floor(x q), since ceil(y) = floor(y) + 1 - [y is whole] and low q is whole
// exactly when 2^low.shift divides q. Requires low <= high, high * n <= 2^26 and n <= 2^25.
std::uint64_t lattice_points(dyadic low, dyadic high, std::uint32_t n) noexcept;

// The most primes (2, 3, 5, 7, 11, 13) the counted bound sieves with: 2^6 terms.
inline constexpr int max_sieve_primes = 6;

// The counted bound: no cell of the slice holds more than this many reduced fractions p / q with
// p <= rows and q <= limit. Exact arithmetic only.
//
// 1. A cell is the closed interval between two rounding boundaries [low, high] (a quotient on a
//    boundary may round to the other side, which only makes the interval a superset; in every
//    rounding direction). Its fractions p / q with
//    p <= rows have q <= rows / low, so q <= Q = min(limit, floor(rows / low)); floor of the
//    rounded quotient is at least the floor of the exact one, rounding being monotone and whole
//    numbers exact.
// 2. The reduced pairs are among those that no prime of a set S divides twice (both p and q). By
//    inclusion and exclusion over the squarefree d whose primes are in S, those number
//    Y = sum_d mu(d) A(floor(Q / d)), where A(n) = lattice_points(low, high, n): the pairs that d
//    divides twice are d times the lattice points with q <= floor(Q / d). Y is exact, and every
//    prime added to S can only lower it (it counts a subset); with S the first s primes, Y is
//    about prod_{p in S} (1 - 1/p^2) of the lattice points, against 6/pi^2 for the reduced ones.
// 3. Cells in a run whose boundaries lie within 2^-12 of the run's lowest one share that lowest
//    boundary's Q (a larger Q for the others: still a bound), so that each inner boundary's G is
//    computed once for the two cells it closes.
// Requires 0 <= sieve_primes <= max_sieve_primes and rows <= shape.limit.
std::uint64_t counted_bound(const planned_slice& slice, const run_shape& shape, std::uint32_t rows,
                            int sieve_primes) noexcept;

}  // namespace collision::detail
