// The census of every value by Möbius inversion over lattice points: exact counts per key without visiting every pair.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <span>
#include <vector>

#include "census/census_tally.hpp"
#include "collision/number_format.hpp"
#include "collision/value_census.hpp"
#include "formats/run_shape.hpp"
#include "plan/lattice_bound.hpp"

namespace collision::detail {

// Mertens' function M(n) = mu(1) + ... + mu(n) at every n = floor(limit / k), k >= 1: the only
// arguments the inversion below ever needs. Sieved up to about limit^(2/3), and above that by
// M(n) = 1 - sum_{k = 2..n} M(floor(n / k)), grouped by equal quotients: O(limit^(2/3)) in all.
class mertens_quotients {
 public:
  explicit mertens_quotients(std::uint32_t limit);
  // M(n); requires n = floor(limit / k) for some k >= 1, or n <= the sieved range.
  std::int64_t at(std::uint32_t n) const noexcept;
  std::uint32_t limit() const noexcept { return limit_; }
  // Whether M(n) is known for every n up to this one, quotient or not.
  bool sieved(std::uint32_t n) const noexcept { return n < small_.size(); }

 private:
  std::uint32_t limit_;
  std::vector<std::int32_t> small_;  // M(n) for n <= small_.size() - 1
  std::vector<std::int64_t> large_;  // large_[k] = M(floor(limit / k)) where that exceeds the sieve
};

// The pairs (a, b) in [1, m]^2 with a <= x b: sum_{b = 1..m} min(m, floor(x b)). Requires x a
// rounding boundary of some format (boundary_below: numerator < 2^26, shift <= 51) and m <= 2^24.
std::uint64_t pairs_at_or_below(dyadic x, std::uint32_t m) noexcept;
// pairs_at_or_below(x, columns[t]) into sums[t] for every t, in one reduction for all of them.
// Requires what pairs_at_or_below does, and at most 2^14 columns.
void pairs_at_or_below_all(dyadic x, std::span<const std::uint32_t> columns, std::span<std::uint64_t> sums) noexcept;
// The pairs (a, b) in [1, m]^2 with a = x b exactly.
std::uint64_t pairs_on(dyadic x, std::uint32_t m) noexcept;

// The terms d <= split of C(cell) = sum_d mu(d) L(cell, floor(N / d)), gathered by their
// columns = floor(N / d): weight = the sum of mu(d) over the d <= split with that quotient.
// Terms of weight 0 are left out.
struct inversion_term {
  std::uint32_t columns;
  std::int64_t weight;
};
std::vector<inversion_term> inversion_terms(const mertens_quotients& mertens, std::uint32_t split);

// The reduced fractions on one key at a time, every term of the inversion by floor sums (about
// 2 sqrt(limit) of them, a few milliseconds a key at 2^24): the Mertens values and the terms made
// once for all the keys asked about.
class value_counter {
 public:
  explicit value_counter(const run_shape& shape);
  // The fractions i/j, 1 <= i, j <= limit, that round to `key` (0 for a key outside shape.keys).
  // Throws std::logic_error should the sum come out negative.
  std::uint64_t count(std::uint32_t key) const;
  // What count costs: two floor sums a term.
  std::uint64_t floor_sums_per_key() const noexcept { return 2 * terms_.size(); }

 private:
  run_shape shape_;
  mertens_quotients mertens_;
  std::vector<inversion_term> terms_;
};

// A piece of the census's work: the keys key_first .. key_last (within one binade), counted with
// the terms d <= split by floor sums and the rest by the pass over pairs.
struct census_piece {
  std::uint32_t key_first;
  std::uint32_t key_last;
  std::uint32_t split;
  double cost;  // estimated, in nanoseconds of one thread: for the order and the progress meter
};

class lattice_census;

// The pieces counted so far and the tally of exactly those, shared by count_all's threads and
// whoever saves them: a piece's counts join the tally and its mark is set under `lock`, so a
// copy taken under it is always consistent.
struct census_marks {
  explicit census_marks(const lattice_census& census);
  mutable std::mutex lock;
  std::vector<std::uint8_t> counted;  // per piece: 1 once its keys are in `tally`
  census_tally tally;
};

// What the census of one run needs, made once: the Mertens values, the weight of each pair of
// the pass by its larger member, and the pieces of the key space with their split.
class lattice_census {
 public:
  // The census of the run of `shape`, in its format and rounding direction (its pruning is
  // ignored).
  explicit lattice_census(const run_shape& shape);

  const run_shape& shape() const noexcept { return shape_; }
  number_format format() const noexcept { return shape_.format; }
  std::uint32_t limit() const noexcept { return limit_; }
  const std::vector<census_piece>& pieces() const noexcept { return pieces_; }

  // The reduced fractions i/j, 1 <= i, j <= limit, on each key key_first .. key_last, computed
  // with the terms d <= split by floor sums and d > split by the pass over pairs; `counts` gets
  // key_last - key_first + 1 entries. The counts do not depend on split (the tests try several).
  // Requires shape().keys to hold key_first .. key_last, the keys in one binade.
  void count_keys(std::uint32_t key_first, std::uint32_t key_last, std::uint32_t split,
                  std::vector<std::uint64_t>& counts) const;

  // The split the cost model picks for these keys (the one the pieces carry).
  std::uint32_t best_split(std::uint32_t key_first, std::uint32_t key_last, double* cost = nullptr) const;

  // Counts every piece on `threads` threads into one tally, calling piece_done (from the thread
  // that counted it) after each. When `stop` (may be null) becomes true, the threads stop after
  // their pieces and nothing is returned. Rethrows the first exception a thread met.
  // With `only` (may be null), the pieces of those indices alone. With `marks` (may be null;
  // made for this census), the pieces it marks are skipped and each piece counted here joins it,
  // so a stopped count keeps its finished pieces there; the tally returned is then that of every
  // piece marked.
  std::optional<census_tally> count_all(unsigned threads, const std::atomic<bool>* stop,
                                        const std::function<void(const census_piece&)>& piece_done,
                                        const std::vector<std::size_t>* only = nullptr,
                                        census_marks* marks = nullptr) const;

  // The indices of the pieces dealt to `member` of `members`: each piece, heaviest first, to the
  // member with the least estimated cost so far (the lowest of equals). Depends on the plan only.
  std::vector<std::size_t> share_of(std::size_t member, std::size_t members) const;

 private:
  struct split_terms {
    std::uint32_t split;
    std::int64_t mertens_at_split;
    std::vector<inversion_term> terms;  // columns descending
  };
  // Adds the pass over [1, p]^2 (step 4 of the argument in lattice_census.cpp): weight[t] is
  // M(floor(N / t)), m_split is M(D).
  void add_pairs(std::uint32_t key_first, std::uint32_t key_last, std::uint32_t p, const std::int32_t* weight,
                 std::int64_t m_split, std::vector<std::int64_t>& counts) const;
  void add_floor_sums(std::uint32_t key_first, std::uint32_t key_last, const split_terms& terms,
                      std::vector<std::int64_t>& counts) const;

  run_shape shape_;
  std::uint32_t limit_;
  mertens_quotients mertens_;
  std::vector<std::int32_t> weight_by_larger_;  // M(floor(limit / m)) for m = 0 .. limit (0 unused)
  std::vector<split_terms> splits_;             // every split a piece may take, ascending
  std::vector<census_piece> pieces_;            // heaviest first
};


}  // namespace collision::detail
