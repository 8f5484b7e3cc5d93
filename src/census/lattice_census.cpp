// The census of every value by Möbius inversion: floor sums for the small divisors, one pass over
// small pairs for the large ones, and the pieces of the key space each given the cheaper split.
#include "census/lattice_census.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <exception>
#include <mutex>
#include <numeric>
#include <stdexcept>
#include <thread>

#include "checked/checked.hpp"
#include "formats/cell_edges.hpp"
#include "formats/format_layout.hpp"
#include "formats/format_rounding.hpp"

namespace collision::detail {

// Why the census is exact.
//
// 1. Let a cell be the set of positive reals that round to one key: the interval between its
//    edges lo = boundary_below(key) and hi = boundary_below(key + 1) (formats/cell_edges.hpp),
//    each end in the cell or not as the direction says. To nearest, ties to even, [lo, hi] for an
//    even key and (lo, hi) for an odd one (key parity is significand parity, also across a
//    binade's opening and into the subnormals); ties away, [lo, hi); toward zero [v, v+) and
//    upward (v-, v], the edges being values.
// 2. Every pair (i, j) in [1, N]^2 is g (a, b) with g = gcd(i, j) and (a, b) reduced, and the sum
//    of mu(d) over the divisors d of g is 1 when g = 1 and 0 otherwise. So the reduced fractions
//    in a cell number C = sum_{d = 1..N} mu(d) L(floor(N / d)), where L(m) counts every pair
//    (a, b) in [1, m]^2 with a / b in the cell: (i, j) = d (a, b) with both i, j <= N exactly
//    when a, b <= floor(N / d). Both bounds count: a <= m as well as b <= m.
// 3. With G(x, m) = #{(a, b) in [1, m]^2 : a <= x b} and E(x, m) = #{a = x b}, the pairs below
//    lo number G(lo) - E(lo), so L = G(hi) - [hi outside] E(hi) - G(lo) + [lo inside] E(lo): one G
//    per edge and term, shared by the two cells that meet there (pairs_at_or_below, pairs_on).
// 4. The split D: the terms d <= D are taken as in 3, gathered by m = floor(N / d) (their weights
//    add up). For d > D, swap the sums: a pair (a, b) with larger member t = max(a, b) lies in
//    [1, floor(N / d)]^2 exactly when d <= floor(N / t), so its weight is
//    sum_{D < d <= floor(N / t)} mu(d) = M(floor(N / t)) - M(D), non-zero only when
//    t <= P = floor(N / (D + 1)). One pass over the pairs of [1, P]^2 whose quotient lands in the
//    piece, each added with that weight to the key it rounds to (by the rounding itself, so ties
//    need no second thought), gives the rest of the sum exactly. D = 0 is the pass alone, over
//    all of [1, N]^2 (cheap where cells hold few fractions); D >= N is floor sums alone.
// 5. Widths: a boundary has at most precision + 1 <= 26 significant bits and lies between 2^-25
//    and 2^25 (bounds up to 2^24); m <= N <= 2^24; every L <= m^2 <= 2^48, and the sum of
//    |mu(d)| L over d is at most sum_d (N/d)^2 < 1.65 N^2 < 2^49, so every partial sum of a count
//    fits a signed 64-bit integer. |M(n)| <= n fits 32 bits for the pass's weights, whose partial
//    sums per key stay below the count of pairs times N < 2^49 as well.
constexpr bool census_widths_hold(const format_layout& f) {
  return f.precision + 1 <= 26 && f.max_limit <= (std::uint32_t{1} << 24);
}
static_assert(census_widths_hold(binary32_layout) && census_widths_hold(bfloat16_layout) &&
              census_widths_hold(binary16_layout) && census_widths_hold(parametric_nearest_even));

namespace {

__extension__ typedef unsigned __int128 u128;  // a GCC type: -Wpedantic stays quiet

bool below_one(dyadic x) noexcept { return x.shift > 0 && x.numerator < (std::uint64_t{1} << x.shift); }

// floor(x * t) and ceil(x * t) for a boundary x and t <= 2^25.
std::uint64_t floor_times(dyadic x, std::uint64_t t) noexcept {
  return static_cast<std::uint64_t>((u128{x.numerator} * t) >> x.shift);
}
std::uint64_t ceil_times(dyadic x, std::uint64_t t) noexcept {
  const u128 mask = (u128{1} << x.shift) - 1;
  return static_cast<std::uint64_t>(((u128{x.numerator} * t) + mask) >> x.shift);
}
// floor(t / x) and ceil(t / x).
std::uint64_t floor_over(std::uint64_t t, dyadic x) noexcept {
  return static_cast<std::uint64_t>((u128{t} << x.shift) / x.numerator);
}
std::uint64_t ceil_over(std::uint64_t t, dyadic x) noexcept {
  return static_cast<std::uint64_t>(((u128{t} << x.shift) + x.numerator - 1) / x.numerator);
}

// Whether some pair of [1, m]^2 can have its quotient in [low, high]: 1/m <= high and low <= m.
bool reachable(dyadic low, dyadic high, std::uint32_t m) noexcept {
  return (u128{high.numerator} * m >= (u128{1} << high.shift)) && (u128{low.numerator} <= (u128{m} << low.shift));
}

// Whether each end of the cell of `key` belongs to it (step 1).
struct cell_ends {
  bool low_inside;
  bool high_inside;
};
cell_ends ends_of(std::uint32_t key, const run_shape& shape) noexcept {
  return {lower_edge(key, shape.format, shape.rounding).inside, upper_edge(key, shape.format, shape.rounding).inside};
}

// The same by the rule of each direction, without the edges' values: ties to even put both ends
// in the cell of an even key and neither in that of an odd one; ties away and toward zero put the
// lower end in, upward the upper one. (Below 2^-24, where the smallest cells' lower edges stand
// in for zero, no quotient lies on an edge, so the rule there is moot.)
cell_ends ends_by_rule(std::uint32_t key, rounding_direction rounding) noexcept {
  switch (rounding) {
    case rounding_direction::nearest_even: return {(key & 1) == 0, (key & 1) == 0};
    case rounding_direction::nearest_away:
    case rounding_direction::toward_zero: return {true, false};
    case rounding_direction::upward: break;
  }
  return {false, true};
}

// L(m) of step 3 for the cell between low and high.
std::int64_t cell_points(dyadic low, dyadic high, cell_ends ends, std::uint32_t m) noexcept {
  const auto g_low = static_cast<std::int64_t>(pairs_at_or_below(low, m));
  const auto g_high = static_cast<std::int64_t>(pairs_at_or_below(high, m));
  return g_high - (ends.high_inside ? 0 : static_cast<std::int64_t>(pairs_on(high, m))) - g_low +
         (ends.low_inside ? static_cast<std::int64_t>(pairs_on(low, m)) : 0);
}

// Cost model of a piece, in nanoseconds of one thread; only the choice of split and the order of
// the pieces depend on it, never a count. bench/census_costs.cpp times each part alone; these
// are the figures with which whole censuses at 10^6 ran fastest (docs/bench/2027-01-03-census.md).
constexpr double floor_sum_ns = 55;   // one pairs_at_or_below
constexpr double pair_ns = 1.6;       // one pair of the pass
constexpr double row_ns = 12;          // one row of the pass, found empty or not

// Keys per piece: counts of 8 bytes for 2^16 keys stay within a core's L2 cache while the pass
// scatters into them.
constexpr std::uint32_t piece_keys = std::uint32_t{1} << 16;

}  // namespace

// Sieved as in reduced_fraction_count (fraction_counts.cpp), with mu for phi.
mertens_quotients::mertens_quotients(std::uint32_t limit) : limit_(limit) {
  const std::uint64_t n = limit;
  const double root = std::cbrt(static_cast<double>(n));
  // At least sqrt(n): then every floor(n / k) above the sieve has k <= n / (small_end + 1); and
  // at least 1024, so that small bounds sieve every split a piece or a test may take.
  const std::uint64_t small_end = std::max<std::uint64_t>(
      {1024, static_cast<std::uint64_t>(root * root), static_cast<std::uint64_t>(std::sqrt(static_cast<double>(n))) + 1});
  std::vector<std::int8_t> mu(small_end + 1, 1);
  std::vector<bool> composite(small_end + 1, false);
  for (std::uint64_t p = 2; p <= small_end; ++p) {
    if (composite[p]) continue;
    for (std::uint64_t multiple = p; multiple <= small_end; multiple += p) {
      if (multiple != p) composite[multiple] = true;
      mu[multiple] = static_cast<std::int8_t>(-mu[multiple]);
    }
    for (std::uint64_t square = p * p, multiple = square; multiple <= small_end; multiple += square) mu[multiple] = 0;
  }
  small_.assign(small_end + 1, 0);
  for (std::uint64_t m = 1; m <= small_end; ++m) small_[m] = small_[m - 1] + mu[m];
  if (n < small_end) return;
  // large_[k] = M(floor(n / k)) for floor(n / k) > small_end, k descending: M(v) = 1 - sum_{g >= 2} M(floor(v / g)),
  // and floor(floor(n / k) / g) = floor(n / (k g)).
  const std::uint64_t large_end = n / (small_end + 1);
  large_.assign(large_end + 1, 0);
  for (std::uint64_t k = large_end; k >= 1; --k) {
    const std::uint64_t v = n / k;
    std::int64_t total = 1;
    for (std::uint64_t g = 2; g <= v;) {
      const std::uint64_t q = v / g;
      const std::uint64_t g_last = v / q;
      total -= static_cast<std::int64_t>(g_last - g + 1) * (q <= small_end ? small_[q] : large_[k * g]);
      g = g_last + 1;
    }
    large_[k] = total;
  }
}

std::int64_t mertens_quotients::at(std::uint32_t n) const noexcept {
  if (n < small_.size()) return small_[n];
  const std::uint32_t k = limit_ / n;
  COLLISION_ASSERT(k >= 1 && limit_ / k == n && k < large_.size());
  return large_[k];
}

std::uint64_t pairs_at_or_below(dyadic x, std::uint32_t m) noexcept {
  COLLISION_ASSERT(x.numerator < (std::uint64_t{1} << 26) && x.shift <= 51 && m <= (std::uint32_t{1} << 24));
  // Below 1, floor(x b) < b <= m: sum_{b = 0..m} floor(x b) is the whole of it.
  if (below_one(x)) return floor_sum(std::uint64_t{m} + 1, std::uint64_t{1} << x.shift, x.numerator, 0);
  // From 1 up, 2^shift <= numerator < 2^26, so shift <= 25: the rows b with x b < m, that is
  // numerator b < m 2^shift (< 2^49), take floor(x b); the other m - rows take m each.
  COLLISION_ASSERT(x.shift <= 25);
  const std::uint64_t rows = ((std::uint64_t{m} << x.shift) - 1) / x.numerator;  // < m, as x >= 1
  COLLISION_ASSERT(rows < std::max<std::uint32_t>(m, 1) || m == 0);
  return floor_sum(rows + 1, std::uint64_t{1} << x.shift, x.numerator, 0) + (m - rows) * std::uint64_t{m};
}

std::uint64_t pairs_on(dyadic x, std::uint32_t m) noexcept {
  // x = numerator / 2^shift in lowest terms: a = t numerator, b = t 2^shift, t >= 1.
  if (x.shift >= 32) return 0;
  return std::min<std::uint64_t>(m >> x.shift, m / x.numerator);
}

namespace {

// q = floor(top / m) and top - q m for top < 2^53 and m >= 1, by a product with 1 / m corrected
// exactly: top is exact as a double; for m = 1 so is the product, and for m >= 2 the quotient is
// below 2^52 while 1 / m and the product each carry a relative error of at most 2^-53, so the
// product is within one of top / m and its truncation within one of q. The remainder in signed
// 64-bit integers (|top - q' m| <= m < 2^53) decides the one step.
struct by_divisor {
  std::uint64_t m;
  double inverse;
  explicit by_divisor(std::uint64_t divisor) noexcept : m(divisor), inverse(1.0 / static_cast<double>(divisor)) {}
  std::uint64_t quotient(std::uint64_t top, std::uint64_t& remainder) const noexcept {
    COLLISION_ASSERT(top < (std::uint64_t{1} << 53));
    auto q = static_cast<std::uint64_t>(static_cast<double>(top) * inverse);
    auto r = static_cast<std::int64_t>(top) - static_cast<std::int64_t>(q * m);
    if (r < 0) {
      --q;
      r += static_cast<std::int64_t>(m);
    } else if (r >= static_cast<std::int64_t>(m)) {
      ++q;
      r -= static_cast<std::int64_t>(m);
    }
    COLLISION_ASSERT(r >= 0 && r < static_cast<std::int64_t>(m));
    remainder = static_cast<std::uint64_t>(r);
    return q;
  }
};

}  // namespace

void pairs_at_or_below_all(dyadic x, std::span<const std::uint32_t> columns, std::span<std::uint64_t> sums) noexcept {
  // floor_sum's reduction (plan/lattice_bound.cpp) run for every m at once: the slopes a / m of
  // its rounds depend on x alone, so each round divides every term's figures by one m, through
  // one reciprocal; only the counts n and offsets b differ from term to term. The widths are
  // floor_sum's: a n + b < 2^53 in every round.
  COLLISION_ASSERT(x.numerator < (std::uint64_t{1} << 26) && x.shift <= 51 && columns.size() == sums.size());
  constexpr std::size_t most_terms = 1 << 14;
  COLLISION_ASSERT(columns.size() <= most_terms);
  std::uint64_t n[most_terms];
  std::uint64_t b[most_terms];
  std::size_t live[most_terms];
  std::size_t live_count = 0;
  const bool below = below_one(x);
  const by_divisor by_numerator(x.numerator);
  for (std::size_t t = 0; t < columns.size(); ++t) {
    const std::uint64_t m = columns[t];
    std::uint64_t rows = m;
    sums[t] = 0;
    if (!below) {
      // The rows b with x b < m (pairs_at_or_below): m 2^shift < 2^49.
      std::uint64_t unused = 0;
      rows = m == 0 ? 0 : by_numerator.quotient((m << x.shift) - 1, unused);
      sums[t] = (m - rows) * m;
    }
    n[t] = rows + 1;
    b[t] = 0;
    live[live_count++] = t;
  }
  std::uint64_t a = x.numerator;
  std::uint64_t m = std::uint64_t{1} << x.shift;
  while (live_count > 0) {
    const by_divisor by_m(m);
    const std::uint64_t whole = a / m;
    a %= m;
    std::size_t kept = 0;
    for (std::size_t l = 0; l < live_count; ++l) {
      const std::size_t t = live[l];
      std::uint64_t count = n[t];
      std::uint64_t offset = b[t];
      std::uint64_t sum = sums[t] + count * (count - 1) / 2 * whole;
      if (offset >= m) {
        std::uint64_t rest = 0;
        sum += count * by_m.quotient(offset, rest);
        offset = rest;
      }
      sums[t] = sum;
      const std::uint64_t top = a * count + offset;
      if (top < m) continue;
      std::uint64_t rest = 0;
      n[t] = by_m.quotient(top, rest);
      b[t] = rest;
      live[kept++] = t;
    }
    live_count = kept;
    std::swap(m, a);
  }
}

std::vector<inversion_term> inversion_terms(const mertens_quotients& mertens, std::uint32_t split) {
  const std::uint32_t n = mertens.limit();
  const std::uint32_t last = std::min(split, n);
  std::vector<inversion_term> terms;
  std::int64_t before = 0;  // M(d - 1)
  for (std::uint32_t d = 1; d <= last;) {
    const std::uint32_t columns = n / d;
    const std::uint32_t d_end = std::min(last, n / columns);
    // M(d_end): d_end is floor(n / columns), or the split, which a split never exceeds the sieve but at n.
    const std::int64_t through = mertens.at(d_end);
    if (through != before) terms.push_back({columns, through - before});
    before = through;
    d = d_end + 1;
  }
  return terms;
}

value_counter::value_counter(const run_shape& shape)
    : shape_(shape), mertens_(shape.limit), terms_(inversion_terms(mertens_, shape.limit)) {}

std::uint64_t value_counter::count(std::uint32_t key) const {
  if (!shape_.keys.contains(key)) return 0;
  const dyadic low = boundary_below(key, shape_.format, shape_.rounding);
  const dyadic high = boundary_below(key + 1, shape_.format, shape_.rounding);
  const cell_ends ends = ends_of(key, shape_);
  std::int64_t count = 0;
  for (const inversion_term& t : terms_) {
    if (reachable(low, high, t.columns)) count += t.weight * cell_points(low, high, ends, t.columns);
  }
  if (count < 0) throw std::logic_error("the census counted a negative number of fractions");
  return static_cast<std::uint64_t>(count);
}

lattice_census::lattice_census(const run_shape& shape)
    : shape_(shape), limit_(shape.limit), mertens_(shape.limit) {
  const std::uint32_t limit = limit_;
  const std::uint32_t key_first = shape.keys.first;
  const std::uint32_t key_last = shape.keys.last;
  const int fraction_bits = info(shape.format).fraction_bits;
  // 1. The splits a piece may take: 0, a geometric ladder within the sieve (where M(D) is known),
  // and the bound itself (floor sums alone).
  std::vector<std::uint32_t> candidates{0};
  for (double d = 1; d < limit && d < 1 << 16; d = std::max(d + 1, std::floor(d * 1.25))) {
    if (mertens_.sieved(static_cast<std::uint32_t>(d))) candidates.push_back(static_cast<std::uint32_t>(d));
  }
  candidates.push_back(limit);
  for (const std::uint32_t split : candidates) {
    splits_.push_back({split, split >= limit ? mertens_.at(limit) : mertens_.at(split), inversion_terms(mertens_, split)});
  }
  // 2. The pieces: each binade cut into runs of piece_keys keys, each with its cheapest split.
  std::uint32_t largest_pass = 0;
  for (std::uint32_t key = key_first; key <= key_last;) {
    const std::uint32_t binade_end = ((key >> fraction_bits) + 1) << fraction_bits;
    const std::uint32_t last = std::min<std::uint64_t>({std::uint64_t{key} + piece_keys - 1, binade_end - 1, key_last});
    double cost = 0;
    const std::uint32_t split = best_split(key, last, &cost);
    pieces_.push_back({key, last, split, cost});
    largest_pass = std::max(largest_pass, split >= limit ? 0 : limit / (split + 1));
    key = last + 1;
  }
  std::stable_sort(pieces_.begin(), pieces_.end(), [](const census_piece& a, const census_piece& b) { return a.cost > b.cost; });
  // 3. The weights of the pass by the larger member t: M(floor(N / t)), t up to the largest P.
  weight_by_larger_.assign(std::uint64_t{largest_pass} + 1, 0);
  for (std::uint32_t t = 1; t <= largest_pass; ++t) weight_by_larger_[t] = static_cast<std::int32_t>(mertens_.at(limit / t));
}

std::uint32_t lattice_census::best_split(std::uint32_t key_first, std::uint32_t key_last, double* cost_out) const {
  const dyadic low = boundary_below(key_first, shape_.format, shape_.rounding);
  const dyadic high = boundary_below(key_last + 1, shape_.format, shape_.rounding);
  const double x0 = std::ldexp(static_cast<double>(low.numerator), -low.shift);
  const double x1 = std::ldexp(static_cast<double>(high.numerator), -high.shift);
  const double boundaries = static_cast<double>(key_last - key_first) + 2;
  double best_cost = HUGE_VAL;
  std::uint32_t best = limit_;
  for (const split_terms& s : splits_) {
    // The terms that reach the piece: a prefix, columns descending (add_floor_sums, step 1).
    const auto reaching = std::partition_point(s.terms.begin(), s.terms.end(), [&](const inversion_term& t) {
      return reachable(low, high, t.columns);
    });
    const auto terms = static_cast<double>(reaching - s.terms.begin());
    const double p = s.split >= limit_ ? 0 : static_cast<double>(limit_ / (s.split + 1));
    // The pass: pairs of [0, P]^2 between the rays x0 and x1, and its rows.
    double pairs = 0;
    double rows = 0;
    if (p > 0) {
      const double lo = std::max(x0, 1 / p);
      const double hi = std::min(x1, p);
      if (lo < hi) {
        const double below = std::max(0.0, std::min(hi, 1.0) - lo);                        // a < b: P^2 dx / 2
        const double above = std::max(0.0, 1 / std::max(lo, 1.0) - 1 / hi) * (hi > 1);   // a > b: P^2 d(1/x) / 2
        pairs = p * p * (below + above) / 2;
        rows = x1 <= 1 ? std::min(p, x1 * p) : std::min(p, p / x0);
      }
    }
    const double cost = floor_sum_ns * boundaries * terms + pair_ns * pairs + row_ns * rows;
    if (cost < best_cost) {
      best_cost = cost;
      best = s.split;
    }
  }
  if (cost_out != nullptr) *cost_out = best_cost;
  return best;
}

void lattice_census::add_floor_sums(std::uint32_t key_first, std::uint32_t key_last, const split_terms& terms,
                                    std::vector<std::int64_t>& counts) const {
  const std::uint32_t keys = key_last - key_first + 1;
  // 1. The terms that reach the piece at all (columns descending, so a prefix of them).
  const dyadic piece_low = boundary_below(key_first, shape_.format, shape_.rounding);
  const dyadic piece_high = boundary_below(key_last + 1, shape_.format, shape_.rounding);
  std::size_t reaching = 0;
  while (reaching < terms.terms.size() && reachable(piece_low, piece_high, terms.terms[reaching].columns)) ++reaching;
  if (reaching == 0) return;
  // 2. The edges, by integers: the piece lies in one binade, where the values step by one unit
  // u, so the edges from the second on (lower edges of key_first + 1 .. key_last, and the upper
  // edge of key_last) step by u too, in every direction: to nearest v(k) - u/2 for k, v(k) + u/2
  // above key_last (whatever the next binade's unit); toward zero v(k), v(key_last) + u; upward
  // v(k) - u, v(key_last). Only the first key's lower edge may lie on another binade's grid. The
  // numerators at a common shift stay below 2^(fraction_bits + 2) <= 2^25, as every edge lies
  // below the binade's top.
  std::vector<dyadic> bounds(keys + 1);
  bounds[0] = piece_low;
  if (keys >= 1) {
    const format_info& f = info(shape_.format);
    const int field = static_cast<int>(key_first >> f.fraction_bits);
    const int unit_exponent = std::max(field, 1) - 1 + f.min_exponent - f.fraction_bits;  // u = 2^unit_exponent
    const dyadic second = boundary_below(key_first + 1, shape_.format, shape_.rounding);
    const int shift = std::max({second.shift, -unit_exponent, 0});
    const std::uint64_t step = std::uint64_t{1} << (unit_exponent + shift);
    const std::uint64_t start = second.numerator << (shift - second.shift);
    for (std::uint32_t k = 1; k <= keys; ++k) {
      const std::uint64_t numerator = start + (k - 1) * step;
      const int zeros = std::min(std::countr_zero(numerator), shift);
      bounds[k] = {numerator >> zeros, shift - zeros};
      COLLISION_ASSERT(numerator < (std::uint64_t{1} << 26));
      COLLISION_ASSERT(bounds[k].numerator == boundary_below(key_first + k, shape_.format, shape_.rounding).numerator &&
                       bounds[k].shift == boundary_below(key_first + k, shape_.format, shape_.rounding).shift);
    }
  }
  // 3. Whether each end is in its cell, by the direction's rule (step 1).
  std::vector<cell_ends> ends(keys);
  for (std::uint32_t k = 0; k < keys; ++k) {
    ends[k] = ends_by_rule(key_first + k, shape_.rounding);
    COLLISION_ASSERT(key_first + k < 2 || (ends[k].low_inside == ends_of(key_first + k, shape_).low_inside &&
                                           ends[k].high_inside == ends_of(key_first + k, shape_).high_inside));
  }
  // 4. Edge by edge, G and E of every term that reaches the piece at once (pairs_at_or_below_all),
  // each closing one cell and opening the next (step 3).
  std::vector<std::uint32_t> columns(reaching);
  for (std::size_t t = 0; t < reaching; ++t) columns[t] = terms.terms[t].columns;
  std::vector<std::uint64_t> g_before(reaching), g_now(reaching), e_before(reaching), e_now(reaching);
  pairs_at_or_below_all(bounds[0], columns, g_before);
  for (std::size_t t = 0; t < reaching; ++t) e_before[t] = pairs_on(bounds[0], columns[t]);
  for (std::uint32_t k = 0; k < keys; ++k) {
    pairs_at_or_below_all(bounds[k + 1], columns, g_now);
    std::int64_t sum = 0;
    for (std::size_t t = 0; t < reaching; ++t) {
      e_now[t] = pairs_on(bounds[k + 1], columns[t]);
      const auto points = static_cast<std::int64_t>(g_now[t] - (ends[k].high_inside ? 0 : e_now[t]) - g_before[t] +
                                                    (ends[k].low_inside ? e_before[t] : 0));
      COLLISION_ASSERT(points >= 0);
      sum += terms.terms[t].weight * points;
    }
    counts[k] += sum;
    std::swap(g_before, g_now);
    std::swap(e_before, e_now);
  }
}

void lattice_census::add_pairs(std::uint32_t key_first, std::uint32_t key_last, std::uint32_t p,
                               const std::int32_t* weight, std::int64_t m_split, std::vector<std::int64_t>& counts) const {
  if (p == 0) return;
  const std::uint32_t keys = key_last - key_first + 1;
  const dyadic low = boundary_below(key_first, shape_.format, shape_.rounding);
  const dyadic high = boundary_below(key_last + 1, shape_.format, shape_.rounding);
  std::int64_t* cells = counts.data();
  const key_rounding rounding = key_rounding_of(shape_);
  visit_layout(shape_.format, shape_.rounding, [&]<const format_layout& layout>() {
    // Every pair of [1, P]^2 whose quotient lies in [low, high], the closed range of the piece's
    // cells; a pair on an end that rounds outside the piece is left out by its key.
    const auto add = [&](std::uint32_t a, std::uint32_t b) {
      const std::uint32_t at = quotient_key<layout>(a, b, rounding) - key_first;
      if (at < keys) cells[at] += weight[std::max(a, b)] - m_split;
    };
    if (below_one(high)) {
      // Rows by numerator a <= P high, columns b from a / high to a / low.
      const std::uint64_t a_last = std::min<std::uint64_t>(p, floor_times(high, p));
      for (std::uint32_t a = 1; a <= a_last; ++a) {
        const std::uint64_t b_first = std::max<std::uint64_t>(1, ceil_over(a, high));
        const std::uint64_t b_last = std::min<std::uint64_t>(p, floor_over(a, low));
        for (std::uint64_t b = b_first; b <= b_last; ++b) add(a, static_cast<std::uint32_t>(b));
      }
    } else {
      // Rows by denominator b <= P / low, columns a from low b to high b.
      const std::uint64_t b_last = std::min<std::uint64_t>(p, floor_over(p, low));
      for (std::uint32_t b = 1; b <= b_last; ++b) {
        const std::uint64_t a_first = std::max<std::uint64_t>(1, ceil_times(low, b));
        const std::uint64_t a_last = std::min<std::uint64_t>(p, floor_times(high, b));
        for (std::uint64_t a = a_first; a <= a_last; ++a) add(static_cast<std::uint32_t>(a), b);
      }
    }
  });
}

void lattice_census::count_keys(std::uint32_t key_first, std::uint32_t key_last, std::uint32_t split,
                                std::vector<std::uint64_t>& counts) const {
  const std::uint32_t keys = key_last - key_first + 1;
  std::vector<std::int64_t> sums(keys, 0);
  // A split that the pieces never take (tests pick their own) gets its terms and weights here.
  const split_terms* terms = nullptr;
  for (const split_terms& s : splits_) {
    if (s.split == std::min(split, limit_)) terms = &s;
  }
  split_terms own;
  if (terms == nullptr) {
    if (split < limit_ && !mertens_.sieved(split)) throw std::invalid_argument("a split must lie within the sieve");
    own = {split, mertens_.at(std::min(split, limit_)), inversion_terms(mertens_, split)};
    terms = &own;
  }
  add_floor_sums(key_first, key_last, *terms, sums);
  if (split < limit_) {
    const std::uint32_t p = limit_ / (split + 1);
    std::vector<std::int32_t> own_weights;
    const std::int32_t* weights = weight_by_larger_.data();
    if (p >= weight_by_larger_.size()) {
      own_weights.resize(std::uint64_t{p} + 1);
      for (std::uint32_t t = 1; t <= p; ++t) own_weights[t] = static_cast<std::int32_t>(mertens_.at(limit_ / t));
      weights = own_weights.data();
    }
    add_pairs(key_first, key_last, p, weights, terms->mertens_at_split, sums);
  }
  counts.resize(keys);
  for (std::uint32_t k = 0; k < keys; ++k) {
    if (sums[k] < 0) throw std::logic_error("the census counted a negative number of fractions");
    counts[k] = static_cast<std::uint64_t>(sums[k]);
  }
}

std::vector<std::size_t> lattice_census::share_of(std::size_t member, std::size_t members) const {
  std::vector<double> load(std::max<std::size_t>(members, 1), 0.0);
  std::vector<std::size_t> share;
  for (std::size_t p = 0; p < pieces_.size(); ++p) {
    const std::size_t least = static_cast<std::size_t>(std::min_element(load.begin(), load.end()) - load.begin());
    load[least] += pieces_[p].cost;
    if (least == member) share.push_back(p);
  }
  return share;
}

census_marks::census_marks(const lattice_census& census)
    : counted(census.pieces().size(), 0), tally(census_tally::for_run(census.shape())) {}

std::optional<census_tally> lattice_census::count_all(unsigned threads, const std::atomic<bool>* stop,
                                                      const std::function<void(const census_piece&)>& piece_done,
                                                      const std::vector<std::size_t>* only,
                                                      census_marks* marks) const {
  COLLISION_ASSERT(marks == nullptr || marks->counted.size() == pieces_.size());
  const std::size_t piece_count = only != nullptr ? only->size() : pieces_.size();
  threads = std::max(1u, static_cast<unsigned>(std::min<std::size_t>(threads, std::max<std::size_t>(piece_count, 1))));
  std::vector<census_tally> tallies;
  tallies.reserve(threads);
  for (unsigned t = 0; t < (marks == nullptr ? threads : 0); ++t) tallies.push_back(census_tally::for_run(shape_));
  std::atomic<std::size_t> next{0};
  std::atomic<bool> stopped{false};
  std::atomic<std::size_t> counted{0};
  std::exception_ptr failure;
  std::mutex failure_mutex;
  const auto work = [&](unsigned t) {
    try {
      std::vector<std::uint64_t> counts;
      for (;;) {
        if ((stop != nullptr && stop->load(std::memory_order_relaxed)) || stopped.load(std::memory_order_relaxed)) {
          stopped.store(true, std::memory_order_relaxed);
          return;
        }
        const std::size_t index = next.fetch_add(1, std::memory_order_relaxed);
        if (index >= piece_count) return;
        const std::size_t piece_index = only != nullptr ? (*only)[index] : index;
        const census_piece& piece = pieces_[piece_index];
        if (marks != nullptr) {
          const std::lock_guard<std::mutex> lock(marks->lock);
          if (marks->counted[piece_index] != 0) {
            counted.fetch_add(1, std::memory_order_relaxed);
            continue;
          }
        }
        count_keys(piece.key_first, piece.key_last, piece.split, counts);
        if (marks != nullptr) {
          const std::lock_guard<std::mutex> lock(marks->lock);
          marks->tally.add_slice(counts.data(), 8, piece.key_last - piece.key_first + 1, piece.key_first);
          marks->counted[piece_index] = 1;
        } else {
          tallies[t].add_slice(counts.data(), 8, piece.key_last - piece.key_first + 1, piece.key_first);
        }
        counted.fetch_add(1, std::memory_order_relaxed);
        if (piece_done) piece_done(piece);
      }
    } catch (...) {
      const std::lock_guard<std::mutex> lock(failure_mutex);
      if (!failure) failure = std::current_exception();
      stopped.store(true, std::memory_order_relaxed);
    }
  };
  std::vector<std::thread> pool;
  for (unsigned t = 1; t < threads; ++t) pool.emplace_back(work, t);
  work(0);
  for (std::thread& thread : pool) thread.join();
  if (failure) std::rethrow_exception(failure);
  if (counted.load() != piece_count) return std::nullopt;
  if (marks != nullptr) {
    const std::lock_guard<std::mutex> lock(marks->lock);
    return marks->tally;
  }
  for (unsigned t = 1; t < threads; ++t) tallies[0].merge(tallies[t]);
  return std::move(tallies[0]);
}

namespace {

struct fraction_of_walk {
  std::uint64_t numerator, denominator;
};

// A positive rational p / q, or infinity when q = 0.
struct ratio {
  std::uint64_t p, q;
};

// The simplest fraction (least denominator, and so least numerator) strictly or not between
// low and high, as their flags say: the Stern-Brocot descent by whole continued-fraction terms,
// x = f + 1 / y with f = floor(low) and y between 1 / (high - f) and 1 / (low - f). Each step
// is one of Euclid's on low's and high's terms, so numerators and denominators never exceed
// theirs (below 2^52); products are taken in 128 bits. Requires 0 < low < high.
fraction_of_walk simplest_between(ratio low, bool low_closed, ratio high, bool high_closed) {
  const std::uint64_t f = low.p / low.q;
  const bool low_whole = low.p % low.q == 0;
  const std::uint64_t m = low_whole && low_closed ? f : f + 1;
  const u128 m_times_q = u128{m} * high.q;
  if (m >= 1 && (high.q == 0 || m_times_q < high.p || (m_times_q == high.p && high_closed))) {
    return {m, 1};
  }
  const ratio next_low{high.q, high.p - f * high.q};
  const ratio next_high = low_whole ? ratio{1, 0} : ratio{low.q, low.p - f * low.q};
  const fraction_of_walk y = simplest_between(next_low, high_closed, next_high, low_closed);
  return {f * y.numerator + y.denominator, y.numerator};
}

}  // namespace

}  // namespace collision::detail

