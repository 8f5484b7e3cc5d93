// The exact pruning rule: the count bound of a slice and the last row it must sweep.
#include "plan/pruning.hpp"

#include "checked/checked.hpp"
#include "plan/lattice_bound.hpp"
#include "plan/slice_plan.hpp"

#include <algorithm>
#include <cmath>

namespace collision::detail {

namespace {

// q = floor(rows / lower_boundary) >= the largest denominator, at most limit. A fraction i/j of
// the slice has i/j >= lower_boundary (equal only when the tie rounds into it), so j <= rows /
// lower_boundary; and the rounded quotient's floor is at least the exact one's, since rounding is
// monotone and whole numbers are exact.
double largest_denominator(const planned_slice& slice, std::uint32_t limit, std::uint32_t rows) noexcept {
  const double q = std::floor(static_cast<double>(rows) / slice.lower_boundary);
  return q > limit ? limit : q;
}

// The least of (2d) and (2e), each raised by 2^-40 before the floor: their dozen roundings of
// 2^-53 each move them by less than 2^-48 of themselves, so the result stays an upper bound.
double windowed_bound(double w, double q, double plain, const denominator_windows& windows) noexcept {
  const double sigma_of_windows = static_cast<double>(windows.width) / windows.fractions;
  const double shifted = q + (windows.fractions - 1) * sigma_of_windows;  // q'
  // (2e), with the whole sigma.
  const double integral = 1 + std::sqrt(w * shifted * shifted * (1 + shifted / (3 * sigma_of_windows)));
  const double by_integral = std::floor(integral * (1 + 0x1p-40));
  // (2d), with sigma capped where it is least.
  const double sigma = std::min(sigma_of_windows, 1.5 / (w * shifted));
  const double c = sigma * shifted - sigma * sigma * plain / 3;
  const double denominator = 1 + w * c;
  if (denominator <= 1) return by_integral;
  const double by_means = std::floor((w * shifted * shifted + w * sigma * shifted + 2) / denominator * (1 + 0x1p-40));
  return std::min(by_means, by_integral);
}

// The least counted bound at `row` that the memo holds or that pays to count with more sieving
// primes, stopping once it falls below k (last_row_needed, pruning.hpp). Sieving by s primes costs
// 2^s floor sums a cell, each as much as some sixty to a hundred and thirty pairs of the walk
// (taken as 64): s primes are tried only while the pairs of the rows the count may spare are at
// least four times that. Each try sieves every
// cell in full, so that a k shown out of reach is lowered to a close bound, not to just below k.
std::uint64_t counted_bound_for(const planned_slice& slice, const run_shape& shape, std::uint32_t rows_done,
                                std::uint32_t row, std::uint64_t k, counted_bound_memo& memo) noexcept {
  constexpr double pairs_per_floor_sum = 64;
  constexpr double least_gain = 4;
  const bool counted_here = memo.rows == row;
  if (memo.rows >= row) {
    if (memo.highest < k) return memo.highest;
    const bool sieved_fully = memo.sieve_primes >= max_sieve_primes;
    if (sieved_fully && row > memo.rows - memo.rows / 8) return memo.highest;
  }
  const double cells = static_cast<double>(slice.key_last - slice.key_first) + 1;
  const double pairs_left = estimated_pairs_in_rows(slice, shape.limit, rows_done, row);
  // One prime first: most slices are then out of reach already, for half the sums of two primes.
  constexpr int sieve_steps[] = {1, 2, 4, max_sieve_primes};
  int primes = counted_here ? memo.sieve_primes : 0;
  std::uint64_t highest = counted_here ? memo.highest : UINT64_MAX;
  for (int step = 0; primes < max_sieve_primes; ++step) {
    if (sieve_steps[step] <= primes) continue;
    const int next = sieve_steps[step];
    if (pairs_left < least_gain * pairs_per_floor_sum * cells * static_cast<double>(1 << next)) break;
    primes = next;
    highest = std::min(highest, counted_bound(slice, shape, row, primes));
    if (highest < k) break;
  }
  if (highest == UINT64_MAX) return highest;  // nothing counted
  memo.rows = row;
  memo.highest = highest;
  memo.sieve_primes = primes;
  return highest;
}

}  // namespace

std::uint64_t count_bound_by_row(const planned_slice& slice, std::uint32_t limit, std::uint32_t rows) noexcept {
  // 1. w * q^2 and w * q are exact: q <= 2^24, so q^2 < 2^49, and w is a power of two.
  const double q = largest_denominator(slice, limit, rows);
  const double w = slice.widest_cell;
  COLLISION_ASSERT(q <= 0x1p24 && std::ldexp(1.0, std::ilogb(w)) == w);
  const double spread = w * q * q;
  if (spread >= 0x1p63) return UINT64_MAX;
  const std::uint64_t plain = 1 + static_cast<std::uint64_t>(spread);
  if (w * q >= 1) return plain;
  // 2. A cell may always hold one fraction; (2d) holds for m >= 2 only.
  const double sharper = windowed_bound(w, q, static_cast<double>(plain), {slice.window_width, slice.window_fractions});
  return std::min(plain, std::max<std::uint64_t>(1, static_cast<std::uint64_t>(sharper)));
}

denominator_windows denominator_windows_of(const planned_slice& slice, std::uint32_t limit) noexcept {
  const double q = largest_denominator(slice, limit, limit);
  const double w = slice.widest_cell;
  const double wq = w * q;
  denominator_windows best;
  if (wq >= 1) return best;
  const double plain = 1 + std::floor(w * q * q);
  double best_bound = windowed_bound(w, q, plain, best);
  const auto consider = [&](std::uint32_t width, double fractions) {
    if (fractions > width) return;  // windows of one fraction each do as well
    const denominator_windows candidate{width, static_cast<std::uint32_t>(fractions)};
    const double bound = windowed_bound(w, q, plain, candidate);
    if (bound < best_bound) {
      best = candidate;
      best_bound = bound;
    }
  };
  // Windows of width e + 1 take g_1 .. g_e. For one h the widest window bounds best (a larger
  // sigma lowers both (2d) and (2e)), so a width is tried only where the next e would raise h.
  // e * boundary is exact (a boundary has at most 26 significant bits, e below 2^8); the one
  // rounding of each difference is within 2^-53 of it, which the margins of 2^-40 cover.
  const auto fractions_for = [&](double least_g) -> double {
    if (least_g == 0) return INFINITY;
    return least_g >= wq * (1 + 0x1p-40) ? 1.0 : 1 + std::floor(wq / least_g * (1 + 0x1p-40));
  };
  double least_g = INFINITY;  // G, the least g_e so far
  double fractions = 1;       // h for windows of width e + 1
  // h changes only where G does, so h is worked out again only there: most widths leave G as it
  // was, and h then costs a division each.
  for (std::uint32_t e = 1; e < max_window_width; ++e) {
    const double low = e * slice.lower_boundary;
    const double high = e * slice.upper_boundary;
    const double multiple = std::ceil(low);  // e times the least multiple of 1/e at or above the slice
    const double g = multiple <= high ? 0.0 : std::min(multiple - high, low - (multiple - 1));
    if (!(g < least_g)) continue;  // G = min(G, g) as it was
    least_g = g;
    const double next = fractions_for(least_g);
    if (next != fractions) {
      consider(e, fractions);  // the widest window with the old h
      fractions = next;
    }
    if (least_g == 0) return best;
  }
  consider(max_window_width, fractions);
  return best;
}

std::uint32_t last_row_needed(const planned_slice& slice, const run_shape& shape, const record_table& records,
                              std::uint32_t rows_done, std::uint64_t slice_highest,
                              std::uint64_t& highest_relevant, counted_bound_memo* counted) noexcept {
  const std::uint32_t limit = shape.limit;
  const std::uint64_t lowest = std::max<std::uint64_t>(slice_highest + 1, 3);
  for (std::uint64_t& k = highest_relevant; k >= lowest;) {
    const std::uint64_t code = records.pair_code(k);
    const std::uint32_t row = code != 0 ? code_row(code) : limit;
    if (row <= rows_done) return 0;
    std::uint64_t bound = count_bound_by_row(slice, limit, row);
    if (bound >= k && counted != nullptr) bound = std::min(bound, counted_bound_for(slice, shape, rows_done, row, k, *counted));
    if (bound >= k) return row;
    // Every count from bound + 1 up to k is out of reach too: its row is at most this one, so its
    // bound at most this bound. The scan goes on from there, not one count lower; it falls at
    // every step, or it would never end.
    COLLISION_ASSERT(bound < k);
    k = bound;
  }
  return 0;
}

}  // namespace collision::detail
