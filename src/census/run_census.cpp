// The census of a run: each thread's slices staged, committed with their marks, and gathered.
#include "census/run_census.hpp"

#include <cstring>
#include <new>
#include <string>
#include <stdexcept>
#include <utility>

#include "census/slice_census.hpp"

namespace collision::detail {

// Gathers a run's census from slices that worker threads count in parallel. A worker's slice is
// first copied into its thread_census without a lock, then added to that thread's tally under its
// mutex, just before the slice is marked finished. run_census sums the restored tally, the
// threads' tallies and the team members' into one census, which can be checked against figures
// counted apart. Running out of memory is remembered in the tally, and merging then throws.
thread_census::thread_census(number_format format, std::uint32_t key_first, std::uint32_t key_last)
    : tally_(format, key_first, key_last) {}

void thread_census::stage_slice(const void* cells, int counter_bytes, std::uint32_t cell_count,
                                std::uint32_t key_first) noexcept {
  const std::size_t bytes = std::size_t{cell_count} * static_cast<std::size_t>(counter_bytes);
  // Cleared before the resize, which may throw: a slice staged earlier but not committed must not
  // be added in this one's place.
  staged_counter_bytes_ = 0;
  try {
    // Rounded up to whole words: 5 counters of 2 bytes are 10 bytes, so (10 + 7) / 8 = 2 words.
    // The buffer never shrinks, so smaller slices reuse it.
    if (staged_cells_.size() * sizeof(std::uint64_t) < bytes) staged_cells_.resize((bytes + 7) / 8);
  } catch (const std::bad_alloc&) {
    return;  // add_staged finds nothing staged
  }
  std::memcpy(staged_cells_.data(), cells, bytes);
  staged_counter_bytes_ = counter_bytes;
  staged_cell_count_ = cell_count;
  staged_key_first_ = key_first;
}

bool thread_census::add_staged() noexcept {
  if (tally_.out_of_memory()) return false;
  // Also zero after a successful add, so each commit needs a stage_slice of its own.
  if (staged_counter_bytes_ == 0) {
    tally_.set_out_of_memory();
    return false;
  }
  try {
    tally_.add_slice(staged_cells_.data(), staged_counter_bytes_, staged_cell_count_, staged_key_first_);
  } catch (const std::bad_alloc&) {
    tally_.set_out_of_memory();  // perhaps half added: no snapshot may read it again
    return false;
  }
  staged_counter_bytes_ = 0;
  return true;
}

run_census::run_census(const run_shape& shape) : finished_before_(census_tally::for_run(shape)) {}

void run_census::start_threads(unsigned threads) {
  for (unsigned t = 0; t < threads; ++t) {
    threads_.emplace_back(finished_before_.format(), finished_before_.key_first(), finished_before_.key_last());
  }
}

bool run_census::out_of_memory() const noexcept {
  for (const thread_census& t : threads_) {
    if (t.tally_.out_of_memory()) return true;
  }
  return false;
}

// Takes no lock itself: snapshot holds them all, and the other callers wait until the threads have
// joined.
census_tally run_census::merged() const {
  if (out_of_memory()) throw std::bad_alloc();
  census_tally all = finished_before_;
  for (const thread_census& t : threads_) all.merge(t.tally_);
  for (const auto& [member, tally] : members_) all.merge(tally);
  return all;
}

void run_census::set_member_census(std::size_t member, census_tally tally) {
  if (tally.format() != finished_before_.format() || tally.key_first() != finished_before_.key_first() ||
      tally.key_last() != finished_before_.key_last()) {
    throw std::invalid_argument("a member's census covers other keys");
  }
  // Replaced, not merged: a member that sends 3 slices and later all 5 counts for 5, not 8.
  members_.insert_or_assign(member, std::move(tally));
}

value_census run_census::checked_result(std::uint64_t distinct_quotients, std::uint64_t reduced_fractions,
                                        std::uint64_t highest_count) const {
  value_census census = merged().census();
  check_census_figures(census, distinct_quotients, reduced_fractions, highest_count);
  return census;
}

void check_census_figures(const value_census& census, std::uint64_t distinct_quotients, std::uint64_t reduced_fractions,
                          std::optional<std::uint64_t> highest_count) {
  const auto differs = [](const char* part, const char* figure, std::uint64_t counted, const char* source,
                          std::uint64_t expected) {
    throw std::logic_error(std::string("the census's ") + part + " counts " + std::to_string(counted) + " " + figure +
                           " where " + source + " " + std::to_string(expected));
  };
  // The first difference throws. A histogram of 4 values with count 1 and 3 with count 2 totals 7
  // values, 4 + 6 = 10 fractions and highest count 2.
  for (const bool histogram : {true, false}) {
    const census_totals totals = histogram ? histogram_totals(census) : profile_totals(census);
    const char* part = histogram ? "histogram" : "profile";
    if (totals.fractions != reduced_fractions) {
      differs(part, "fractions", totals.fractions, "the walk holds 2 Phi(N) - 1 =", reduced_fractions);
    }
    if (totals.values != distinct_quotients) {
      differs(part, "values", totals.values, "the walk's distinct quotients are", distinct_quotients);
    }
    if (highest_count && totals.highest_count != *highest_count) {
      differs(part, "as its highest count", totals.highest_count, "the last record line's count is", *highest_count);
    }
  }
}

// Returns nothing on a failed copy; the commit finds out and leaves the slice unmarked.
void census_add_slice(thread_census& census, const void* cells, int counter_bytes, std::uint32_t cell_count,
                      std::uint32_t key_first) noexcept {
  census.stage_slice(cells, counter_bytes, cell_count, key_first);
}

}  // namespace collision::detail
