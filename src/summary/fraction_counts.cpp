// Counting the reduced fractions of a walk by Euler's totient, and the values they land on by the
// gaps between neighbouring fractions, each without visiting a pair.
#include "summary/fraction_counts.hpp"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <vector>

#include "formats/cell_edges.hpp"
#include "formats/format_rounding.hpp"
#include "threads/for_each_on_threads.hpp"

namespace collision::detail {

// 1. Reduced fractions. Each row i > 1 holds phi(i) columns j < i coprime to it, mirrored above the
//    diagonal, and 1/1 is the only one on it: 2 * Phi(N) - 1 with Phi(n) = phi(1) + ... + phi(n).
//    Every pair (i, j) <= n reduces to one coprime pair (i/g, j/g) <= n/g, so
//    sum_{g = 1..n} Phi'(floor(n / g)) = n^2 for Phi'(m) = 2 Phi(m) - 1, that is
//    Phi(n) = n (n + 1) / 2 - sum_{g = 2..n} Phi(floor(n / g)).
//    floor(n / g) takes O(sqrt(n)) values, so with Phi sieved up to L = n^(2/3) and the values
//    above L (each floor(N / d) for some d < N / L) taken in order of d descending, the whole costs
//    O(N^(2/3)). Phi(2^24) < 2^24 * 2^24 / 2 fits 64 bits with room.
std::uint64_t reduced_fraction_count(std::uint32_t limit) {
  const std::uint64_t n = limit;
  const std::uint64_t small_end =
      std::max<std::uint64_t>(1, static_cast<std::uint64_t>(std::cbrt(static_cast<double>(n)) *
                                                             std::cbrt(static_cast<double>(n))));
  std::vector<std::uint64_t> small(small_end + 1);  // Phi(m) for m <= small_end, sieved
  for (std::uint64_t m = 0; m <= small_end; ++m) small[m] = m;
  for (std::uint64_t p = 2; p <= small_end; ++p) {
    if (small[p] != p) continue;  // not prime: an earlier prime already reduced it
    for (std::uint64_t multiple = p; multiple <= small_end; multiple += p) small[multiple] -= small[multiple] / p;
  }
  small[0] = 0;
  for (std::uint64_t m = 1; m <= small_end; ++m) small[m] += small[m - 1];
  if (n <= small_end) return 2 * small[n] - 1;

  // large[d] = Phi(floor(n / d)) for floor(n / d) > small_end; floor(floor(n / d) / g) = floor(n / (d g)).
  const std::uint64_t large_end = n / (small_end + 1);
  std::vector<std::uint64_t> large(large_end + 1);
  for (std::uint64_t d = large_end; d >= 1; --d) {
    const std::uint64_t v = n / d;
    std::uint64_t total = v * (v + 1) / 2;
    for (std::uint64_t g = 2; g <= v;) {
      const std::uint64_t q = v / g;
      const std::uint64_t g_last = v / q;
      total -= (g_last - g + 1) * (q <= small_end ? small[q] : large[d * g]);
      g = g_last + 1;
    }
    large[d] = total;
  }
  return 2 * large[1] - 1;
}

namespace {

// 2. Distinct quotients. Let T be the fractions p/q with 1 <= p, q <= N (any fraction of the walk
//    reduces to one in T on the same value). Sorted, neighbours x1 = p1/q1 < x2 = p2/q2 of T have
//    p2 q1 - p1 q2 = 1 (T is the Stern-Brocot tree cut to a box, closed under taking ancestors:
//    a fraction between two that are not tree neighbours has a simpler one between them too), so
//    they are 1 / (q1 q2) apart, and their mediant lies outside the box: p1 + p2 > N or
//    q1 + q2 > N. Rounding is monotone, so a key holds no fraction of T exactly when it lies
//    strictly between the keys of such neighbours, and every key of the walk, from fl(1/N) to
//    fl(N), lies between two fractions of T. The empty keys are those strictly between the keys of
//    the two ends of every gap.
//
//    Only wide gaps hold a key. Take a piece of the keys of one binade, with spacing 2^k: each
//    cell reaches half a spacing to each side of its value, so it is w = 2^k wide, but for the
//    binade's first key, which reaches a quarter below when the binade below has half the spacing,
//    and is a piece of its own, with w = 2^(k - 1). A gap narrower than w holds no whole cell, and
//    a gap holds its keys' whole cells, so only the gaps with q1 q2 <= M = 1/w hold keys (when
//    w > 1 no gap does: every gap of T within [1/N, N] is at most 1, between two integers).
//    Of the neighbours of a gap that meets the piece's values [lo, hi], x1 <= hi and
//    x2 <= x1 + 1, and p <= (hi + 1) q at both; so q1 + q2 >= S = (N + 1) / (hi + 1), or N + 1
//    when hi <= 1 (no gap crosses 1/1, so both ends are at most 1 and p <= q). Two denominators
//    above B with that sum have a product of at least f(B) = (B + 1) max(B + 1, S - B - 1). With
//    B the least such that f(B) > M, every gap that holds a key has an end with denominator at
//    most B: it is a gap of T next to a fraction of the box U = { p/q : p <= N, q <= B }.
//
//    The fractions of U are walked in order, as neighbours (a/b, c/d) of U (c b - a d = 1 too).
//    The gap of T right of a/b lies between them: its other end is the nearest to a/b of the
//    fractions (c + t a) / (d + t b) (all those with determinant 1) that lie in T, the largest t
//    with c + t a <= N and d + t b <= N. Likewise left of c/d with (a + t c) / (b + t d). Each gap
//    is counted at the end with the smaller denominator (at the left one for two integers, the
//    only neighbours of T with equal denominators, since q (p2 - p1) = 1). Where U holds every
//    fraction of T from the walk's start on, the neighbours of U are those of T, and the walk
//    does no more. The next fraction of U after a/b < c/d is (s c - a) / (s d - b) with the
//    largest s that keeps it in the box, s = min((N + a) / c, (B + b) / d).
//
//    Integer widths: p, q <= N <= 2^24, so every step fits 32 bits (s c - a <= N + a - a) and
//    every product of two of them 64 bits; M <= 2^48 (binary32 near 2^-24: k = -47). A piece
//    starts from the neighbours of U around lo, found by descending the tree in 128-bit integers,
//    lo being a dyadic rational of at most 26 significant bits above 2^-51. Comparing c/d with hi
//    as c >= hi * d is exact: hi has at most 26 significant bits and d at most 25 (layout_is_sound).

// The widths above, for every format: bounds of at most 2^24, and since 1/N >= 2^-24, no spacing
// below 2^(-24 - (precision - 1)), so M <= 2^(precision + 25) (a foot's half spacing included).
template <const format_layout& layout>
constexpr bool widths_hold() {
  return layout.max_limit <= (std::uint32_t{1} << 24) && layout.precision + 25 < 64;
}
static_assert(widths_hold<binary32_layout>() && widths_hold<bfloat16_layout>() && widths_hold<binary16_layout>() &&
              widths_hold<parametric_nearest_even>());

__extension__ typedef unsigned __int128 u128;  // a GCC type: -Wpedantic stays quiet

struct fraction_pair {
  std::uint32_t a, b, c, d;  // a/b < c/d, neighbours of the box
};

// The neighbours a/b <= t < c/d of the box { p <= max_p, q <= max_q } (max_q >= 1), t > 0 dyadic.
fraction_pair box_neighbours_around(double t, std::uint64_t max_p, std::uint64_t max_q) {
  int exponent = 0;
  const double mantissa = std::frexp(t, &exponent);
  std::uint64_t digits = static_cast<std::uint64_t>(std::ldexp(mantissa, 53));
  const int zeros = __builtin_ctzll(digits);
  digits >>= zeros;
  const int scale = exponent - 53 + zeros;  // t = digits * 2^scale
  const u128 x = scale >= 0 ? u128{digits} << scale : u128{digits};
  const u128 y = scale >= 0 ? u128{1} : u128{1} << -scale;
  // Left L = lp/lq <= t, right R = rp/rq > t, tree neighbours throughout.
  u128 lp = 0, lq = 1, rp = 1, rq = 0;
  for (bool moved = true; moved;) {
    moved = false;
    // L + s R <= t, within the box.
    u128 s = (x * lq - lp * y) / (rp * y - x * rq);
    s = std::min<u128>(s, (max_p - lp) / rp);
    if (rq != 0) s = std::min<u128>(s, (max_q - lq) / rq);
    if (s != 0) {
      lp += s * rp;
      lq += s * rq;
      moved = true;
    }
    // R + s L > t, within the box.
    const u128 above = rp * y - x * rq;
    const u128 below = x * lq - lp * y;
    s = below == 0 ? ~u128{0} : (above - 1) / below;
    if (lp != 0) s = std::min<u128>(s, (max_p - rp) / lp);
    s = std::min<u128>(s, (max_q - rq) / lq);
    if (s != 0) {
      rp += s * lp;
      rq += s * lq;
      moved = true;
    }
  }
  return {static_cast<std::uint32_t>(lp), static_cast<std::uint32_t>(lq), static_cast<std::uint32_t>(rp),
          static_cast<std::uint32_t>(rq)};
}

// The least B in 0 .. limit with (B + 1) max(B + 1, sum - B - 1) > most, or limit when none is.
std::uint32_t denominator_cut(std::uint64_t sum, std::uint64_t most, std::uint32_t limit) {
  const auto least_product = [&](std::uint64_t cut) {
    const std::uint64_t low = cut + 1;
    return low * std::max<std::uint64_t>(low, sum > low ? sum - low : 0);
  };
  if (least_product(limit) <= most) return limit;
  std::uint32_t low = 0, high = limit;  // the answer lies in [low, high]; the product grows with the cut
  while (low < high) {
    const std::uint32_t middle = low + (high - low) / 2;
    if (least_product(middle) > most) {
      high = middle;
    } else {
      low = middle + 1;
    }
  }
  return low;
}

// Where a piece's fractions lie: all at most 1 (p <= q: denominators bind the box and T), all at
// least 1 (numerators bind T: b (N - c) <= a (N - d) for b <= a, d <= c), or on both sides.
enum class side { below_one, above_one, across_one };

// The empty keys of the piece key_first .. key_last, all in one binade, handed to
// empty(first, last) as ascending runs. `whole`: U holds every fraction of T from the start on.
template <const format_layout& layout, bool whole, side where, class Empty>
void walk_gaps(const key_rounding& rounding, std::uint32_t limit, std::uint32_t cut, std::uint64_t most, double high,
               std::uint32_t key_first, std::uint32_t key_last, fraction_pair start, Empty& empty) {
  const auto key = [&](std::uint32_t p, std::uint32_t q) { return quotient_key<layout>(p, q, rounding); };
  // The keys strictly between those of a gap's ends, within the piece.
  const auto gap = [&](std::uint32_t key_low, std::uint32_t key_high) {
    const std::uint32_t first = std::max(key_low + 1, key_first);
    const std::int64_t last = std::min<std::int64_t>(std::int64_t{key_high} - 1, key_last);
    if (first <= last) empty(first, static_cast<std::uint32_t>(last));
  };
  auto [a, b, c, d] = start;
  std::uint32_t key_a = a != 0 ? key(a, b) : 0;
  for (;;) {
    const std::uint32_t key_c = key(c, d);
    if constexpr (whole) {
      if (a != 0 && std::uint64_t{b} * d <= most) gap(key_a, key_c);
    } else {
      if (a != 0) {
        const std::uint32_t t = where == side::below_one   ? (limit - d) / b
                                : where == side::above_one ? (limit - c) / a
                                                           : std::min((limit - c) / a, (limit - d) / b);
        const std::uint32_t q = d + t * b;
        if (b <= q && std::uint64_t{b} * q <= most) gap(key_a, t == 0 ? key_c : key(c + t * a, q));
      }
      const std::uint32_t t = where == side::below_one   ? (limit - b) / d
                              : where == side::above_one ? (limit - a) / c
                                                         : std::min((limit - a) / c, (limit - b) / d);
      const std::uint32_t q = b + t * d;
      if (d < q && std::uint64_t{d} * q <= most) gap(t == 0 ? key_a : key(a + t * c, q), key_c);
    }
    if (static_cast<double>(c) >= high * static_cast<double>(d) || std::uint64_t{c} >= std::uint64_t{limit} * d) {
      return;
    }
    // Where U holds all of T above 1, the numerator alone binds the box too.
    const std::uint32_t s = where == side::below_one              ? (cut + b) / d
                            : whole && where == side::above_one ? (limit + a) / c
                                                                : std::min((limit + a) / c, (cut + b) / d);
    const std::uint32_t next_c = s * c - a;
    const std::uint32_t next_d = s * d - b;
    a = c;
    b = d;
    c = next_c;
    d = next_d;
    key_a = key_c;
  }
}

template <const format_layout& layout, class Empty>
void empty_keys_of_piece(const run_shape& shape, std::uint32_t key_first, std::uint32_t key_last, Empty& empty) {
  const std::uint32_t limit = shape.limit;
  const number_format format = shape.format;
  const key_rounding rounding = key_rounding_of(shape);
  const int fraction_width = shape.layout.fraction_bits();
  // The spacing 2^k of the piece's binade; subnormals share that of the smallest normal binade.
  const int exponent_field = std::max<int>(1, static_cast<int>(key_first >> fraction_width));
  const int k = exponent_field + shape.layout.min_exponent - 1 - fraction_width;
  // Only the cell of a binade's first key reaches less than half a spacing below it, when the
  // binade below has half the spacing (to nearest; upward it reaches that half spacing alone, and
  // toward zero its cell is a whole spacing); pieces_of gives that key a piece of its own, as it
  // does key 0, the value zero, whose cell only makes that piece hold a fraction.
  const bool foot = (key_first & ((std::uint32_t{1} << fraction_width) - 1)) == 0 && exponent_field > 1;
  const int narrowest_exponent = foot ? k - 1 : k;
  if (narrowest_exponent >= 1) return;
  const std::uint64_t most = std::uint64_t{1} << -narrowest_exponent;
  // The edges of the piece's cells are exact in binary64 (at most 26 bits).
  const double low = lower_edge(key_first, format, shape.rounding).value;
  const double high = upper_edge(key_last, format, shape.rounding).value;
  const bool below_one = high <= 1.0;
  // S rounded down, and one less, so that it stays a lower bound whatever the division's rounding.
  const double sum_above_one = std::floor((limit + 1.0) / (high + 1.0)) - 1;
  const std::uint64_t sum = below_one              ? std::uint64_t{limit} + 1
                            : sum_above_one < 2.0 ? 2
                                                  : static_cast<std::uint64_t>(sum_above_one);
  const std::uint32_t cut = denominator_cut(sum, most, limit);
  if (cut == 0) return;
  const fraction_pair start = box_neighbours_around(low, limit, cut);
  if (start.d == 0) return;  // nothing of the box above low: the piece is fl(N) alone, which holds N
  // Every fraction of T at or above a/b has q <= N b / a.
  const bool whole =
      cut >= limit || (start.a != 0 && std::uint64_t{cut} * start.a >= std::uint64_t{limit} * start.b);
  // 1/1 is in U (cut >= 1): from low >= 1 on every fraction walked is at least 1, and up to
  // high <= 1 at most 1.
  const auto walk = [&]<bool whole_walk>() {
    if (below_one) {
      walk_gaps<layout, whole_walk, side::below_one>(rounding, limit, cut, most, high, key_first, key_last, start, empty);
    } else if (low >= 1.0) {
      walk_gaps<layout, whole_walk, side::above_one>(rounding, limit, cut, most, high, key_first, key_last, start, empty);
    } else {
      walk_gaps<layout, whole_walk, side::across_one>(rounding, limit, cut, most, high, key_first, key_last, start, empty);
    }
  };
  if (whole) {
    walk.template operator()<true>();
  } else {
    walk.template operator()<false>();
  }
}

// The keys of `keys` cut at every binade and into pieces of at most piece_keys.
std::vector<key_range> pieces_of(const format_layout& layout, key_range keys, std::uint32_t piece_keys) {
  std::vector<key_range> pieces;
  for (std::uint64_t key = keys.first; key <= keys.last;) {
    const key_bits bits(layout, static_cast<std::uint32_t>(key));
    const bool foot = bits.fraction_field() == 0;
    const std::uint64_t end =
        std::min<std::uint64_t>({bits.binade_end(), key + (foot ? 1 : piece_keys), std::uint64_t{keys.last} + 1});
    pieces.push_back({static_cast<std::uint32_t>(key), static_cast<std::uint32_t>(end - 1)});
    key = end;
  }
  return pieces;
}

template <class Empty>
void empty_keys_in(const run_shape& shape, key_range piece, Empty& empty) {
  visit_layout(shape.format, shape.rounding, [&]<const format_layout& layout>() {
    empty_keys_of_piece<layout>(shape, piece.first, piece.last, empty);
  });
}

}  // namespace

std::vector<std::pair<std::uint32_t, std::uint32_t>> empty_key_runs(const run_shape& shape, key_range keys,
                                                                    std::uint32_t piece_keys) {
  std::vector<std::pair<std::uint32_t, std::uint32_t>> runs;
  const auto empty = [&](std::uint32_t first, std::uint32_t last) { runs.emplace_back(first, last); };
  for (const key_range piece : pieces_of(shape.layout, keys, piece_keys)) empty_keys_in(shape, piece, empty);
  return runs;
}

std::uint64_t distinct_quotient_count(const run_shape& shape, unsigned threads) {
  // Pieces small enough that the threads share the crowded binades evenly.
  const std::vector<key_range> pieces = pieces_of(shape.layout, shape.keys, 1u << 15);
  std::atomic<std::uint64_t> empty_total{0};
  for_each_on_threads(pieces.size(), threads, [&](std::size_t p, unsigned) {
    std::uint64_t empty_here = 0;
    const auto empty = [&](std::uint32_t first, std::uint32_t last) { empty_here += last - first + 1; };
    empty_keys_in(shape, pieces[p], empty);
    empty_total.fetch_add(empty_here, std::memory_order_relaxed);
  });
  return shape.keys.size() - empty_total.load();
}

}  // namespace collision::detail