namespace collision {

using namespace detail;

value_fractions fractions_on_value(number_format format, std::uint32_t limit, std::uint32_t key,
                                   rounding_direction rounding) {
  const format_info& f = info(format);
  if (limit < 1 || limit > f.max_limit) {
    throw std::invalid_argument("limit must be from 1 to " + std::to_string(f.max_limit) + " for " + std::string(f.name));
  }
  if (key < 1 || !(key_value(key, format) <= f.largest_finite)) {
    throw std::invalid_argument("not the key of a positive finite " + std::string(f.name) + " value");
  }
  value_fractions share{key, 0, {0, 0}, {0, 0}};
  const run_shape shape = make_run_shape(format, limit, true, rounding);
  if (!shape.keys.contains(key)) return share;
  // 1. The count: every term by floor sums (step 3 of the argument above).
  const std::uint64_t count = value_counter(shape).count(key);
  const dyadic low = boundary_below(key, format, rounding);
  const dyadic high = boundary_below(key + 1, format, rounding);
  const cell_ends ends = ends_of(key, shape);
  share.count = count;
  if (count == 0) return share;

  // 2. The first in walk order: the least numerator, then the least denominator. The simplest
  // fraction of the cell has both (every other fraction of the cell descends from it in the
  // Stern-Brocot tree), so it lies in the box when any fraction of the cell does.
  const auto key_of = [&](std::uint32_t p, std::uint32_t q) { return rounded_key(p, q, format, rounding); };
  const fraction_of_walk first =
      simplest_between({low.numerator, std::uint64_t{1} << low.shift}, ends.low_inside,
                       {high.numerator, std::uint64_t{1} << high.shift}, ends.high_inside);
  if (first.numerator > limit || first.denominator > limit ||
      key_of(static_cast<std::uint32_t>(first.numerator), static_cast<std::uint32_t>(first.denominator)) != key) {
    throw std::logic_error("the simplest fraction of a value is not on it");
  }
  share.first = {static_cast<std::uint32_t>(first.numerator), static_cast<std::uint32_t>(first.denominator)};

  // 3. The last in walk order: the greatest numerator, then the greatest denominator. Below 1 the
  // rows are scanned by numerator from the top; from 1 up by denominator from the top, where each
  // row's greatest numerator is a candidate, until no row left can beat the best one. Membership
  // is decided by the rounding itself; the double estimates only say where to look.
  const double low_value = std::ldexp(static_cast<double>(low.numerator), -low.shift);
  const double high_value = std::ldexp(static_cast<double>(high.numerator), -high.shift);
  const auto coprime = [](std::uint32_t a, std::uint32_t b) { return std::gcd(a, b) == 1; };
  if (below_one(high)) {
    const std::uint32_t p_top = static_cast<std::uint32_t>(std::min<std::uint64_t>(limit, floor_times(high, limit)));
    for (std::uint32_t p = p_top; p >= share.first.numerator; --p) {
      // The greatest q with key_of(p, q) >= key: quotients fall as q grows.
      std::uint32_t q = static_cast<std::uint32_t>(std::clamp<double>(std::floor(p / low_value), 1, limit));
      while (q < limit && key_of(p, q + 1) >= key) ++q;
      while (q >= 1 && key_of(p, q) < key) --q;
      for (; q >= 1 && key_of(p, q) == key; --q) {
        if (coprime(p, q)) {
          share.last = {p, q};
          return share;
        }
      }
    }
  } else {
    const std::uint32_t q_top = static_cast<std::uint32_t>(std::min<std::uint64_t>(limit, floor_over(limit, low)));
    std::uint32_t best_p = 0;
    std::uint32_t best_q = 0;
    for (std::uint32_t q = q_top; q >= 1; --q) {
      // No row below can beat the best: its numerators are at most high q.
      if (best_p != 0 && high_value * q < best_p) break;
      std::uint32_t p = static_cast<std::uint32_t>(std::clamp<double>(std::floor(high_value * q), 1, limit));
      while (p < limit && key_of(p + 1, q) <= key) ++p;
      while (p >= 1 && key_of(p, q) > key) --p;
      for (; p > best_p && key_of(p, q) == key; --p) {
        if (coprime(p, q)) {
          best_p = p;
          best_q = q;
          break;
        }
      }
    }
    share.last = {best_p, best_q};
    if (best_p != 0) return share;
  }
  throw std::logic_error("no last fraction was found on a value that holds some");
}

}  // namespace collision
