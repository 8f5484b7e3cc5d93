// The state of one run of the sweep: its plan, which slices are finished and what each gave, the
// shared table of earliest pairs, the census, and the queue the threads take slices from.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "census/run_census.hpp"
#include "checkpoint/checkpoint.hpp"
#include "collision/sweep.hpp"
#include "collision/sweep_team.hpp"
#include "formats/run_shape.hpp"
#include "kernels/slice_sweeper.hpp"
#include "plan/planned_slice.hpp"
#include "plan/slice_outcome.hpp"
#include "plan/slice_queue.hpp"
#include "tables/prime_filter.hpp"
#include "tables/record_table.hpp"

namespace collision::detail {

// What the threads of a run did, in pruned slices too.
struct sweep_work {
  std::uint64_t counter_updates = 0;     // fractions counted
  std::uint64_t pairs_visited = 0;
  std::size_t slices_without_pairs = 0;  // finished at their first check
};

// Each phase of run_sweep reads and writes this state: the threads (worker_pool) mark slices
// finished, the checkpointer saves and restores it, and in a team member_desk shows it to the
// others. It lives on run_sweep's stack, and does not move.
struct sweep_run {
  // Plans the run (step 2 of run_sweep): the factors of every numerator, the slices, the table
  // sized for the largest count bound, and an empty census when the options ask for one.
  // With `mark_changes`, the table marks the entries its threads lower (record_table), for a
  // team's other tables. With `share` (may be null), it shares the factors, the plan and the
  // table with the team's other members on its machine: planned by the maker, with all their
  // threads; then the table's entries are marked only when some member has a table of its own
  // elsewhere.
  sweep_run(const sweep_options& options, unsigned threads, bool lead, bool mark_changes, machine_share* share,
            sweep_progress* progress);
  sweep_run(const sweep_run&) = delete;
  sweep_run& operator=(const sweep_run&) = delete;

  // Takes the finished slices, their outcomes and work, and their census from a checkpoint file
  // (the table was read into `records` already). Throws std::invalid_argument for a census of
  // other keys.
  void resume_from(const checkpoint_progress& state);
  // Lists the slices not finished in `pending`, and returns the work of those finished.
  std::uint64_t list_pending();

  // The work of the whole run, as progress counts it: that of the finished slices (the rows each
  // swept, and its first check), and for each other slice its first check and the share of its
  // region's pairs that the finished slices swept of theirs. With every pair visited, every
  // slice's whole region. Only the thread that called run_sweep calls it.
  std::uint64_t total_work();
  // What a slice's first check costs, in the pairs progress weighs work in: the counted bound's
  // two floor sums a cell, each about as much as 64 pairs of the walk; 0 with every pair visited.
  std::uint64_t check_work(std::size_t slice) const noexcept;
  static constexpr std::uint64_t check_work_per_cell = 128;
  // The estimated pairs of the rows the table of earliest pairs still requires of a slice not
  // finished (last_row_needed from row 0, with the estimated count bound: an upper bound, which
  // only falls as the table fills); a team deals by it.
  double estimated_pairs_needed(std::size_t slice);
  // The work of the slices finished so far, as progress weighs it (slice_work), and how many they are.
  std::uint64_t finished_work() const;
  std::size_t finished_count() const;

  // What every slice's walk reads; `census` is left null, for each thread to set.
  sweep_context context() const noexcept;
  // Keeps what a slice swept to its end gave and marks it finished, the mark released last; a
  // team member other than the lead lists it for the lead too (take_finished_log). With a
  // census, called under the census lock of the thread that swept it (thread_census::commit_slice).
  void mark_finished(std::size_t index, const slice_outcome& outcome);
  // The slices listed by mark_finished since the last call, oldest first.
  std::vector<finished_slice> take_finished_log();
  // The state a checkpoint file keeps besides the table and the time: the marks, read first,
  // then the work and outcomes of the finished slices; with a census, the marks are read with
  // every thread's census held still, and the census is that of exactly those slices.
  checkpoint_progress snapshot() const;
  // After the threads have joined: throws sweep_failure when the table or the census ran out of
  // memory.
  void throw_if_out_of_memory() const;

  const prime_filter& primes() const noexcept { return *primes_; }

  const sweep_options& options;
  const run_shape shape;             // options' format and bound; prunes unless visit_every_pair
  // The slices' outcomes are kept: every one's figures with every pair visited; pruned, for the
  // figures asked for, only their pairs visited count.
  const bool keep_outcomes;          // !shape.prunes || options.take_figures
  const unsigned threads;
  const bool lead;                   // alone, or the lead of a team: keeps the file, has the answer
  sweep_progress* const progress;    // may be null
  std::vector<planned_slice> slices;
  std::uint64_t largest_bound = 0;   // of every slice's count bound
  std::uint32_t largest_slice = 0;   // the most keys of a slice
  std::atomic<bool> halt{false};     // raised to stop every thread: a stop asked for, a failure
  std::shared_ptr<record_table> records;
  std::optional<run_census> census;  // when the options ask for one
  std::vector<std::atomic<std::uint8_t>> finished;  // marks, as the checkpoint file keeps them
  std::vector<slice_outcome> outcomes;              // per slice, when keep_outcomes
  std::vector<std::uint64_t> slice_work;            // per finished slice, as progress counts it
  std::vector<std::size_t> pending;                 // slices not finished at the start
  std::size_t resumed = 0;                          // slices the checkpoint file marked finished
  slice_queue queue;                                // what the threads take, in order

 private:
  // Plans the factors and the slices on `threads` threads, into primes_ and slices; the maker of
  // a machine's shared blocks writes the factors into blocks of its own making.
  void plan_here(unsigned threads, machine_share* maker_share = nullptr);
  // largest_bound and largest_slice, from the slices.
  void size_from_plan() noexcept;
  // The maker, its factors written into their blocks: the other blocks the members of its
  // machine share, filled; whether it could make them.
  bool make_shared_blocks(machine_share& share, bool mark_changes, unsigned copy_threads);
  // Takes the plan and the factors from the maker's blocks; then the table's storage.
  void take_shared_plan(const std::vector<shared_block>& blocks);
  record_table::storage shared_table(const std::vector<shared_block>& blocks, bool mark_changes) const;

  // The maker's: the blocks its factors were written into (kept mapped for primes_ whether or
  // not the machine shares them), and whether it had every one.
  std::vector<shared_block> factor_blocks_;
  bool factors_shared_ = false;
  std::optional<prime_filter> primes_;
  std::vector<std::uint64_t> highest_relevant_;  // per slice, for last_row_needed in estimated_pairs_needed
  std::mutex log_mutex_;
  std::vector<finished_slice> finished_log_;     // for the lead, at the other members of a team
};

}  // namespace collision::detail
