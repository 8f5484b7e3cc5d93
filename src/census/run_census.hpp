// The census of a run while its threads sweep: a tally per thread, each under its own lock, so that
// a checkpoint holds the census of exactly the slices it marks finished.
#pragma once

#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <vector>

#include "census/census_tally.hpp"

namespace collision::detail {

// Why this is sound, and cheap. A checkpoint must hold the census of exactly the slices it marks
// finished: one more and a resumed run counts that slice twice (it sweeps it again), one fewer
// and the census lacks it. A slice's counts are final only at the end of its walk, and its mark
// is set after the walk returns; so the walk stages a copy of the counts (stage_slice, from the
// thread's own buffer, no lock), and commit_slice adds them to the tally and sets the mark under
// the thread's mutex, as one step. The checkpointer takes every thread's mutex, in thread order, reads
// the marks and copies the tallies while it holds them all: no slice can then be in a tally and
// not marked, or marked and not in its tally. Only the checkpointer ever waits for a worker, and a worker
// for the checkpointer only when it finishes a slice during a snapshot (a copy of each tally, once per
// checkpoint); workers never wait for one another, since each takes its own mutex alone, and the
// fixed order leaves no deadlock. The cost per slice is one uncontended lock and a copy of the
// slice's counters, small beside the walk that filled them.
class thread_census {
 public:
  thread_census(number_format format, std::uint32_t key_first, std::uint32_t key_last);

  // Keeps a copy of a slice's final counts until commit_slice: `cells` holds cell_count counters
  // of `counter_bytes` each, for the keys from key_first up. Only this tally's thread calls it.
  void stage_slice(const void* cells, int counter_bytes, std::uint32_t cell_count, std::uint32_t key_first) noexcept;

  // Adds the staged slice to the tally and runs `mark_finished`, which marks it finished, both
  // under the lock. When memory runs out the slice is left unmarked and the tally out of memory,
  // and no snapshot is taken again.
  template <class MarkFinished>
  void commit_slice(MarkFinished&& mark_finished) {
    const std::lock_guard<std::mutex> lock(mutex_);
    if (add_staged()) mark_finished();
  }

 private:
  friend class run_census;
  bool add_staged() noexcept;

  mutable std::mutex mutex_;
  census_tally tally_;
  std::vector<std::uint64_t> staged_cells_;  // the counters, as bytes, of the slice staged
  int staged_counter_bytes_ = 0;             // 0: nothing staged (or no room for it)
  std::uint32_t staged_cell_count_ = 0;
  std::uint32_t staged_key_first_ = 0;
};

// Checks a census of the whole walk against its figures counted apart: its histogram and its
// profile must each hold `distinct_quotients` values and `reduced_fractions` fractions, and,
// when it is known, `highest_count` as their highest count. Throws std::logic_error whose what()
// says, in one line, which figure differs and what both sides hold.
void check_census_figures(const value_census& census, std::uint64_t distinct_quotients, std::uint64_t reduced_fractions,
                          std::optional<std::uint64_t> highest_count);

class run_census {
 public:
  // The census of the run, empty.
  explicit run_census(const run_shape& shape);

  // Adds the census of the slices a checkpoint file marked finished. Throws std::invalid_argument
  // for a tally of other keys.
  void restore(const census_tally& finished_before) { finished_before_.merge(finished_before); }

  // In a team, the census of every slice that another member has finished and this one counts
  // finished, as that member last sent it: it replaces the one it sent before. Only the thread
  // that takes snapshots calls it.
  void set_member_census(std::size_t member, census_tally tally);
  // One tally per worker thread, before any of them starts.
  void start_threads(unsigned threads);
  thread_census& of_thread(unsigned thread) noexcept { return threads_[thread]; }

  // With every thread's lock held, runs `read_marks` (which reads which slices are finished) and
  // returns the census of those slices. Throws std::bad_alloc when a tally ran out of memory, or
  // when the copy does not fit.
  template <class ReadMarks>
  census_tally snapshot(ReadMarks&& read_marks) const {
    std::vector<std::unique_lock<std::mutex>> locks;
    locks.reserve(threads_.size());
    for (const thread_census& t : threads_) locks.emplace_back(t.mutex_);
    read_marks();
    return merged();
  }

  // Whether a tally ran out of memory, its census then incomplete; once the threads have joined.
  bool out_of_memory() const noexcept;

  // The census of every slice, once the threads have joined. Throws std::bad_alloc as snapshot.
  value_census result() const { return merged().census(); }
  // The same, checked against the figures that the counters' own sums gave: its histogram and
  // its profile must both add up to `distinct_quotients` values holding `reduced_fractions`
  // fractions, the most `highest_count`.
  // Throws std::logic_error when they do not, and std::bad_alloc as snapshot.
  value_census checked_result(std::uint64_t distinct_quotients, std::uint64_t reduced_fractions,
                              std::uint64_t highest_count) const;

 private:
  census_tally merged() const;

  census_tally finished_before_;
  std::map<std::size_t, census_tally> members_;
  std::deque<thread_census> threads_;  // a deque: a mutex cannot move
};

}  // namespace collision::detail
