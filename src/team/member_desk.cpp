// A team member's desk: the run's queue, finished slices and table, as the team sees them.
#include "team/member_desk.hpp"

#include <algorithm>
#include <stdexcept>

#include "access/report_progress.hpp"

namespace collision::detail {

void member_desk::deal(std::span<const std::uint64_t> slices) {
  for (const std::uint64_t s : slices) {
    if (s >= run_.slices.size()) throw std::out_of_range("a slice outside the plan was dealt");
  }
  run_.queue.push(slices);
}

std::vector<std::uint64_t> member_desk::slices_to_deal() const {
  return std::vector<std::uint64_t>(run_.pending.begin(), run_.pending.end());
}

std::vector<finished_slice> member_desk::take_finished(std::vector<std::uint8_t>* census) {
  std::vector<finished_slice> taken;
  const auto take = [&] { taken = run_.take_finished_log(); };
  // A slice enters the log with its census, under its thread's census lock (see run_census), so
  // the list and the census agree when taken with every such lock held.
  if (!run_.census || census == nullptr) {
    take();
  } else {
    *census = run_.census->snapshot(take).serialize();
  }
  return taken;
}

void member_desk::accept_census(std::size_t member, std::span<const std::uint8_t> census) {
  if (!run_.census) throw std::invalid_argument("a census was sent to a run that takes none");
  try {
    run_.census->set_member_census(member, census_tally::deserialize(census));
  } catch (const census_bytes_invalid& error) {
    throw std::invalid_argument(error.what());
  }
}

void member_desk::accept_finished(const finished_slice& slice) {
  if (slice.slice >= run_.slices.size()) throw std::out_of_range("a slice outside the plan was reported");
  std::atomic<std::uint8_t>& mark = run_.finished[slice.slice];
  if (mark.load(std::memory_order_relaxed) != 0) return;
  if (run_.options.visit_every_pair) {
    slice_outcome& outcome = run_.outcomes[slice.slice];
    outcome.pairs_visited = slice.pairs_visited;
    outcome.reduced_fractions = slice.reduced_fractions;
    outcome.distinct_quotients = slice.distinct_quotients;
    outcome.finished = true;
    outcome.work = slice.work;
  }
  run_.slice_work[slice.slice] = slice.work;
  // Released after the outcome and the work, which whoever sees the mark reads.
  mark.store(1, std::memory_order_release);
  if (run_.progress != nullptr) report_progress(run_.progress, slice.work);
}

std::vector<std::uint64_t> member_desk::table_entries(std::uint64_t counts) const {
  std::vector<std::uint64_t> entries(counts, no_pair);
  const std::uint64_t known = std::min(counts, run_.records->max_count());
  for (std::uint64_t k = 1; k <= known; ++k) {
    const std::uint64_t code = run_.records->pair_code(k);
    if (code != 0) entries[k - 1] = code;
  }
  return entries;
}

void member_desk::merge_table(std::uint64_t first_count, std::span<const std::uint64_t> entries) {
  if (first_count < 1 || first_count - 1 + entries.size() > run_.records->max_count()) {
    throw std::out_of_range("counts outside those any slice can reach");
  }
  // Ascending, as the slices offer them: an entry for k is in place before the one for k + 1.
  for (std::size_t n = 0; n < entries.size(); ++n) {
    const std::uint64_t code = entries[n];
    if (code != no_pair) run_.records->offer(first_count + n, code_row(code), code_column(code));
  }
}

}  // namespace collision::detail
