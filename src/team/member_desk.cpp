// A team member's desk: the run's queue, finished slices and table, as the team sees them.
#include "team/member_desk.hpp"

#include <stdexcept>

#include "results/result_access.hpp"

namespace collision::detail {

static_assert(no_pair == no_earlier_pair, "the team's entries and the strips spell no pair alike");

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
  if (run_.keep_outcomes) {
    slice_outcome& outcome = run_.outcomes[slice.slice];
    outcome.pairs_visited = slice.pairs_visited;
    outcome.reduced_fractions = slice.reduced_fractions;
    outcome.distinct_quotients = slice.distinct_quotients;
    outcome.finished = true;
    outcome.work = slice.work;
  }
  run_.slice_work[slice.slice] = slice.work + run_.check_work(slice.slice);
  // Released after the outcome and the work, which whoever sees the mark reads.
  mark.store(1, std::memory_order_release);
  if (run_.progress != nullptr) result_access::add_done(*run_.progress, run_.slice_work[slice.slice]);
}

bool member_desk::take_table_changes(bool every_entry, std::uint64_t most, std::vector<table_change>& changes) {
  return run_.records->take_changes(every_entry, most, [&](std::uint64_t count, std::uint64_t code) {
    changes.push_back({count, code});
  });
}

void member_desk::merge_table_changes(std::span<const table_change> changes) {
  for (const table_change& change : changes) {
    if (change.count < 1 || change.count > run_.records->max_count()) {
      throw std::out_of_range("a count outside those any slice can reach");
    }
    if (change.code == empty_entry) throw std::invalid_argument("an entry without a pair");
    run_.records->merge(change.count, change.code);
  }
}

double member_desk::slice_cost(std::uint64_t slice) {
  if (slice >= run_.slices.size()) throw std::out_of_range("a slice outside the plan");
  return run_.estimated_pairs_needed(slice);
}

}  // namespace collision::detail
