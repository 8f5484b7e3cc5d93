// The run's state: planning it, resuming it, weighing its work, marking its slices finished.
#include "run/sweep_run.hpp"

#include <algorithm>
#include <new>
#include <string>

#include "access/report_progress.hpp"
#include "plan/pruning.hpp"
#include "plan/slice_plan.hpp"

namespace collision::detail {

sweep_run::sweep_run(const sweep_options& options_in, unsigned threads, bool lead_in, bool in_team,
                     sweep_progress* progress_in)
    : options(options_in),
      limit(options_in.limit),
      prune(!options_in.visit_every_pair),
      keep_outcomes(options_in.visit_every_pair || options_in.take_figures),
      threads(threads),
      lead(lead_in),
      progress(progress_in) {
  // 1. The factors, then the plan, each on every thread: both divide their work into many small
  //    pieces that the threads take in turn, so that one after the other ends sooner than the
  //    two side by side on shares of the threads (the times: docs/bench/2026-12-21-planning.md).
  try {
    primes_.emplace(limit, threads);
  } catch (const std::bad_alloc&) {
    throw sweep_failure("out of memory for the factor table (" + std::to_string(limit) + " numerators)");
  }
  // The plan depends on the bound, the format, slice_cells and whether every pair is visited
  // only, so that a checkpoint file can be resumed at any thread count; so does the factor table.
  const std::uint32_t cells =
      options.slice_cells != 0 ? options.slice_cells : default_slice_cells(limit, options.format);
  const std::uint32_t widest = options.slice_cells != 0 ? cells : std::max(cells, widest_default_slice_cells);
  slices = plan_slices(limit, options.format, cells, widest, prune, threads);
  // 2. What the plan sizes: the table for the largest count bound, and the marks, outcomes and
  //    work of each slice.
  for (const slice_task& s : slices) {
    largest_bound = std::max(largest_bound, s.count_bound);
    largest_slice = std::max(largest_slice, s.key_last - s.key_first + 1);
  }
  // A team member marks what its own threads find, to send only that to the others.
  records = std::make_shared<record_table>(largest_bound, &halt, in_team);
  if (options.take_census) census.emplace(options.format, limit);
  finished = std::vector<std::atomic<std::uint8_t>>(slices.size());
  outcomes.resize(keep_outcomes ? slices.size() : 0);
  slice_work.resize(slices.size());
  highest_relevant_.resize(slices.size());
  for (std::size_t s = 0; s < slices.size(); ++s) highest_relevant_[s] = slices[s].count_bound;
}

void sweep_run::resume_from(const checkpoint_progress& state) {
  for (std::size_t s = 0; s < slices.size(); ++s) {
    finished[s].store(state.finished[s], std::memory_order_relaxed);
    resumed += state.finished[s];
  }
  if (options.visit_every_pair) outcomes = state.outcomes;
  if (state.census) census->restore(*state.census);
  slice_work = state.work;
}

std::uint64_t sweep_run::list_pending() {
  std::uint64_t work_before = 0;
  for (std::size_t s = 0; s < slices.size(); ++s) {
    if (finished[s].load(std::memory_order_relaxed) != 0) {
      work_before += slice_work[s];
    } else {
      pending.push_back(s);
    }
  }
  return work_before;
}

std::uint64_t sweep_run::check_work(std::size_t slice) const noexcept {
  return prune ? check_work_per_cell * (std::uint64_t{slices[slice].key_last - slices[slice].key_first} + 1) : 0;
}

std::uint64_t sweep_run::total_work() {
  // The finished slices weigh what they did. A slice not finished weighs its first check, and the
  // share of its region's pairs that the finished slices swept of theirs: the bound that decides
  // how far a slice goes is known only once it is checked, and most stop at once.
  std::uint64_t total = 0;
  double swept = 0;          // pairs the finished slices swept, as progress weighs them
  double swept_regions = 0;  // the pairs of their regions
  double pending_regions = 0;
  for (std::size_t s = 0; s < slices.size(); ++s) {
    if (finished[s].load(std::memory_order_acquire) != 0) {
      total += slice_work[s];
      swept += static_cast<double>(slice_work[s] - std::min(slice_work[s], check_work(s)));
      swept_regions += slices[s].estimated_pairs;
    } else {
      total += check_work(s);
      pending_regions += slices[s].estimated_pairs;
    }
  }
  const double share_swept = !prune || swept_regions == 0 ? 1.0 : std::min(1.0, swept / swept_regions);
  return total + static_cast<std::uint64_t>(share_swept * pending_regions);
}

double sweep_run::estimated_pairs_needed(std::size_t slice) {
  if (!prune) return slices[slice].estimated_pairs;
  const std::uint32_t rows = last_row_needed(slices[slice], limit, *records, 0, 0, highest_relevant_[slice]);
  return estimated_pairs_in_rows(slices[slice], limit, 0, rows);
}

std::uint64_t sweep_run::work_done() const {
  std::uint64_t work = 0;
  for (std::size_t s = 0; s < slices.size(); ++s) {
    if (finished[s].load(std::memory_order_relaxed) != 0) work += slice_work[s];
  }
  return work;
}

std::size_t sweep_run::finished_count() const {
  std::size_t count = 0;
  for (const std::atomic<std::uint8_t>& f : finished) count += f.load(std::memory_order_relaxed);
  return count;
}

sweep_context sweep_run::context() const noexcept {
  return {limit, options.format, prune, &*primes_, records.get(), progress, nullptr, &halt};
}

void sweep_run::mark_finished(std::size_t index, const slice_outcome& outcome) {
  if (keep_outcomes) outcomes[index] = outcome;
  slice_work[index] = outcome.work + check_work(index);
  finished[index].store(1, std::memory_order_release);
  if (progress != nullptr) report_progress(progress, slice_work[index]);
  if (!lead) {
    const std::lock_guard<std::mutex> lock(log_mutex_);
    finished_log_.push_back(
        {index, outcome.work, outcome.pairs_visited, outcome.reduced_fractions, outcome.distinct_quotients});
  }
}

std::vector<finished_slice> sweep_run::take_finished_log() {
  std::vector<finished_slice> taken;
  const std::lock_guard<std::mutex> lock(log_mutex_);
  taken.swap(finished_log_);
  return taken;
}

checkpoint_progress sweep_run::snapshot() const {
  checkpoint_progress state;
  state.finished.resize(slices.size());
  state.work.resize(slices.size());
  const auto read_marks = [&] {
    for (std::size_t s = 0; s < slices.size(); ++s) {
      state.finished[s] = finished[s].load(std::memory_order_acquire);
      if (state.finished[s] != 0) state.work[s] = slice_work[s];
    }
  };
  if (census) {
    state.census = census->snapshot(read_marks);
  } else {
    read_marks();
  }
  if (options.visit_every_pair) {
    state.outcomes.resize(slices.size());
    for (std::size_t s = 0; s < slices.size(); ++s) {
      if (state.finished[s] != 0) state.outcomes[s] = outcomes[s];
    }
  }
  return state;
}

void sweep_run::throw_if_out_of_memory() const {
  if (records->out_of_memory()) {
    throw sweep_failure("out of memory for the record table (" + std::to_string(records->highest()) +
                        " counts held)");
  }
  if (census && census->out_of_memory()) throw sweep_failure("out of memory for the census");
}

}  // namespace collision::detail
