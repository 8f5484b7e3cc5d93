// The exact parallel sweep: the record lines of the pair walk, and the figures of a whole run.
//
// The walk visits every pair (i, j), 1 <= i, j <= N, i ascending then j ascending, keeps the
// fractions in lowest terms, rounds i/j to the chosen format and counts the fractions on each
// value. Record line k (k = 3, 4, ...) is the earliest pair in walk order at which some value's
// count reaches k. run_sweep computes exactly these lines, without walking pairs in that order.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>

#include "collision/number_format.hpp"
#include "collision/sweep_errors.hpp"
#include "collision/value_census.hpp"

namespace collision {

// The kernels that count a row: every choice gives the same result; automatic takes the widest
// vector instructions the processor has.
enum class instruction_set { automatic, scalar, avx2, avx512 };

// Returns whether this build and this processor can run `isa` (automatic and scalar always can).
bool instruction_set_supported(instruction_set isa) noexcept;

class sweep_team;

namespace detail {
class record_table;
struct result_access;
}  // namespace detail

struct sweep_options {
  std::uint32_t limit = default_limit;             // the bound N, 1 <= N <= info(format).max_limit
  number_format format = number_format::binary32;
  rounding_direction rounding = rounding_direction::nearest_even;
  unsigned threads = 0;                            // 0: the CPUs this process may use
  std::uint32_t slice_cells = 0;                   // 0: sized for the cache; else values per
                                                   // slice, 1 to max_slice_cells
  bool visit_every_pair = false;                   // false: exact pruning; true: every pair, and
                                                   // the result carries figures
  bool take_census = false;                        // the result carries a census: counted
                                                   // apart from the walk (count_census), or
                                                   // by the slices with visit_every_pair
  bool make_lines = true;                          // false: no sweep and no record lines, only
                                                   // the census (needs take_census, and neither
                                                   // visit_every_pair nor take_figures)
  bool take_figures = false;                       // the result carries figures even when pruned:
                                                   // counted apart from the walk
  instruction_set kernels = instruction_set::automatic;
  // When not empty, the state of the run is kept in this file: written atomically at the start,
  // every checkpoint_every_seconds, when the run stops early, and at the end. A file that exists
  // is resumed: only the slices it does not mark finished are swept. With take_census and
  // visit_every_pair it holds the census of the finished slices too, and resumes only such a
  // run; a census counted apart is not kept, and is counted again from its start.
  std::string checkpoint_file;
  unsigned checkpoint_every_seconds = 60;

  // The most values a slice may be asked to hold: a slice never crosses a power of two, and no
  // format has more than 2^23 values between two of them.
  static constexpr std::uint32_t max_slice_cells = std::uint32_t{1} << 24;
};

// One record line: the count reached and the pair that first reached it.
struct record_line {
  std::uint64_t count;
  std::uint32_t numerator;
  std::uint32_t denominator;
  friend bool operator==(const record_line&, const record_line&) = default;
};

// The pairs of the record lines where they lie in memory, for readers that take them in place
// (a NumPy array, for one): line n (0-based) has its numerator at the byte address
// numerators + n * stride_bytes, and its denominator at denominators + n * stride_bytes.
struct record_pairs {
  const std::uint32_t* numerators;
  const std::uint32_t* denominators;
  std::size_t size;            // lines
  std::size_t stride_bytes;    // from one line's numerator to the next's
};

// The record lines of a sweep, counts 3, 4, 5, ... in order with no gap, read on demand from the
// sweep's table of earliest pairs: 8 bytes a line, and no second copy.
class record_lines {
 public:
  class iterator {
   public:
    using value_type = record_line;
    using difference_type = std::ptrdiff_t;
    iterator() = default;
    record_line operator*() const noexcept { return (*lines_)[index_]; }
    iterator& operator++() noexcept {
      ++index_;
      return *this;
    }
    iterator operator++(int) noexcept {
      iterator before = *this;
      ++index_;
      return before;
    }
    friend bool operator==(const iterator& a, const iterator& b) noexcept { return a.index_ == b.index_; }

   private:
    friend class record_lines;
    iterator(const record_lines* lines, std::size_t index) noexcept : lines_(lines), index_(index) {}
    const record_lines* lines_ = nullptr;
    std::size_t index_ = 0;
  };

  record_lines() = default;
  std::size_t size() const noexcept { return static_cast<std::size_t>(highest_ >= 3 ? highest_ - 2 : 0); }
  bool empty() const noexcept { return size() == 0; }
  // Line `index` (0-based): the earliest pair that reached count index + 3. Requires
  // index < size(): another index reads past the lines (checked in the checked build only).
  record_line operator[](std::size_t index) const noexcept;
  // The first and the last line. Require !empty().
  record_line front() const noexcept { return (*this)[0]; }
  record_line back() const noexcept { return (*this)[size() - 1]; }
  iterator begin() const noexcept { return {this, 0}; }
  iterator end() const noexcept { return {this, size()}; }
  // The lines' pairs in the table itself, valid while this object or a copy of it lives: the
  // same values as operator[], read without a copy. Empty when the table's memory is not in one
  // piece (as where an address-space limit kept it from being reserved whole).
  std::optional<record_pairs> pairs_in_place() const noexcept;

