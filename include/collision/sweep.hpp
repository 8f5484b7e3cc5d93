// The exact parallel sweep: the record lines of the pair walk, and the figures of a whole run.
//
// The walk visits every pair (i, j), 1 <= i, j <= N, i ascending then j ascending, keeps the
// fractions in lowest terms, rounds i/j to the chosen format and counts the fractions on each
// value. Record line k (k = 3, 4, ...) is the earliest pair in walk order at which some value's
// count reaches k. run_sweep computes exactly these lines, without walking pairs in that order.
#pragma once

#include <atomic>
#include <cstdint>
#include <optional>
#include <vector>

#include "collision/number_format.hpp"
#include "collision/value_census.hpp"

namespace collision {

// The kernels that count a row: every choice gives the same result; automatic takes the widest
// vector instructions the processor has.
enum class instruction_set { automatic, scalar, avx2, avx512 };

// Returns whether this build and this processor can run `isa` (automatic and scalar always can).
bool instruction_set_supported(instruction_set isa) noexcept;

struct sweep_options {
  std::uint32_t limit = 100000;                    // the bound N, 1 <= N <= info(format).max_limit
  number_format format = number_format::binary32;
  unsigned threads = 0;                            // 0: every hardware thread
  std::uint32_t slice_cells = 0;                   // 0: sized for the cache; else values per slice
  bool visit_every_pair = false;                   // false: exact pruning; true: every pair, and
                                                   // the result carries figures
  bool take_census = false;                        // the result carries a census; needs
                                                   // visit_every_pair
  instruction_set kernels = instruction_set::automatic;
};

// One record line: the count reached and the pair that first reached it.
struct record_line {
  std::uint64_t count;
  std::uint32_t numerator;
  std::uint32_t denominator;
  friend bool operator==(const record_line&, const record_line&) = default;
};

struct fraction {
  std::uint32_t numerator;
  std::uint32_t denominator;
  friend bool operator==(const fraction&, const fraction&) = default;
};

// The figures of a complete walk.
struct sweep_figures {
  std::uint64_t pairs_visited;        // N^2
  std::uint64_t reduced_fractions;    // pairs in lowest terms
  std::uint64_t distinct_quotients;   // values holding at least one fraction
  std::uint64_t highest_count;        // the largest count of any value
  std::uint32_t quotient_key;         // the value that first reached highest_count, in walk order
  fraction first_fraction;            // the first and the last fraction on it, in walk order
  fraction last_fraction;
};

struct sweep_result {
  std::vector<record_line> records;        // counts 3, 4, 5, ... in order, with no gap
  std::optional<sweep_figures> figures;    // present when options.visit_every_pair
  std::optional<value_census> census;      // present when options.take_census
};

namespace detail {
struct progress_access;
}

// Share of the work done, for a watcher thread while run_sweep runs on another. Only the sweep
// writes it.
class sweep_progress {
 public:
  // Returns a value in [0, 1]; 0 until the sweep has planned its work.
  double fraction_done() const noexcept {
    const std::uint64_t total = total_.load(std::memory_order_relaxed);
    if (total == 0) return 0.0;
    const std::uint64_t done = done_.load(std::memory_order_relaxed);
    return done >= total ? 1.0 : static_cast<double>(done) / static_cast<double>(total);
  }

 private:
  friend struct detail::progress_access;
  std::atomic<std::uint64_t> done_{0};
  std::atomic<std::uint64_t> total_{0};
};

// Runs the sweep. Throws std::invalid_argument when an option is out of range, the kernels asked
// for are not supported, or a census is asked for without visiting every pair. The records do not
// depend on threads, slice_cells or visit_every_pair; the figures and the census do not depend on
// threads or slice_cells.
sweep_result run_sweep(const sweep_options& options, sweep_progress* progress = nullptr);

}  // namespace collision
