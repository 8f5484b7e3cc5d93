// A team member's desk: the driver's queue, finished slices and table, as the team sees them.
#include "team/member_desk.hpp"

#include <stdexcept>

namespace collision::detail {

void report_progress(sweep_progress* progress, std::uint64_t work) noexcept;

void member_desk::deal(std::span<const std::uint64_t> slices) {
  for (const std::uint64_t s : slices) {
    if (s >= state_.slices.size()) throw std::out_of_range("a slice outside the plan was dealt");
  }
  state_.queue.push(slices);
}

std::vector<std::uint64_t> member_desk::slices_to_deal() const {
  return std::vector<std::uint64_t>(state_.pending.begin(), state_.pending.end());
}

std::vector<finished_slice> member_desk::take_finished(std::vector<std::uint8_t>* census) {
  std::vector<finished_slice> taken;
  const auto take = [&] {
    const std::lock_guard<std::mutex> lock(state_.mutex);
    taken.swap(state_.finished_log);
  };
  // A slice enters the log with its census, under its thread's census lock (see run_census), so
  // the list and the census agree when taken with every such lock held.
  if (state_.census == nullptr || census == nullptr) {
    take();
  } else {
    *census = state_.census->snapshot(take).serialize();
  }
  return taken;
}

void member_desk::accept_census(std::size_t member, std::span<const std::uint8_t> census) {
  if (state_.census == nullptr) throw std::invalid_argument("a census was sent to a run that takes none");
  try {
    state_.census->set_member_census(member, census_tally::deserialize(census));
  } catch (const census_bytes_invalid& error) {
    throw std::invalid_argument(error.what());
  }
}

void member_desk::accept_finished(const finished_slice& slice) {
  if (slice.slice >= state_.slices.size()) throw std::out_of_range("a slice outside the plan was reported");
  std::atomic<std::uint8_t>& mark = state_.finished[slice.slice];
  if (mark.load(std::memory_order_relaxed) != 0) return;
  if (state_.every_pair) {
    slice_outcome& figures = state_.figures[slice.slice];
    figures.pairs_visited = slice.pairs_visited;
    figures.reduced_fractions = slice.reduced_fractions;
    figures.distinct_quotients = slice.distinct_quotients;
    figures.finished = true;
    figures.work = slice.work;
  }
  state_.slice_work[slice.slice] = slice.work;
  // Released after the figures and the work, which whoever sees the mark reads.
  mark.store(1, std::memory_order_release);
  if (state_.progress != nullptr) report_progress(state_.progress, slice.work);
}

std::vector<std::uint64_t> member_desk::table_entries(std::uint64_t counts) const {
  std::vector<std::uint64_t> entries(counts, no_pair);
  const std::uint64_t known = std::min(counts, state_.records.max_count());
  for (std::uint64_t k = 1; k <= known; ++k) {
    const std::uint64_t code = state_.records.pair_code(k);
    if (code != 0) entries[k - 1] = code;
  }
  return entries;
}

void member_desk::merge_table(std::uint64_t first_count, std::span<const std::uint64_t> entries) {
  if (first_count < 1 || first_count - 1 + entries.size() > state_.records.max_count()) {
    throw std::out_of_range("counts outside those any slice can reach");
  }
  // Ascending, as the slices offer them: an entry for k is in place before the one for k + 1.
  for (std::size_t n = 0; n < entries.size(); ++n) {
    const std::uint64_t code = entries[n];
    if (code != no_pair) state_.records.offer(first_count + n, code_row(code), code_column(code));
  }
}

bool member_desk::threads_done() const {
  const std::lock_guard<std::mutex> lock(state_.mutex);
  return state_.running == 0;
}

}  // namespace collision::detail