 private:
  friend struct detail::result_access;
  record_lines(std::shared_ptr<const detail::record_table> table, std::uint64_t highest) noexcept
      : table_(std::move(table)), highest_(highest) {}
  std::shared_ptr<const detail::record_table> table_;
  std::uint64_t highest_ = 0;
};

// The figures of a complete walk.
struct sweep_figures {
  std::uint64_t pairs_visited;        // N^2 with every pair visited; pruned, those this run's
                                      // sweep visited (not those of slices finished before a
                                      // resume)
  std::uint64_t reduced_fractions;    // pairs in lowest terms
  std::uint64_t distinct_quotients;   // values holding at least one fraction
  std::uint64_t highest_count;        // the largest count of any value
  std::uint32_t quotient_key;         // the value that first reached highest_count, in walk order
  fraction first_fraction;            // the first and the last fraction on it, in walk order
  fraction last_fraction;
};

struct sweep_result {
  record_lines records;                    // empty unless complete
  std::optional<sweep_figures> figures;    // present when complete and options.visit_every_pair
                                           // or options.take_figures
  std::optional<value_census> census;      // present when complete and options.take_census
  bool complete = false;                   // false: stopped before every slice was swept
  std::size_t slices = 0;                  // slices in the plan
  std::size_t slices_finished = 0;         // of them, swept to the end (in this run or before)
  std::size_t slices_resumed = 0;          // of them, found finished in the checkpoint file
  double share_done = 0;                   // of the work, as the progress meter weighs it
  std::uint64_t counter_updates = 0;       // fractions counted by this run, in pruned slices too:
                                           // the work it did
  std::uint64_t pairs_visited = 0;         // pairs this run's slices visited, pruned ones too
  std::size_t slices_without_pairs = 0;    // slices this run finished without visiting a pair:
                                           // the table showed at once that they could not matter
  double seconds = 0;                      // time spent sweeping, summed over the runs a
                                           // checkpoint file has seen
  std::string checkpoint_failure;          // complete, but the last save of the checkpoint file
                                           // failed: why (the file keeps an older state); else empty
};

// Share of the work done, for a watcher thread while run_sweep runs on another. Only run_sweep
// writes it.
class sweep_progress {
 public:
  // Returns a value in [0, 1]; 0 until the sweep has planned its work. Each slice weighs what
  // the plan estimates it costs, and counts once it has finished: a slice stopped half-way is
  // swept again, so the share is what a checkpoint written now would keep.
  double fraction_done() const noexcept { return share(done_.load(std::memory_order_relaxed)); }
  // The share already done when this run started: the slices a checkpoint file marked finished.
  double fraction_done_at_start() const noexcept { return share(done_at_start_.load(std::memory_order_relaxed)); }
  // Whether the work has been planned (and a checkpoint file read).
  bool planned() const noexcept { return total_.load(std::memory_order_acquire) != 0; }

 private:
  friend struct detail::result_access;
  double share(std::uint64_t done) const noexcept {
    const std::uint64_t total = total_.load(std::memory_order_relaxed);
    if (total == 0) return 0.0;
    return done >= total ? 1.0 : static_cast<double>(done) / static_cast<double>(total);
  }
  std::atomic<std::uint64_t> done_{0};
  std::atomic<std::uint64_t> done_at_start_{0};
  std::atomic<std::uint64_t> total_{0};
};

// Runs the sweep. Throws std::invalid_argument when an option is out of range, the kernels asked
// for are not supported, or make_lines is false without a census or with every pair or figures;
// std::logic_error when a census disagrees with the figures counted apart; checkpoint_refused and
// sweep_failure as they say (sweep_failure too when the factor table, the table of earliest pairs,
// the census or the threads' counters find no memory, or a thread cannot be started);
// std::bad_alloc when memory runs out anywhere else (the plan of slices, the run's state). The
// records do not depend on threads, slice_cells, visit_every_pair, or on how often the run was
// stopped and resumed; the figures and the census do not depend on threads or slice_cells. When
// `stop` (may be null) becomes true, every thread stops within milliseconds, the checkpoint file
// (if any) is written, and the result is not complete. A run that finished every slice but could
// not save its checkpoint file at the end returns its complete result with checkpoint_failure
// saying why; a stopped one throws sweep_failure instead.
//
// With a team (collision/sweep_team.hpp), this process is one of several that share the run:
// its threads sweep the slices the team deals them, and only the lead's result can be complete.
sweep_result run_sweep(const sweep_options& options, sweep_progress* progress = nullptr,
                       const std::atomic<bool>* stop = nullptr, sweep_team* team = nullptr);

// The CPUs this process may use: its affinity mask, capped by its control group's CPU quota. The
// thread count that sweep_options::threads = 0 stands for.
unsigned usable_cpu_count();

}  // namespace collision
